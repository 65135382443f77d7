"""The real tray: Xvfb with trayer as the tray host (XEmbed), the agent started with a fresh home
folder, its icon found and photographed, its menu opened with a click and read, and the agent
quit through "Salir". Without a tray host: the window that stands in for the menu, with and
without a reading, closed (it only minimises), brought forward by a second start, handing over
to a tray host that appears and back when it goes, and "Salir" from it.

The agent's own reports (RQ_INFORME_BANDEJA=1: one tab-separated line per thing it shows) are the
signal the test trusts; the screenshots, kept in RQ_CAPTURAS, are for people.

Environment: RQ_AGENTE, RQ_SIMULADO (the agent over a simulated meter), RQ_VERSION, RQ_HOST (the
page's host), RQ_CAPTURAS (a folder).
"""

import ctypes
import ctypes.util
import os
import re
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import Agente, Hogar, esperar, puerto_responde  # noqa: E402

BINARIO = os.environ["RQ_AGENTE"]
SIMULADO = os.environ["RQ_SIMULADO"]
VERSION = os.environ["RQ_VERSION"]
HOST = os.environ["RQ_HOST"]
CAPTURAS = os.environ["RQ_CAPTURAS"]


def x(display, *orden, limite=10):
    """Runs an X client against `display`; its standard output, or None when it failed."""
    env = dict(os.environ, DISPLAY=display)
    try:
        r = subprocess.run(list(orden), env=env, capture_output=True, text=True, timeout=limite)
    except subprocess.TimeoutExpired:
        return None
    return r.stdout if r.returncode == 0 else None


class Pantalla:
    """Xvfb plus trayer. A fresh Xvfb now and then refuses its first client: start it with
    -displayfd and -noreset, wait for xdpyinfo, and try the whole start once more on failure."""

    def __init__(self, bandeja=True):
        self.xvfb = self.trayer = None
        self.bandeja = bandeja
        for intento in range(2):
            try:
                self._arrancar()
                return
            except Exception:
                self.cerrar()
                if intento == 1:
                    raise

    def _arrancar(self):
        leer, escribir = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(escribir), "-noreset", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
            pass_fds=[escribir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(escribir)
        numero = b""
        fin = time.monotonic() + 15
        while not numero.endswith(b"\n") and time.monotonic() < fin:
            listos, _, _ = select.select([leer], [], [], 0.5)
            if listos:
                trozo = os.read(leer, 16)
                if not trozo:
                    break
                numero += trozo
        os.close(leer)
        if not numero.strip():
            raise RuntimeError("Xvfb no dio su número de pantalla")
        self.display = ":" + numero.decode().strip()
        if not esperar(lambda: x(self.display, "xdpyinfo") is not None, limite=10, paso=0.1):
            raise RuntimeError("Xvfb no responde")
        if self.bandeja:
            self.arrancar_bandeja()

    def arrancar_bandeja(self):
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             "--transparent", "false"],
            env=dict(os.environ, DISPLAY=self.display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not esperar(lambda: self.panel() is not None, limite=10, paso=0.1):
            raise RuntimeError("trayer no mostró su panel")

    def cerrar_bandeja(self):
        self.trayer.terminate()
        self.trayer.wait(timeout=10)
        self.trayer = None

    def panel(self):
        arbol = x(self.display, "xwininfo", "-root", "-tree") or ""
        m = re.search(r'^\s*(0x[0-9a-f]+) "panel": \("panel" "trayer"\)', arbol, re.M)
        return m.group(1) if m else None

    def icono(self):
        """The agent's window embedded in the panel: (x, y, width, height) on the screen."""
        panel = self.panel()
        if panel is None:  # never hand xwininfo an empty -id: it would wait for a click
            return None
        arbol = x(self.display, "xwininfo", "-tree", "-id", panel) or ""
        m = re.search(r'"rivivu-quibel": \("rivivu-quibel" "rivivu-quibel"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)',
                      arbol)
        if not m:
            return None
        ancho, alto, izquierda, arriba = (int(v) for v in m.groups())
        return izquierda, arriba, ancho, alto

    def captura(self, nombre, recorte=None):
        ruta = os.path.join(CAPTURAS, nombre)
        completa = ruta if recorte is None else ruta + ".completa.png"
        x(self.display, "import", "-window", "root", completa)
        if recorte is not None:
            izquierda, arriba, ancho, alto = recorte
            subprocess.run(["convert", completa, "-crop", f"{ancho}x{alto}+{izquierda}+{arriba}", "+repage", ruta],
                           check=True)
            os.remove(completa)
        return ruta

    def cerrar(self):
        for proceso in (self.trayer, self.xvfb):
            if proceso is not None and proceso.poll() is None:
                proceso.terminate()
                try:
                    proceso.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proceso.kill()
                    proceso.wait()
        self.trayer = self.xvfb = None


def campos(linea):
    return linea.split("\t")[1:]


# The menu's seven lines (or the window's) at start, as reported without their positions.
LINEAS_AL_EMPEZAR = [
    ["Rivivu Quibel " + VERSION, "inactiva", "tecla=", "sin-marca"],
    ["Esperando el medidor", "inactiva", "tecla=", "sin-marca"],
    ["separador"],
    ["Abrir " + HOST, "activa", "tecla=Ctrl+O", "sin-marca"],
    ["Abrir al iniciar sesión", "activa", "tecla=", "sin-marca"],
    ["separador"],
    ["Salir", "activa", "tecla=Ctrl+Q", "sin-marca"],
]


def sin_posiciones(lineas):
    return [l[2:6] if len(l) > 3 else l[2:] for l in lineas]


def informe(tipo):
    return lambda l: l.startswith("rq-informe\t" + tipo + "\t") or l == "rq-informe\t" + tipo


def pedir_cierre(display, ventana):
    """What a window manager sends when the user closes a window: WM_DELETE_WINDOW. xdotool here
    can only destroy a window, and there is no window manager under this Xvfb."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("relleno", ctypes.c_long * 12)]

    pantalla = x11.XOpenDisplay(display.encode())
    assert pantalla, "no se pudo abrir " + display
    mensaje = ClientMessage(type=33, send_event=1, display=pantalla, window=int(ventana),  # 33: ClientMessage
                            message_type=x11.XInternAtom(pantalla, b"WM_PROTOCOLS", 0), format=32)
    mensaje.l[0] = x11.XInternAtom(pantalla, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(pantalla, int(ventana), 0, 0, ctypes.byref(mensaje))
    x11.XFlush(pantalla)
    x11.XCloseDisplay(pantalla)


def ventanas_visibles(display, pid):
    return (x(display, "xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "^Rivivu Quibel$") or "").split()


class Bandeja(unittest.TestCase):
    def setUp(self):
        os.makedirs(CAPTURAS, exist_ok=True)
        # The port is the machine's: wait a little for another user of it to let go.
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), "el puerto 47823 está ocupado")
        self.pantalla = Pantalla()
        self.hogar = Hogar("rq-bandeja-")
        self.agente = None

    def tearDown(self):
        if self.agente is not None:
            self.agente.matar()
        self.pantalla.cerrar()
        self.hogar.borrar()

    def test_icono_menu_y_salir(self):
        d = self.pantalla.display
        # In English, as far as the system goes: the agent's own buttons stay Spanish.
        self.agente = Agente(BINARIO, self.hogar.entorno(DISPLAY=d, RQ_INFORME_BANDEJA="1", LANG="C.UTF-8",
                                                          LC_ALL="C.UTF-8", LANGUAGE="en"))

        self.assertEqual(campos(self.agente.esperar_linea(informe("bandeja"))), ["bandeja", "disponible"])
        self.assertEqual(campos(self.agente.esperar_linea(informe("icono"))), ["icono", "drop.fill", "Rivivu Quibel"])
        # The first refresh: still the drop, now described by the reader's message.
        self.assertEqual(campos(self.agente.esperar_linea(informe("icono"))),
                         ["icono", "drop.fill", "Esperando el medidor"])

        # Started from the build tree: the install alert, in Linux words (from an install, the
        # welcome). Dismiss it.
        alerta = campos(self.agente.esperar_linea(informe("alerta")))
        if alerta[1] != "Rivivu Quibel está funcionando":
            self.assertEqual(alerta[1:3], ["Instalá Rivivu Quibel",
                                           "Para que funcione bien y se abra sola cada vez que entrás a tu "
                                           "sesión, instalá el paquete rivivu-quibel y abrila desde el menú de "
                                           "aplicaciones."])
        # Its one button is Qt's own, in Spanish.
        self.assertEqual(campos(self.agente.esperar_linea(informe("alerta-boton"))), ["alerta-boton", "Aceptar"])
        ventana = None
        for _ in range(100):
            encontradas = (x(d, "xdotool", "search", "--onlyvisible", "--name", "^Rivivu Quibel$") or "").split()
            if encontradas:
                ventana = encontradas[0]
                break
            time.sleep(0.1)
        self.assertIsNotNone(ventana, "no apareció la ventana de la alerta")
        self.pantalla.captura("alerta.png")
        x(d, "xdotool", "windowfocus", "--sync", ventana, "key", "Return")
        self.agente.esperar_linea(informe("alerta-cerrada"))
        self.assertTrue(puerto_responde())

        # The icon, embedded in the tray.
        self.assertTrue(esperar(lambda: self.pantalla.icono() is not None, limite=10), "el ícono no está en la bandeja")
        izquierda, arriba, ancho, alto = self.pantalla.icono()
        self.assertGreaterEqual(ancho, 16)
        time.sleep(0.3)  # let the panel paint it
        captura = self.pantalla.captura("icono-gota.png", (izquierda, arriba, ancho, alto))
        # The drop is blue: far more blue than red in the icon's patch of the panel.
        azul, rojo = (float(subprocess.run(["convert", captura, "-format", f"%[fx:mean.{c}]", "info:"],
                                           capture_output=True, text=True, check=True).stdout) for c in "br")
        self.assertGreater(azul - rojo, 0.05, f"el ícono no parece la gota (azul {azul:.3f}, rojo {rojo:.3f})")

        # A click opens the menu with its seven lines.
        x(d, "xdotool", "mousemove", str(izquierda + ancho // 2), str(arriba + alto // 2), "click", "1")
        marco = campos(self.agente.esperar_linea(informe("menu-abierto")))
        lineas = [campos(self.agente.esperar_linea(informe("linea"))) for _ in range(7)]
        self.assertEqual(sin_posiciones(lineas), LINEAS_AL_EMPEZAR)
        time.sleep(0.3)
        mx, my, mancho, malto = (int(v) for v in marco[1:5])
        self.pantalla.captura("menu.png", (max(0, mx - 10), 0, mancho + 20 + 40, my + malto + 10))

        # The login toggle, clicked for real: the autostart entry appears and the mark follows it.
        self.assertFalse(os.path.exists(self.hogar.autostart))
        inicio = lineas[4]
        x(d, "xdotool", "mousemove", inicio[6], inicio[7], "click", "1")
        self.agente.esperar_linea(lambda l: l == "rq-informe\telegido\tAbrir al iniciar sesión")
        self.assertTrue(esperar(lambda: os.path.exists(self.hogar.autostart), limite=10))
        with open(self.hogar.autostart, encoding="utf-8") as f:
            self.assertIn("Exec=env XPC_SERVICE_NAME=com.tarsen.rivivu-quibel \"" + os.path.realpath(BINARIO) + "\"",
                          f.read())
        x(d, "xdotool", "mousemove", str(izquierda + ancho // 2), str(arriba + alto // 2), "click", "1")
        self.agente.esperar_linea(informe("menu-abierto"))
        lineas = [campos(self.agente.esperar_linea(informe("linea"))) for _ in range(7)]
        self.assertEqual(lineas[4][2:6], ["Abrir al iniciar sesión", "activa", "tecla=", "marcada"])

        # "Salir" ends the process, with status 0.
        salir = lineas[6]
        x(d, "xdotool", "mousemove", salir[6], salir[7], "click", "1")
        self.agente.esperar_linea(lambda l: l == "rq-informe\tterminar\t0")
        inicio = time.monotonic()
        self.assertEqual(self.agente.terminar_y_esperar(limite=10), 0)
        print(f"el proceso terminó {time.monotonic() - inicio:.3f} s después de elegir Salir", file=sys.stderr)
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=5))
        # With a tray host the window never showed.
        resto = []
        while not self.agente.salida.empty():
            resto.append(self.agente.salida.get())
        self.assertEqual([l for l in self.agente.lineas + resto if l.startswith("rq-informe\tventana")], [])


class SinBandeja(unittest.TestCase):
    """A desktop without a tray host (stock GNOME, several Wayland desktops): the window."""

    def setUp(self):
        os.makedirs(CAPTURAS, exist_ok=True)
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), "el puerto 47823 está ocupado")
        self.pantalla = Pantalla(bandeja=False)
        self.hogar = Hogar("rq-sin-bandeja-")
        self.agentes = []

    def tearDown(self):
        for agente in self.agentes:
            agente.matar()
        self.pantalla.cerrar()
        self.hogar.borrar()

    def arrancar(self, binario):
        agente = Agente(binario, self.hogar.entorno(DISPLAY=self.pantalla.display, RQ_INFORME_BANDEJA="1"))
        self.agentes.append(agente)
        return agente

    def ventana_con_sus_lineas(self, agente):
        """Waits for the window; its frame and its seven lines, as reported."""
        marco = [int(v) for v in campos(agente.esperar_linea(informe("ventana-abierta")))[1:5]]
        lineas = [campos(agente.esperar_linea(informe("linea"))) for _ in range(7)]
        return marco, lineas

    def descartar_alerta(self, agente):
        d = self.pantalla.display
        # The alert and the window share the title; the alert is the one that has focus.
        self.assertTrue(esperar(lambda: len(ventanas_visibles(d, agente.proceso.pid)) == 2, limite=10))
        x(d, "xdotool", "key", "Return")
        agente.esperar_linea(informe("alerta-cerrada"))

    def test_la_ventana_lleva_el_menu_se_minimiza_vuelve_al_frente_y_sale(self):
        d = self.pantalla.display
        agente = self.arrancar(BINARIO)
        self.assertEqual(campos(agente.esperar_linea(informe("bandeja"))), ["bandeja", "no-disponible"])
        agente.esperar_linea(informe("alerta"))
        marco, lineas = self.ventana_con_sus_lineas(agente)
        # The same lines as the menu.
        self.assertEqual(sin_posiciones(lineas), LINEAS_AL_EMPEZAR)
        self.descartar_alerta(agente)
        time.sleep(0.3)
        self.pantalla.captura("ventana-sin-lectura.png", marco)

        # Closing it only minimises it: the agent and its service keep running.
        ventana = ventanas_visibles(d, agente.proceso.pid)[0]
        pedir_cierre(d, ventana)
        agente.esperar_linea(informe("ventana-minimizada"))
        time.sleep(0.3)
        self.assertIsNone(agente.proceso.poll())
        self.assertTrue(puerto_responde())

        # Opened again from the applications menu: the second start says so, brings the window
        # forward and ends with 0.
        segunda = self.arrancar(BINARIO)
        agente.esperar_linea(informe("ventana-al-frente"))
        self.ventana_con_sus_lineas(agente)
        segunda.esperar_linea(lambda l: l == "rq-informe\talerta\tRivivu Quibel ya está funcionando\t"
                              "Ya funciona para tu usuario en esta computadora. No hace falta abrirla de nuevo.")
        self.assertTrue(esperar(lambda: ventanas_visibles(d, segunda.proceso.pid), limite=10))
        x(d, "xdotool", "windowfocus", "--sync", ventanas_visibles(d, segunda.proceso.pid)[0], "key", "Return")
        self.assertEqual(segunda.terminar_y_esperar(limite=10), 0)

        # A tray host appears: the icon takes over and the window goes; it goes away: the window is back.
        self.pantalla.arrancar_bandeja()
        self.assertEqual(campos(agente.esperar_linea(informe("bandeja"), limite=10)), ["bandeja", "disponible"])
        agente.esperar_linea(informe("ventana-cerrada"))
        self.assertTrue(esperar(lambda: self.pantalla.icono() is not None, limite=10), "el ícono no está en la bandeja")
        self.assertEqual(ventanas_visibles(d, agente.proceso.pid), [])
        self.pantalla.cerrar_bandeja()
        self.assertEqual(campos(agente.esperar_linea(informe("bandeja"), limite=10)), ["bandeja", "no-disponible"])
        _, lineas = self.ventana_con_sus_lineas(agente)

        # "Salir" in the window ends the agent with 0.
        x(d, "xdotool", "mousemove", lineas[6][6], lineas[6][7], "click", "1")
        agente.esperar_linea(lambda l: l == "rq-informe\tterminar\t0")
        self.assertEqual(agente.terminar_y_esperar(limite=10), 0)
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=5))

    def test_la_ventana_muestra_la_lectura(self):
        agente = self.arrancar(SIMULADO)
        agente.esperar_linea(informe("alerta"))
        marco, _ = self.ventana_con_sus_lineas(agente)
        self.descartar_alerta(agente)
        agente.esperar_linea(lambda l: l.startswith("rq-informe\ticono\tcheckmark.circle.fill\tLectura lista · medidor "),
                             limite=30)
        time.sleep(0.3)
        self.pantalla.captura("ventana-con-lectura.png", marco)
        # The window's symbol is the check mark: far more green than red in its corner.
        captura = self.pantalla.captura("ventana-con-lectura-simbolo.png", (marco[0] + 10, marco[1] + 10, 52, 52))
        verde, rojo = (float(subprocess.run(["convert", captura, "-format", f"%[fx:mean.{c}]", "info:"],
                                            capture_output=True, text=True, check=True).stdout) for c in "gr")
        self.assertGreater(verde - rojo, 0.05, f"el símbolo no parece el visto (verde {verde:.3f}, rojo {rojo:.3f})")


if __name__ == "__main__":
    unittest.main(verbosity=2)
