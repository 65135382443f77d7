"""The window that stands in for the tray, read through AT-SPI as a screen reader (Orca) reads it,
under Xvfb with a private session bus and its accessibility bus: the application announced as
"Rivivu Quibel", a window (dialog or frame role) titled "Rivivu Quibel", the state read once (by its line, the symbol beside it unnamed) in each state, and each
menu line one widget, with no hidden twin.

Environment: RQ_AGENTE, RQ_SIMULADO (the agent over a simulated meter), RQ_PYTHON_SISTEMA (a Python with
pyatspi), RQ_VERSION, RQ_HOST, RQ_CAPTURAS.
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import Agente, Hogar, esperar, puerto_responde  # noqa: E402
from escritorio import (CAPTURAS, HOST, VERSION, BusDeSesion, Pantalla, campos, informe,  # noqa: E402
                        ventanas_visibles, x)

AGENTE = os.environ["RQ_AGENTE"]
SIMULADO = os.environ["RQ_SIMULADO"]
PYTHON = os.environ.get("RQ_PYTHON_SISTEMA", "/usr/bin/python3")
LANZADOR = "/usr/libexec/at-spi-bus-launcher"
ARBOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "arbol_accesible.py")


def falta():
    if not os.path.exists(LANZADOR):
        return "falta at-spi2-core"
    if subprocess.run([PYTHON, "-c", "import pyatspi"], capture_output=True).returncode != 0:
        return "falta python3-pyatspi"
    return None


def todos(nodo):
    yield nodo
    for hijo in nodo["hijos"]:
        yield from todos(hijo)


@unittest.skipIf(falta(), falta())
class Accesible(unittest.TestCase):
    def setUp(self):
        os.makedirs(CAPTURAS, exist_ok=True)
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), "el puerto 47823 está ocupado")
        self.pantalla = Pantalla(bandeja=False)
        self.bus = BusDeSesion()
        self.hogar = Hogar("rq-accesible-")
        # The test's own home and runtime folder: the accessibility bus writes under them.
        self.entorno = dict(os.environ, DISPLAY=self.pantalla.display, DBUS_SESSION_BUS_ADDRESS=self.bus.direccion,
                            HOME=self.hogar.raiz, XDG_RUNTIME_DIR=self.hogar.run)
        self.entorno.pop("XDG_CACHE_HOME", None)
        self.lanzador = subprocess.Popen([LANZADOR, "--launch-immediately"], env=self.entorno,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(esperar(lambda: self.bus.gdbus("-d", "org.a11y.Bus", "-o", "/org/a11y/bus", "-m",
                                                       "org.a11y.Bus.GetAddress") is not None, limite=10))
        self.agente = None

    def tearDown(self):
        if self.agente is not None:
            self.agente.matar()
        self.lanzador.terminate()
        self.lanzador.wait(timeout=10)
        self.bus.cerrar()
        self.pantalla.cerrar()
        self.hogar.borrar()

    def arbol(self):
        r = subprocess.run([PYTHON, ARBOL, str(self.agente.proceso.pid)], capture_output=True, text=True, timeout=30,
                           env=self.entorno)
        return json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else []

    def ventana(self):
        """The window's node: the dialog or frame that holds the menu's buttons."""
        for app in self.arbol():
            for hijo in app["hijos"]:
                if hijo["visible"] and any(n["rol"] == "push button" for n in todos(hijo)):
                    return hijo
        return None

    def test_sin_medidor_se_lee_una_vez_que_espera(self):
        self.leer(AGENTE, "rq-informe\ticono\tdrop.fill\tEsperando el medidor", "Esperando el medidor")

    def test_con_una_lectura_se_lee_una_vez(self):
        lectura = "Lectura lista · medidor SIM-0001"
        self.leer(SIMULADO, "rq-informe\ticono\tcheckmark.circle.fill\t" + lectura, lectura)

    def leer(self, binario, aviso, mensaje):
        """The window of `binario` once it reported `aviso`: read as a window with one widget per
        line, its symbol named `mensaje`."""
        self.agente = Agente(binario, self.hogar.entorno(DISPLAY=self.pantalla.display,
                                                          QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                                                          DBUS_SESSION_BUS_ADDRESS=self.bus.direccion))
        self.assertEqual(campos(self.agente.esperar_linea(informe("bandeja"))), ["bandeja", "no-disponible"])
        self.agente.esperar_linea(informe("alerta"))
        d = self.pantalla.display
        self.assertTrue(esperar(lambda: len(ventanas_visibles(d, self.agente.proceso.pid)) == 2, limite=10))
        x(d, "xdotool", "key", "Return")
        self.agente.esperar_linea(informe("alerta-cerrada"))

        lectura = mensaje
        if aviso not in self.agente.lineas:  # the waiting state comes before the alert
            self.agente.esperar_linea(lambda l: l == aviso, limite=30)
        self.assertTrue(esperar(lambda: self.ventana() is not None, limite=10), self.arbol())
        # The application is announced by its name, not by its identifier.
        self.assertEqual([app["nombre"] for app in self.arbol()], ["Rivivu Quibel"])
        ventana = self.ventana()
        self.assertIn(ventana["rol"], ("dialog", "frame"))
        self.assertEqual(ventana["nombre"], "Rivivu Quibel")
        piezas = [(n["rol"], n["nombre"]) for n in todos(ventana) if n["visible"] and n is not ventana]
        todas = [(n["rol"], n["nombre"]) for n in todos(ventana) if n is not ventana]
        # The state is read once, by its line: the symbol beside it names nothing of its own.
        self.assertEqual(len([p for p in todas if p[1] == lectura]), 1, todas)
        self.assertEqual(piezas.count(("label", lectura)), 1, piezas)
        # Each line is read once: one widget, no hidden twin of another kind.
        for pieza in [("label", "Rivivu Quibel " + VERSION), ("push button", "Abrir " + HOST),
                      ("check box", "Abrir al iniciar sesión"), ("push button", "Salir")]:
            self.assertEqual(todas.count(pieza), 1, (pieza, todas))
        for nombre in ("Abrir " + HOST, "Abrir al iniciar sesión", "Salir"):
            self.assertEqual(len([p for p in todas if p[1] == nombre]), 1, (nombre, todas))
        # The lines one only reads are text, which the keyboard passes over; the others take it.
        enfocables = {n["nombre"]: n["enfocable"] for n in todos(ventana) if n is not ventana and n["nombre"]}
        self.assertEqual({nombre: enfocables.get(nombre) for nombre in ("Rivivu Quibel " + VERSION, lectura,
                                                                        "Abrir " + HOST, "Salir")},
                         {"Rivivu Quibel " + VERSION: False, lectura: False, "Abrir " + HOST: True, "Salir": True})

        # The keyboard: the focus shows from the start on the first line one can act on, and Tab
        # goes down the lines as they stand on screen (the check box before "Salir").
        def enfocado():
            v = self.ventana()
            return next((n["nombre"] for n in todos(v) if n["enfocado"] and n is not v), None) if v else None

        orden = ["Abrir " + HOST, "Abrir al iniciar sesión", "Salir"]
        # No window manager here gives the window the keyboard once the alert is gone: as a click would.
        ventanas = ventanas_visibles(d, self.agente.proceso.pid)
        self.assertEqual(len(ventanas), 1, ventanas)
        x(d, "xdotool", "windowfocus", "--sync", ventanas[0])
        self.assertTrue(esperar(lambda: enfocado() == orden[0], limite=5), enfocado())
        for siguiente in orden[1:] + orden[:1]:
            x(d, "xdotool", "key", "Tab")
            self.assertTrue(esperar(lambda: enfocado() == siguiente, limite=5), (siguiente, enfocado()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
