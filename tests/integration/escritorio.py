"""What the GUI tests of the agent share: an X server (Xvfb, with trayer as an XEmbed tray host when
asked), X clients run against it, screenshots into RQ_CAPTURAS, the agent's report lines
(from the test build of its tray module, which the agents in RQ_AGENTE and RQ_SIMULADO load), and a
contrast measure on a screenshot.

Environment: RQ_VERSION, RQ_HOST (the page's host), RQ_CAPTURAS (a folder).
"""

import ctypes
import ctypes.util
import os
import re
import select
import subprocess

from agente import esperar

VERSION = os.environ.get("RQ_VERSION", "")
HOST = os.environ.get("RQ_HOST", "")
CAPTURAS = os.environ.get("RQ_CAPTURAS", "/tmp")


def parar(procesos):
    """Ends each process still running (None is passed over), in order: asked first, then killed."""
    for proceso in procesos:
        if proceso is not None and proceso.poll() is None:
            proceso.terminate()
            try:
                proceso.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proceso.kill()
                proceso.wait()


def x(display, *orden, limite=10):
    """Runs an X client against `display`; its standard output, or None when it failed."""
    env = dict(os.environ, DISPLAY=display)
    try:
        r = subprocess.run(list(orden), env=env, capture_output=True, text=True, timeout=limite)
    except subprocess.TimeoutExpired:
        return None
    return r.stdout if r.returncode == 0 else None


def xvfb(*opciones):
    """A fresh Xvfb (no tray host), started with -displayfd so that displays never collide: its
    process and display name."""
    leer, escribir = os.pipe()
    proceso = subprocess.Popen(["Xvfb", "-displayfd", str(escribir), "-noreset", "-nolisten", "tcp", *opciones],
                               pass_fds=[escribir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(escribir)
    numero = b""
    while not numero.endswith(b"\n") and select.select([leer], [], [], 15)[0]:
        trozo = os.read(leer, 16)
        if not trozo:
            break
        numero += trozo
    os.close(leer)
    if not numero.strip():
        proceso.kill()
        raise RuntimeError("Xvfb no dio su número de pantalla")
    return proceso, ":" + numero.decode().strip()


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
        self.xvfb, self.display = xvfb("-screen", "0", "1024x768x24")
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
        m = re.search(r'"com.tarsen.rivivu-quibel": \("rivivu-quibel" "com.tarsen.rivivu-quibel"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)',
                      arbol)
        if not m:
            return None
        ancho, alto, izquierda, arriba = (int(v) for v in m.groups())
        return izquierda, arriba, ancho, alto

    def icono_id(self):
        panel = self.panel()
        arbol = x(self.display, "xwininfo", "-tree", "-id", panel) or "" if panel else ""
        m = re.search(r'(0x[0-9a-f]+) "com.tarsen.rivivu-quibel": \(', arbol)
        return m.group(1) if m else "0"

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
        parar([self.trayer, self.xvfb])
        self.trayer = self.xvfb = None


def campos(linea):
    return linea.split("\t")[1:]


# The menu's seven lines (or the window's) at start, as reported without their positions. No
# line shows a key equivalent: an open tray menu on Linux does not pass them to the program.
LINEAS_AL_EMPEZAR = [
    ["Rivivu Quibel " + VERSION, "inactiva", "tecla=", "sin-marca"],
    ["Esperando el medidor", "inactiva", "tecla=", "sin-marca"],
    ["separador"],
    ["Abrir " + HOST, "activa", "tecla=", "sin-marca"],
    ["Abrir al iniciar sesión", "activa", "tecla=", "sin-marca"],
    ["separador"],
    ["Salir", "activa", "tecla=", "sin-marca"],
]


def luminancia(r, g, b):
    """Relative luminance (WCAG 2) of an sRGB colour given as 0-255 values."""
    def lineal(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    return 0.2126 * lineal(r) + 0.7152 * lineal(g) + 0.0722 * lineal(b)


def contraste(captura, recorte):
    """The contrast ratio between the darkest pixel of a patch and its most common colour (the
    background): for a line of dark text on a light menu, the text's contrast."""
    izquierda, arriba, ancho, alto = recorte
    texto = subprocess.run(["convert", captura, "-crop", f"{ancho}x{alto}+{izquierda}+{arriba}", "+repage", "txt:-"],
                           capture_output=True, text=True, check=True).stdout
    cuenta = {}
    for m in re.finditer(r"^\d+,\d+: \((\d+),(\d+),(\d+)", texto, re.M):
        color = tuple(int(v) for v in m.groups())
        cuenta[color] = cuenta.get(color, 0) + 1
    fondo = max(cuenta, key=cuenta.get)
    lf, lt = luminancia(*fondo), min(luminancia(*c) for c in cuenta)
    return (max(lf, lt) + 0.05) / (min(lf, lt) + 0.05)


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


class BusDeSesion:
    """A private session bus."""

    def __init__(self):
        self.proceso = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.direccion = self.proceso.stdout.readline().strip()
        if not self.direccion:
            raise RuntimeError("dbus-daemon no dio su dirección")

    def gdbus(self, *argumentos):
        r = subprocess.run(["gdbus", "call", "--session", *argumentos], capture_output=True, text=True, timeout=10,
                           env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.direccion))
        return r.stdout if r.returncode == 0 else None

    def cerrar(self):
        self.proceso.terminate()
        self.proceso.wait(timeout=10)
