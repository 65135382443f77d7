"""The upgrade in place, as a user of the installed agent meets it: the package replaces the
executable as dpkg does (the new file written beside it, renamed over it, then the package's stamp
rewritten by the postinst), and the running agent re-executes the new one in its own process as soon
as it is idle, without a new login: GET /estado answers the new version from the same process, which
holds the instance lock and the port again; no welcome; the log has both versions. While the
package is still unpacking, a reading waits for the page, a page waits for a reading or the meter is
attached, it waits. A new file that cannot be executed leaves the old agent running.

The agent runs on an emulated meter (SIGUSR1 to the launcher plugs or unplugs it), from a copy laid
out as the package installs it, so the test can replace it. Run inside tests/e2e/aislar.sh.
Environment: RQ_AGENTE and RQ_VERSION (this build's agent and its version), RQ_NUEVO and
RQ_VERSION_NUEVA (the same tree built with another version), RQ_EMULADO (rq-medidor-emulado).
"""

import fcntl
import json
import os
import shutil
import signal
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import PUERTO, Agente, Hogar, esperar, puerto_responde, quien_escucha  # noqa: E402

AGENTE = os.environ["RQ_AGENTE"]
NUEVO = os.environ["RQ_NUEVO"]
VIEJA = os.environ["RQ_VERSION"]
NUEVA = os.environ["RQ_VERSION_NUEVA"]
EMULADO = os.environ["RQ_EMULADO"]
ORIGEN = "http://localhost:8765"
# How long a check that nothing happens waits: the agent looks again every second while it waits.
QUIETO = 2.5


def pedir(metodo, ruta, cuerpo=None, limite=5):
    datos = json.dumps(cuerpo).encode() if cuerpo is not None else None
    pedido = urllib.request.Request(f"http://127.0.0.1:{PUERTO}{ruta}", data=datos, method=metodo,
                                    headers={"Origin": ORIGEN, "Content-Type": "application/json"})
    with urllib.request.urlopen(pedido, timeout=limite) as r:
        return json.load(r)


def estado():
    try:
        return pedir("GET", "/estado")
    except (OSError, urllib.error.URLError):
        return None


class Actualizacion(unittest.TestCase):
    def setUp(self):
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30),
                        "el puerto 47823 está ocupado:\n" + quien_escucha())
        self.hogar = Hogar("rq-actualizacion-")
        self.addCleanup(self.hogar.borrar)
        # The package's layout: <raiz>/usr/bin/rivivu-quibel and its stamp.
        self.bin = os.path.join(self.hogar.raiz, "usr", "bin")
        self.ejecutable = os.path.join(self.bin, "rivivu-quibel")
        self.sello = os.path.join(self.hogar.raiz, "usr", "lib", "rivivu-quibel", "actualizado")
        os.makedirs(self.bin)
        os.makedirs(os.path.dirname(self.sello))
        shutil.copy2(AGENTE, self.ejecutable)
        with open(self.sello, "w") as f:
            f.write(VIEJA + "\n")
        self.lanzador = Agente(EMULADO, self.hogar.entorno(), ("--", self.ejecutable))
        self.addCleanup(self.lanzador.matar)
        if not esperar(lambda: self.pid() is not None and puerto_responde(), limite=30):
            self.fail("el agente no empezó a atender:\n" + self.lanzador.texto_error())
        self.pid_agente = self.pid()

    def pid(self):
        """The agent the launcher started (the launcher's child that runs our copy)."""
        for entrada in os.listdir("/proc"):
            if not entrada.isdigit():
                continue
            try:
                with open(f"/proc/{entrada}/stat") as f:
                    padre = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if padre == self.lanzador.proceso.pid:
                return int(entrada)
        return None

    def enchufe(self):
        """Plugs the meter in if it is out, or out if it is in."""
        self.lanzador.proceso.send_signal(signal.SIGUSR1)

    def esperar_estado(self, condicion, que, limite=30):
        visto = []

        def cumple():
            visto.append(estado())
            return visto[-1] is not None and condicion(visto[-1])

        if not esperar(cumple, limite=limite, paso=0.1):
            self.fail(f"{que}: último estado {visto[-1] if visto else None}\n" + self.lanzador.texto_error())
        return visto[-1]

    def reemplazar(self, origen, sellar=True):
        """As dpkg does: the new file beside the old one, renamed over it; then the postinst."""
        nuevo = self.ejecutable + ".dpkg-new"
        shutil.copy2(origen, nuevo)
        os.rename(nuevo, self.ejecutable)
        if sellar:
            self.sellar()

    def sellar(self):
        with open(self.sello) as f:
            contenido = f.read()
        with open(self.sello, "w") as f:
            f.write(contenido)

    def sigue(self, version, que):
        """Nothing happens for a while: the same process answers the same version."""
        fin = time.monotonic() + QUIETO
        while time.monotonic() < fin:
            e = estado()
            self.assertIsNotNone(e, f"{que}: el agente dejó de atender")
            self.assertEqual(e["version"], version, f"{que}: se reinició antes de tiempo")
            time.sleep(0.1)
        self.assertEqual(self.pid(), self.pid_agente)

    def cambio_a(self, version, que):
        """Within seconds the same process answers the new version, and holds the lock again."""
        self.esperar_estado(lambda e: e["version"] == version, que, limite=15)
        self.assertEqual(self.pid(), self.pid_agente, f"{que}: el mismo proceso, ejecutado de nuevo")
        candado = os.path.join(self.hogar.run, "com.tarsen.rivivu-quibel.lock")
        with open(candado, "a") as f:
            with self.assertRaises(BlockingIOError, msg=f"{que}: el agente tiene el candado de instancia"):
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_se_reinicia_con_la_version_nueva_cuando_esta_libre(self):
        # The emulated meter is read at once; the page takes the reading and the meter is unplugged.
        self.esperar_estado(lambda e: e["disponible"], "la primera lectura")
        self.assertTrue(pedir("POST", "/leer", {"esperar": 5})["ok"])
        self.enchufe()
        self.esperar_estado(lambda e: not e["conectado"], "desenchufado")

        # The package is still unpacking: the new file is there, the stamp is not rewritten yet.
        self.reemplazar(NUEVO, sellar=False)
        self.sigue(VIEJA, "sin el sello del paquete")

        # A page polling all along: the gap without an answer, however long it is.
        fallos = []
        fin_sondeo = threading.Event()

        def sondear():
            caido = None
            while not fin_sondeo.is_set():
                e = estado()
                ahora = time.monotonic()
                if e is None and caido is None:
                    caido = ahora
                elif e is not None and caido is not None:
                    fallos.append(ahora - caido)
                    caido = None
                time.sleep(0.02)

        sondeo = threading.Thread(target=sondear, daemon=True)
        sondeo.start()
        self.sellar()
        self.cambio_a(NUEVA, "con el paquete en su lugar")
        fin_sondeo.set()
        sondeo.join(timeout=5)
        hueco = max(fallos, default=0.0)
        print(f"sin respuesta durante el cambio: {hueco * 1000:.0f} ms ({len(fallos)} hueco(s))")
        self.assertLessEqual(len(fallos), 1, fallos)
        # A page that asks once a second meets at most one refused connection.
        self.assertLess(hueco, 1.0, fallos)

        # A reading stored, and the meter attached: it waits for both.
        self.enchufe()
        self.esperar_estado(lambda e: e["disponible"], "la segunda lectura")
        self.reemplazar(AGENTE)
        self.sigue(NUEVA, "con el medidor enchufado y una lectura guardada")
        self.enchufe()
        self.esperar_estado(lambda e: not e["conectado"], "desenchufado otra vez")
        self.sigue(NUEVA, "con una lectura guardada")
        self.assertTrue(pedir("POST", "/leer", {"esperar": 5})["ok"])
        self.cambio_a(VIEJA, "con la lectura entregada")

        # A page waiting for a reading: it waits until the page has it.
        respuesta = {}
        espera = threading.Thread(target=lambda: respuesta.update(pedir("POST", "/leer", {"esperar": 60}, limite=70)),
                                  daemon=True)
        espera.start()
        self.assertTrue(esperar(lambda: self.hogar.lineas_log() and espera.is_alive(), limite=5))
        time.sleep(0.5)  # the request reaches the reader
        self.reemplazar(NUEVO)
        self.sigue(VIEJA, "con una página esperando")
        self.enchufe()
        espera.join(timeout=30)
        self.assertTrue(respuesta.get("ok"), f"la página que esperaba recibió la lectura: {respuesta}")
        self.sigue(VIEJA, "con el medidor enchufado")
        self.enchufe()
        self.cambio_a(NUEVA, "con la página atendida y el medidor desenchufado")

        # A new file that cannot be executed: the agent that runs goes on, and says so in the log.
        with open(self.ejecutable + ".roto", "wb") as f:
            f.write(b"\x7fELF esto no es un programa")
        os.chmod(self.ejecutable + ".roto", 0o755)
        self.reemplazar(self.ejecutable + ".roto")
        self.assertTrue(esperar(lambda: any("no se pudo reiniciar" in l for l in self.hogar.lineas_log()), limite=15),
                        "\n".join(self.hogar.lineas_log()))
        self.sigue(NUEVA, "con un archivo nuevo que no arranca")

        lineas = self.hogar.lineas_log()
        texto = "\n".join(lineas)
        for anterior, nueva in ((VIEJA, NUEVA), (NUEVA, VIEJA)):
            self.assertTrue(any(anterior in l and nueva in l and "actualizado" in l for l in lineas), texto)
        self.assertEqual(sum("hay una versión nueva instalada" in l for l in lineas), 4, texto)
        self.assertEqual(sum("inicio de Rivivu Quibel" in l for l in lineas), 4, texto)
        # The welcome (or, from this folder, the install alert) was shown once, at the first start.
        errores = "\n".join(self.lanzador.error)
        self.assertLessEqual(errores.count("Rivivu Quibel"), 2, errores)
        self.assertNotIn("está funcionando", errores)


if __name__ == "__main__":
    unittest.main(verbosity=2)
