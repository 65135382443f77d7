"""The upgrade in place, as a user of the installed agent meets it: the package replaces the
executable as dpkg does (the new file written beside it, renamed over it, then the package's stamp
rewritten by the postinst), and the running agent re-executes the new one in its own process as soon
as it is idle, without a new login: GET /estado answers the new version from the same process, which
holds the instance lock and the port again; no welcome; the log has both versions. While the
package is still unpacking, a reading waits for the page, a page waits for a reading or the meter is
attached, it waits. The listening socket passes to the new image: while another user loops bind()
on the port and a client connects every millisecond, no connection is refused and the stranger
never binds. A new file that does not answer its version (cut short, not a program, a script that
exits) is not executed: the old agent keeps serving and logs why.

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
import socket
import subprocess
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


# Another user (uid 4242 where the test runs as root, else this one) that loops bind() on the port
# and says, once its standard input closes, how many times it tried and whether it ever bound.
OCUPANTE = r"""
import socket, sys, threading
fin = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), fin.set()), daemon=True).start()
intentos, tomado = 0, False
print("listo", flush=True)
while not fin.is_set():
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", int(sys.argv[1])))
        s.listen()
        tomado = True
    except OSError:
        pass
    finally:
        s.close()
    intentos += 1
print(intentos, tomado, flush=True)
"""


class Ocupante:
    def __init__(self, caso):
        orden = ["/usr/bin/python3", "-c", OCUPANTE, str(PUERTO)]
        if os.geteuid() == 0:
            orden = ["/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", *orden]
        self.proceso = subprocess.Popen(orden, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        caso.addCleanup(self.proceso.kill)
        caso.assertEqual(self.proceso.stdout.readline().strip(), "listo")

    def terminar(self):
        self.proceso.stdin.close()
        intentos, tomado = self.proceso.stdout.readline().split()
        self.proceso.wait(timeout=5)
        return int(intentos), tomado == "True"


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

    def reemplazar(self, origen, version, sellar=True):
        """As dpkg does: the new file beside the old one, renamed over it; then the postinst."""
        nuevo = self.ejecutable + ".dpkg-new"
        shutil.copy2(origen, nuevo)
        os.rename(nuevo, self.ejecutable)
        if sellar:
            self.sellar(version)

    def sellar(self, version):
        """The package's stamp, which holds its version, unpacked and then touched by the postinst."""
        with open(self.sello, "w") as f:
            f.write(version + "\n")

    def roto(self, nombre, contenido):
        """A new file that a broken install could leave, executable."""
        ruta = os.path.join(self.hogar.raiz, nombre)
        with open(ruta, "wb") as f:
            f.write(contenido)
        os.chmod(ruta, 0o755)
        return ruta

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
        self.reemplazar(NUEVO, NUEVA, sellar=False)
        self.sigue(VIEJA, "sin el sello del paquete")

        # While the images switch, another user loops bind() on the port and a client connects
        # every millisecond: the port is never free, so the stranger never gets it and no
        # connection is refused.
        ocupa = Ocupante(self)
        rechazos = []
        conexiones = [0]
        fin_sondeo = threading.Event()

        def sondear():
            while not fin_sondeo.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", PUERTO), timeout=2):
                        conexiones[0] += 1
                except ConnectionRefusedError:
                    rechazos.append(time.monotonic())
                except OSError:
                    pass
                time.sleep(0.001)

        sondeo = threading.Thread(target=sondear, daemon=True)
        sondeo.start()
        self.sellar(NUEVA)
        self.cambio_a(NUEVA, "con el paquete en su lugar")
        fin_sondeo.set()
        sondeo.join(timeout=5)
        intentos, tomado = ocupa.terminar()
        print(f"durante el cambio: {conexiones[0]} conexiones, {len(rechazos)} rechazadas; "
              f"el otro usuario probó bind {intentos} veces")
        self.assertEqual(rechazos, [], "el puerto quedó libre durante el cambio")
        self.assertGreater(intentos, 0)
        self.assertFalse(tomado, "otro usuario tomó el puerto durante el cambio")

        # A reading stored, and the meter attached: it waits for both.
        self.enchufe()
        self.esperar_estado(lambda e: e["disponible"], "la segunda lectura")
        self.reemplazar(AGENTE, VIEJA)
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
        self.reemplazar(NUEVO, NUEVA)
        self.sigue(VIEJA, "con una página esperando")
        self.enchufe()
        espera.join(timeout=30)
        self.assertTrue(respuesta.get("ok"), f"la página que esperaba recibió la lectura: {respuesta}")
        self.sigue(VIEJA, "con el medidor enchufado")
        self.enchufe()
        self.cambio_a(NUEVA, "con la página atendida y el medidor desenchufado")

        # New files that would end the agent once executed: one cut short (its code cut off), one
        # that is not a program, a script that exits. Each is asked its version first and is not
        # executed: the agent that runs goes on serving, and the log says why.
        with open(NUEVO, "rb") as f:
            entero = f.read()
        rotos = (("cortado", entero[:len(entero) // 3]), ("no-es-programa", b"\x7fELF esto no es un programa"),
                 ("guion", b"#!/bin/sh\nexit 0\n"))
        for numero, (nombre, contenido) in enumerate(rotos, 1):
            self.reemplazar(self.roto(nombre, contenido), VIEJA)
            self.assertTrue(esperar(lambda: sum("no respondió bien a --version" in l for l in self.hogar.lineas_log())
                                    >= numero, limite=15),
                            f"{nombre}:\n" + "\n".join(self.hogar.lineas_log()))
            self.sigue(NUEVA, f"con un archivo nuevo que no arranca ({nombre})")

        lineas = self.hogar.lineas_log()
        texto = "\n".join(lineas)
        for anterior, nueva in ((VIEJA, NUEVA), (NUEVA, VIEJA)):
            self.assertTrue(any(anterior in l and nueva in l and "actualizado" in l for l in lineas), texto)
        self.assertEqual(sum("hay una versión nueva instalada" in l for l in lineas), 3, texto)
        self.assertEqual(sum("inicio de Rivivu Quibel" in l for l in lineas), 4, texto)
        # The welcome (or, from this folder, the install alert) was shown once, at the first start.
        errores = "\n".join(self.lanzador.error)
        self.assertLessEqual(errores.count("Rivivu Quibel"), 2, errores)
        self.assertNotIn("está funcionando", errores)


if __name__ == "__main__":
    unittest.main(verbosity=2)
