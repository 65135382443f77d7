"""The agent on Wayland without XWayland, run as a plain user (sway will not run as root):

- sway, headless, no bar: the window appears as a small floating window with the menu's lines,
  named after the menu entry (app id), drawn without the OpenGL stack; a second start brings it in front of another window with
  the activation token a launcher would hand it (rq-token-activacion, an xdg-activation client),
  as sway's own focus events say; the agent answers the later start "ventana-al-frente".
- sway with swaybar as the StatusNotifierItem host: the icon registers, no window; a reload of
  sway (which restarts swaybar) while another window has the focus: no window flashes up to take
  it, and the icon registers again, once.
- weston, headless (weston 10 has no xdg-activation): a close button only, and a minimised window
  comes straight back; the second start cannot bring the window forward, and the agent says so
  truthfully: "ventana-detras".
- a Wayland display that is not there: the log says the display could not be opened.

Screenshots (grim) go to RQ_CAPTURAS. Environment: RQ_AGENTE, RQ_TOKEN (rq-token-activacion),
RQ_VERSION, RQ_HOST, RQ_CAPTURAS. Needs root (to become the plain user) and sway, grim, weston.
"""

import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import Agente, Hogar, esperar, puerto_responde  # noqa: E402
from escritorio import CAPTURAS, LINEAS_AL_EMPEZAR, campos, informe, parar, sin_posiciones  # noqa: E402

BINARIO = os.path.realpath(os.environ["RQ_AGENTE"])
TOKEN = os.environ.get("RQ_TOKEN", "")
# A plain user with an account (dbus-daemon will not run as a user it cannot look up): nobody.
UID = pwd.getpwnam("nobody").pw_uid if "nobody" in {p.pw_name for p in pwd.getpwall()} else 65534
APP_ID = "com.tarsen.rivivu-quibel"


def falta():
    if os.geteuid() != 0:
        return "hace falta root para correr sway como un usuario común"
    for programa in ("sway", "swaymsg", "swaybar", "grim", "weston", "weston-terminal", "setpriv", "dbus-daemon"):
        if shutil.which(programa) is None:
            return "falta " + programa
    if not os.path.exists(TOKEN):
        return "falta rq-token-activacion"
    return None


class Sesion:
    """A Wayland compositor of a plain user, with its own home and runtime folders, and what runs
    in it as that user."""

    def __init__(self, compositor, barra=False):
        self.raiz = tempfile.mkdtemp(prefix="rq-wayland-")
        os.chmod(self.raiz, 0o755)
        self.run = os.path.join(self.raiz, "run")
        self.casa = os.path.join(self.raiz, "casa")
        for carpeta in (self.run, self.casa):
            os.makedirs(carpeta)
            os.chown(carpeta, UID, UID)
        os.chmod(self.run, 0o700)
        self.procesos = []
        self.bus = None
        self.entorno_extra = {}
        if barra:
            # swaybar finds its StatusNotifierItem watcher on the session bus.
            direccion = "unix:path=" + os.path.join(self.run, "bus")
            self.bus = self.lanzar(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + direccion])
            self.entorno_extra["DBUS_SESSION_BUS_ADDRESS"] = direccion
            if not esperar(lambda: os.path.exists(os.path.join(self.run, "bus")), limite=5):
                raise RuntimeError("dbus-daemon no abrió su socket")
        if compositor == "sway":
            configuracion = os.path.join(self.raiz, "sway.config")
            with open(configuracion, "w") as f:
                f.write("xwayland disable\nfocus_on_window_activation focus\n")
                if barra:
                    f.write("bar {\n  position top\n  tray_output *\n}\n")
            self.lanzar(["sway", "-c", configuracion], WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                        WLR_RENDERER="pixman")
            if not esperar(lambda: self._socket("wayland-") and self._socket("sway-ipc."), limite=15):
                raise RuntimeError("sway no arrancó")
            self.sway = self._socket("sway-ipc.")
        else:
            self.lanzar(["weston", "--backend=headless-backend.so", "--socket=wayland-rq", "--idle-time=0"])
            if not esperar(lambda: self._socket("wayland-rq"), limite=15):
                raise RuntimeError("weston no arrancó")
        self.wayland = os.path.basename(self._socket("wayland-"))

    def _socket(self, prefijo):
        for nombre in sorted(os.listdir(self.run)):
            if nombre.startswith(prefijo) and not nombre.endswith(".lock"):
                return os.path.join(self.run, nombre)
        return None

    def orden(self, argumentos, **entorno):
        # XDG_CONFIG_DIRS of its own: a login start installed on the machine for every user is not the test's.
        base = {"PATH": "/usr/bin:/bin", "HOME": self.casa, "XDG_RUNTIME_DIR": self.run,
                "XDG_CONFIG_DIRS": os.path.join(self.casa, "etc-xdg")}
        if getattr(self, "wayland", None):
            base["WAYLAND_DISPLAY"] = self.wayland
        base.update(self.entorno_extra)
        base.update(entorno)
        return (["setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups", "env", "-i"]
                + [f"{k}={v}" for k, v in base.items()] + list(argumentos))

    def lanzar(self, argumentos, **entorno):
        proceso = subprocess.Popen(self.orden(argumentos, **entorno), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.procesos.append(proceso)
        return proceso

    def correr(self, argumentos, **entorno):
        r = subprocess.run(self.orden(argumentos, **entorno), capture_output=True, text=True, timeout=20)
        return r.stdout if r.returncode == 0 else None

    def agente(self, **entorno):
        return Agente("setpriv", {}, self.orden([BINARIO], **entorno)[1:])

    def arbol(self):
        return json.loads(self.correr(["swaymsg", "-t", "get_tree"], SWAYSOCK=self.sway) or "{}")

    def ventanas(self, pid=None):
        """Every window of the tree: (con_id, app_id, pid, focused, floating, width, height)."""
        encontradas = []

        def recorrer(nodo, flotante):
            if nodo.get("app_id") is not None:
                encontradas.append((nodo["id"], nodo["app_id"], nodo.get("pid"), nodo.get("focused"), flotante,
                                    nodo["rect"]["width"], nodo["rect"]["height"]))
            for hijo in nodo.get("nodes", []):
                recorrer(hijo, flotante)
            for hijo in nodo.get("floating_nodes", []):
                recorrer(hijo, True)
        recorrer(self.arbol(), False)
        return [v for v in encontradas if pid is None or v[2] == pid]

    def captura(self, nombre):
        time.sleep(0.5)  # for people only: let the compositor draw what the test already checked
        destino = os.path.join(self.casa, nombre)
        self.correr(["grim", destino])
        if os.path.exists(destino):
            shutil.copy(destino, os.path.join(CAPTURAS, nombre))

    def cerrar(self):
        parar(reversed(self.procesos))
        shutil.rmtree(self.raiz, ignore_errors=True)


@unittest.skipIf(falta(), falta())
class Wayland(unittest.TestCase):
    def setUp(self):
        os.makedirs(CAPTURAS, exist_ok=True)
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), "el puerto 47823 está ocupado")
        self.sesion = None
        self.agentes = []

    def tearDown(self):
        for agente in self.agentes:
            agente.matar()
        if self.sesion is not None:
            self.sesion.cerrar()

    def arrancar(self, **entorno):
        agente = self.sesion.agente(**entorno)
        self.agentes.append(agente)
        return agente

    def ventana_con_alerta(self, agente):
        """The first start: the window with its lines, and the install alert, dismissed."""
        self.assertEqual(campos(agente.esperar_linea(informe("bandeja"))), ["bandeja", "no-disponible"])
        agente.esperar_linea(informe("alerta"))
        agente.esperar_linea(informe("ventana-abierta"))
        lineas = [campos(agente.esperar_linea(informe("linea"))) for _ in range(7)]
        self.assertEqual(sin_posiciones(lineas), LINEAS_AL_EMPEZAR)
        self.assertTrue(esperar(lambda: len(self.sesion.ventanas(agente.proceso.pid)) == 2, limite=10))
        return lineas

    def test_sway_ventana_al_frente_con_el_token_de_activacion(self):
        self.sesion = Sesion("sway")
        agente = self.arrancar()
        self.ventana_con_alerta(agente)
        # The alert has the focus: close it as the user would.
        enfocada = [v for v in self.sesion.ventanas(agente.proceso.pid) if v[3]]
        self.assertEqual(len(enfocada), 1)
        self.sesion.correr(["swaymsg", f"[con_id={enfocada[0][0]}]", "kill"], SWAYSOCK=self.sesion.sway)
        agente.esperar_linea(informe("alerta-cerrada"))
        # The window: the menu entry's app id, floating at its own small size on a tiling compositor.
        ventanas = self.sesion.ventanas(agente.proceso.pid)
        self.assertEqual(len(ventanas), 1, ventanas)
        _, app_id, _, _, flotante, ancho, alto = ventanas[0]
        self.assertEqual(app_id, APP_ID)
        self.assertTrue(flotante)
        self.assertLess(ancho * alto, 1280 * 720 // 4)
        # Drawn into shared memory: no OpenGL stack mapped for a window of widgets.
        with open(f"/proc/{agente.proceso.pid}/maps") as f:
            mapas = f.read()
        self.assertFalse(re.search(r"libEGL_mesa|_dri\.so|libgbm", mapas), "OpenGL mapeado para la ventana")
        self.sesion.captura("sway-ventana.png")

        # Another window comes in front of it.
        self.sesion.lanzar(["weston-terminal"])
        self.assertTrue(esperar(lambda: any(v[3] and v[2] != agente.proceso.pid for v in self.sesion.ventanas()),
                                limite=10))
        # Opened again from the menu: the launcher's token comes along, and the window comes forward.
        eventos = subprocess.Popen(self.sesion.orden(["swaymsg", "-m", "-t", "subscribe", '["window"]'],
                                                     SWAYSOCK=self.sesion.sway),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.sesion.procesos.append(eventos)
        token = (self.sesion.correr([TOKEN]) or "").strip()
        self.assertRegex(token, r"^\S+$")
        segunda = self.arrancar(XDG_ACTIVATION_TOKEN=token)
        self.assertEqual(campos(agente.esperar_linea(informe("respuesta"), limite=10)), ["respuesta", "ventana-al-frente"])
        self.assertIn("adelante de las demás", campos(segunda.esperar_linea(informe("alerta")))[2])
        # sway's own word: the running agent's window took the focus (before the later start's alert).
        enfoques = []
        while True:
            linea = eventos.stdout.readline()
            if not linea:
                break
            evento = json.loads(linea)
            if evento.get("change") == "focus":
                enfoques.append(evento["container"].get("pid"))
            if segunda.proceso.pid in enfoques or len(enfoques) > 5:
                break
        self.assertIn(agente.proceso.pid, enfoques)
        self.sesion.captura("sway-al-frente.png")
        eventos.terminate()

    def test_sway_con_swaybar_registra_el_icono(self):
        self.sesion = Sesion("sway", barra=True)

        def registrados():
            r = self.sesion.correr(["gdbus", "call", "--session", "-d", "org.kde.StatusNotifierWatcher", "-o",
                                    "/StatusNotifierWatcher", "-m", "org.freedesktop.DBus.Properties.Get",
                                    "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"])
            return re.findall(r"'([^']+)'", r or "")
        self.assertTrue(esperar(lambda: self.sesion.correr(["gdbus", "call", "--session", "-d",
                                                             "org.kde.StatusNotifierWatcher", "-o",
                                                             "/StatusNotifierWatcher", "-m",
                                                             "org.freedesktop.DBus.Peer.Ping"]) is not None,
                                limite=10), "swaybar no ofrece su watcher")
        agente = self.arrancar()
        self.assertEqual(campos(agente.esperar_linea(informe("bandeja"))), ["bandeja", "disponible"])
        self.assertTrue(esperar(lambda: len(registrados()) == 1, limite=10), registrados())
        agente.esperar_linea(informe("alerta"))
        # Only the alert shows: the icon is in the bar.
        self.assertTrue(esperar(lambda: len(self.sesion.ventanas(agente.proceso.pid)) == 1, limite=10))
        self.sesion.captura("sway-swaybar.png")
        alerta = self.sesion.ventanas(agente.proceso.pid)[0]
        self.sesion.correr(["swaymsg", f"[con_id={alerta[0]}]", "kill"], SWAYSOCK=self.sesion.sway)
        agente.esperar_linea(informe("alerta-cerrada"))

        # The user types in another window while sway reloads, which restarts swaybar (the tray
        # host): the window does not flash up in that moment, which would take the focus (sway
        # focuses every window it maps), and the icon is back in the new bar, once.
        self.sesion.lanzar(["weston-terminal"])
        self.assertTrue(esperar(lambda: any(v[3] and v[2] != agente.proceso.pid for v in self.sesion.ventanas()),
                                limite=10))
        self.sesion.correr(["swaymsg", "reload"], SWAYSOCK=self.sesion.sway)
        self.assertEqual(campos(agente.esperar_linea(informe("bandeja"), limite=10)), ["bandeja", "no-disponible"])
        self.assertEqual(campos(agente.esperar_linea(informe("bandeja"), limite=10)), ["bandeja", "disponible"])
        time.sleep(2)
        self.assertTrue(esperar(lambda: len(registrados()) == 1, limite=10), registrados())
        self.assertEqual(self.sesion.ventanas(agente.proceso.pid), [])
        self.assertTrue(any(v[3] for v in self.sesion.ventanas() if v[2] != agente.proceso.pid), self.sesion.ventanas())
        self.assertNotIn("rq-informe\tventana-abierta", "\n".join(l[:27] for l in agente.lineas))

    def test_weston_sin_activacion_la_ventana_puede_quedar_detras(self):
        self.sesion = Sesion("weston")
        agente = self.arrancar(RQ_INFORME_MINIMIZAR="1")
        self.assertEqual(campos(agente.esperar_linea(informe("bandeja"))), ["bandeja", "no-disponible"])
        agente.esperar_linea(informe("ventana-abierta"))
        # Weston leaves the frame to Qt, whose minimise button no flag removes, and has no list of
        # windows to bring a minimised one back from: the flags ask for a close button alone, and
        # a minimised window (as that button does it) is mapped again at once.
        self.assertEqual(campos(agente.esperar_linea(informe("ventana-botones"))), ["ventana-botones", "cerrar"])
        agente.esperar_linea(informe("ventana-minimizada"))
        agente.esperar_linea(informe("ventana-cerrada"), limite=5)
        agente.esperar_linea(informe("ventana-abierta"), limite=5)
        self.assertNotIn("rq-informe\tventana-oculta", agente.lineas)
        # No xdg-activation in weston 10: a launcher could give no token.
        self.assertIsNone(self.sesion.correr([TOKEN]))
        self.sesion.lanzar(["weston-terminal"])
        segunda = self.arrancar()
        self.assertEqual(campos(agente.esperar_linea(informe("respuesta"), limite=10)), ["respuesta", "ventana-detras"])
        self.assertIn("puede estar detrás de otras ventanas", campos(segunda.esperar_linea(informe("alerta")))[2])

    def test_una_pantalla_que_no_abre_queda_en_el_registro(self):
        hogar = Hogar("rq-wayland-falla-")
        try:
            agente = Agente(BINARIO, hogar.entorno(WAYLAND_DISPLAY="no-hay-tal-pantalla"))
            self.agentes.append(agente)
            self.assertTrue(esperar(lambda: any("no se pudo abrir la pantalla" in l for l in hogar.lineas_log()),
                                    limite=10), hogar.lineas_log())
            self.assertTrue(esperar(lambda: any("aviso que nadie vio" in l for l in hogar.lineas_log()), limite=10))
        finally:
            hogar.borrar()


if __name__ == "__main__":
    unittest.main(verbosity=2)
