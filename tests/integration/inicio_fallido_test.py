"""A start of the agent that cannot take its port, as a user meets it: the alert says who holds the
port (another user of this computer, by name when the number resolves; another program of this
user, by its name), in Spanish and without the system's own text, which goes to the log line of
the failed start; the agent ends with status 1 and starts nothing else (no login start, no welcome,
the port still the other's).

Run inside tests/e2e/aislar.sh, so that port 47823 is this test's own. The other users' listeners
need root (setpriv); those cases skip without it.
Environment: RQ_AGENTE (the agent binary).
"""

import os
import pwd
import re
import resource
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import PUERTO, Agente, Hogar, esperar, puerto_responde, quien_escucha  # noqa: E402

AGENTE = os.environ["RQ_AGENTE"]
PROGRAMA = "escucha-ajena"
PUERTO_TEXTO = "el puerto que Rivivu Quibel necesita para hablar con la página"

# A listener on the agent's port under a name of its own; it says when it listens and keeps the
# port until its standard input closes.
ESCUCHA = r"""
import ctypes, socket, sys
ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[2])))
s.listen()
print("escuchando", flush=True)
sys.stdin.read()
"""


def otro_usuario(uid, nombre):
    return ("Otro usuario de esta computadora ({n}) está usando " + PUERTO_TEXTO + ", seguramente porque tiene "
            "Rivivu Quibel abierta en su sesión. Funciona en una sola sesión a la vez: cuando {n} la cierre o "
            "salga de su sesión, abrila de nuevo.").format(n=nombre)


def escuchar(caso, uid=None):
    """Starts the listener for the test `caso`, as `uid` when given; returns once it listens."""
    orden = ["/usr/bin/python3", "-c", ESCUCHA, PROGRAMA, str(PUERTO)]
    if uid is not None:
        orden = ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *orden]
    escucha = subprocess.Popen(orden, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def terminar():
        escucha.stdin.close()
        try:
            escucha.wait(timeout=5)
        except subprocess.TimeoutExpired:
            escucha.kill()
            escucha.wait()
        escucha.stdout.close()

    caso.addCleanup(terminar)
    caso.assertEqual(escucha.stdout.readline().strip(), "escuchando")


class InicioFallido(unittest.TestCase):
    def setUp(self):
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30),
                        "el puerto 47823 está ocupado:\n" + quien_escucha())
        self.hogar = Hogar()
        self.addCleanup(self.hogar.borrar)

    def fallar(self, informativo, linea):
        """The agent's start with the port held: its alert, its log line, its exit status, and that
        nothing else was started."""
        agente = Agente(AGENTE, self.hogar.entorno())
        self.addCleanup(agente.matar)
        self.assertEqual(agente.terminar_y_esperar(), 1)
        self.assertEqual(agente.texto_error(), "Rivivu Quibel no pudo iniciar\n" + informativo)
        self.assertNotIn("Address already in use", agente.texto_error())
        registro = [l[22:] for l in self.hogar.lineas_log()]
        self.assertEqual(len(registro), 2, registro)
        self.assertTrue(registro[0].startswith("inicio de Rivivu Quibel "), registro)
        self.assertRegex(registro[1], r"^no pudo iniciar: .*127\.0\.0\.1:47823.* \(escucha en el puerto el usuario " +
                         re.escape(linea) + r"\)$")
        self.assertFalse(os.path.exists(self.hogar.autostart))
        self.assertTrue(puerto_responde(), "the other's listener lost its port")

    @unittest.skipUnless(os.geteuid() == 0, "a listener as another user needs root (setpriv)")
    def test_el_puerto_de_otro_usuario(self):
        for uid, nombre in ((4242, None), (65534, "nobody")):
            with self.subTest(uid=uid):
                escuchar(self, uid)
                visto = nombre if nombre else f"usuario {uid}"
                self.fallar(otro_usuario(uid, visto),
                            (f"{nombre}, uid {uid}" if nombre else f"uid {uid}") + f", con «{PROGRAMA}»")
                self.doCleanups()
                self.assertTrue(esperar(lambda: not puerto_responde(), limite=10))
                self.hogar = Hogar()
                self.addCleanup(self.hogar.borrar)

    def test_el_puerto_de_otro_programa_del_mismo_usuario(self):
        escuchar(self)
        yo = pwd.getpwuid(os.geteuid()).pw_name
        self.fallar(f"El programa «{PROGRAMA}» está usando {PUERTO_TEXTO}. Cerralo y abrí Rivivu Quibel de nuevo.",
                    f"{yo}, uid {os.geteuid()}, con «{PROGRAMA}»")


class Descriptores(unittest.TestCase):
    """A start with too few descriptors says so in Spanish, on standard error and in the log, and
    ends with status 1 (never an abort); a low soft limit under a higher hard one is raised."""

    def test_limites(self):
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), quien_escucha())
        # (soft, hard, whether it starts)
        for blando, duro, arranca in ((8, 8, False), (16, 16, False), (16, 4096, True)):
            with self.subTest(blando=blando, duro=duro):
                hogar = Hogar()
                self.addCleanup(hogar.borrar)
                proceso = subprocess.Popen(
                    [AGENTE], env=hogar.entorno(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (blando, duro)))
                if arranca:
                    self.assertTrue(esperar(puerto_responde), "no empezó a escuchar")
                    proceso.terminate()
                    self.assertEqual(proceso.wait(timeout=10), 0)
                    proceso.communicate()
                    continue
                _, error = proceso.communicate(timeout=20)
                self.assertEqual(proceso.returncode, 1, error)
                texto = (f"Rivivu Quibel no pudo iniciar: el sistema le deja tener solo {blando} archivos abiertos "
                         "a la vez, y necesita al menos 64 (ulimit -n)")
                self.assertEqual(error, texto + "\n")
                self.assertEqual([l[22:] for l in hogar.lineas_log()], [texto])
                self.assertFalse(puerto_responde())


def xvfb():
    """A fresh Xvfb display without a tray host (so the window would stand in for the tray);
    the process and its display name."""
    leer, escribir = os.pipe()
    proceso = subprocess.Popen(["Xvfb", "-displayfd", str(escribir), "-noreset", "-nolisten", "tcp"],
                               pass_fds=[escribir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(escribir)
    numero = b""
    while not numero.endswith(b"\n"):
        listos, _, _ = select.select([leer], [], [], 15)
        trozo = os.read(leer, 16) if listos else b""
        if not trozo:
            break
        numero += trozo
    os.close(leer)
    return proceso, ":" + numero.decode().strip()


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
class InicioFallidoConPantalla(unittest.TestCase):
    """With a display and no tray host: behind the alert, nothing of the agent shows (the window
    that stands in for the tray is built but never shown)."""

    def test_solo_se_ve_la_alerta(self):
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), quien_escucha())
        hogar = Hogar()
        self.addCleanup(hogar.borrar)
        pantalla, display = xvfb()
        self.addCleanup(lambda: (pantalla.terminate(), pantalla.wait()))
        self.assertTrue(esperar(lambda: subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=display),
                                                       capture_output=True).returncode == 0, limite=10))
        escuchar(self)
        agente = Agente(AGENTE, hogar.entorno(DISPLAY=display))
        self.addCleanup(agente.matar)
        alerta = agente.esperar_linea(lambda l: l.startswith("rq-informe\talerta\t"))
        self.assertEqual(alerta.split("\t")[2], "Rivivu Quibel no pudo iniciar")

        def visibles():
            r = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(agente.proceso.pid),
                                "--name", "^Rivivu Quibel$"], env=dict(os.environ, DISPLAY=display),
                               capture_output=True, text=True, timeout=10)
            return r.stdout.split()

        self.assertTrue(esperar(lambda: len(visibles()) >= 1, limite=10))
        time.sleep(0.5)  # a window shown with the alert would be mapped by now
        self.assertEqual(len(visibles()), 1, "behind the alert something else of the agent shows")
        subprocess.run(["xdotool", "windowfocus", "--sync", visibles()[0], "key", "Return"],
                       env=dict(os.environ, DISPLAY=display), timeout=10)
        self.assertEqual(agente.terminar_y_esperar(), 1)
        self.assertFalse(any(l.startswith("rq-informe\tventana") for l in agente.lineas), agente.lineas)


if __name__ == "__main__":
    unittest.main(verbosity=2)
