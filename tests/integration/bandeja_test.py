"""The real tray: Xvfb with trayer as the tray host (XEmbed), the agent started with a fresh home
folder, its icon found and photographed, its menu opened with a click and read, and the agent
quit through "Salir". Without a tray host: the window that stands in for the menu, with and
without a reading, closed (it hides), brought back by a second start, handing over
to a tray host that appears and back when it goes, and "Salir" from it.

The agent's own reports (the test build of its tray module: one tab-separated line per thing it
shows) are the signal the test trusts; the screenshots, kept in RQ_CAPTURAS, are for people.

Environment: RQ_AGENTE, RQ_SIMULADO (the agent over a simulated meter), RQ_VERSION, RQ_HOST (the
page's host), RQ_CAPTURAS (a folder).
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import Agente, Hogar, esperar, puerto_responde  # noqa: E402
from escritorio import (CAPTURAS, LINEAS_AL_EMPEZAR, Pantalla, campos, contraste, informe,  # noqa: E402
                        parar, pedir_cierre, sin_posiciones, ventanas_visibles, x)

BINARIO = os.environ["RQ_AGENTE"]
SIMULADO = os.environ["RQ_SIMULADO"]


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
        self.agente = Agente(BINARIO, self.hogar.entorno(DISPLAY=d, LANG="C.UTF-8",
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
        captura = self.pantalla.captura("menu.png", (max(0, mx - 10), 0, mancho + 20 + 40, my + malto + 10))
        # The state line is read, not chosen: inactive, yet as readable as text must be (4.5:1),
        # measured on the screenshot (its centre, relative to the cropped shot).
        estado = lineas[1]
        cx, cy = int(estado[6]) - max(0, mx - 10), int(estado[7])
        proporcion = contraste(captura, (max(0, cx - 60), cy - 6, 120, 12))
        print(f"contraste de la línea de estado del menú: {proporcion:.1f}:1", file=sys.stderr)
        self.assertGreaterEqual(proporcion, 4.5)

        # The login toggle, clicked for real: the autostart entry appears and the mark follows it.
        self.assertFalse(os.path.exists(self.hogar.autostart))
        inicio = lineas[4]
        x(d, "xdotool", "mousemove", inicio[6], inicio[7], "click", "1")
        self.agente.esperar_linea(lambda l: l == "rq-informe\telegido\tAbrir al iniciar sesión")
        self.assertTrue(esperar(lambda: os.path.exists(self.hogar.autostart), limite=10))
        with open(self.hogar.autostart, encoding="utf-8") as f:
            self.assertIn("Exec=\"" + os.path.realpath(BINARIO) + "\" --al-iniciar-sesion\n", f.read())
        x(d, "xdotool", "mousemove", str(izquierda + ancho // 2), str(arriba + alto // 2), "click", "1")
        self.agente.esperar_linea(informe("menu-abierto"))
        lineas = [campos(self.agente.esperar_linea(informe("linea"))) for _ in range(7)]
        self.assertEqual(lineas[4][2:6], ["Abrir al iniciar sesión", "activa", "tecla=", "marcada"])

        # "Salir" ends the process, with status 0.
        salir = lineas[6]
        # The icon's window carries the menu entry's name as its X11 class.
        self.assertIn('WM_CLASS(STRING) = "rivivu-quibel", "com.tarsen.rivivu-quibel"',
                      x(d, "xprop", "-id", self.pantalla.icono_id(), "WM_CLASS") or "")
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
        agente = Agente(binario, self.hogar.entorno(DISPLAY=self.pantalla.display))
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

    def test_la_ventana_lleva_el_menu_se_oculta_vuelve_al_frente_y_sale(self):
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

        # The window belongs to the menu entry (its X11 class), keeps its size (a fixed-size dialog,
        # which tiling compositors float), and closing it hides it: the agent and its service keep
        # running.
        ventana = ventanas_visibles(d, agente.proceso.pid)[0]
        propiedades = x(d, "xprop", "-id", ventana, "WM_CLASS", "_NET_WM_WINDOW_TYPE", "WM_NORMAL_HINTS",
                        "_MOTIF_WM_HINTS") or ""
        self.assertIn('WM_CLASS(STRING) = "rivivu-quibel", "com.tarsen.rivivu-quibel"', propiedades)
        self.assertIn("_NET_WM_WINDOW_TYPE_DIALOG", propiedades)
        minimo = re.search(r"minimum size: (\d+) by (\d+)", propiedades)
        maximo = re.search(r"maximum size: (\d+) by (\d+)", propiedades)
        self.assertTrue(minimo and maximo and minimo.groups() == maximo.groups(), propiedades)
        # Window managers are asked for no minimise and no maximise, as function or as button.
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (0x\w+), (0x\w+), (0x\w+)", propiedades)
        self.assertTrue(motif, propiedades)
        marcas, funciones, adornos = (int(v, 16) for v in motif.groups())
        self.assertTrue(marcas & 1 and not funciones & (8 | 16), propiedades)
        self.assertTrue(marcas & 2 and not adornos & (32 | 64), propiedades)
        pedir_cierre(d, ventana)
        agente.esperar_linea(informe("ventana-oculta"))
        self.assertTrue(esperar(lambda: ventanas_visibles(d, agente.proceso.pid) == [], limite=5))
        self.assertIsNone(agente.proceso.poll())
        self.assertTrue(puerto_responde())

        # Opened again from the applications menu: the second start says so, brings the window
        # forward and ends with 0.
        segunda = self.arrancar(BINARIO)
        agente.esperar_linea(informe("ventana-al-frente"))
        # The window shows again, and the running agent answers what the user now has (in either
        # order); the later start's alert says it.
        vistos = {}
        while len(vistos) < 2:
            linea = agente.esperar_linea(lambda l: informe("respuesta")(l) or informe("ventana-abierta")(l))
            vistos[campos(linea)[0]] = campos(linea)
        self.assertEqual(vistos["respuesta"], ["respuesta", "ventana-al-frente"])
        segunda.esperar_linea(lambda l: l == "rq-informe\talerta\tRivivu Quibel ya está funcionando\t"
                              "Su ventana ya está abierta, adelante de las demás. No hace falta abrirla de nuevo.")
        self.assertTrue(esperar(lambda: ventanas_visibles(d, segunda.proceso.pid), limite=10))
        x(d, "xdotool", "windowfocus", "--sync", ventanas_visibles(d, segunda.proceso.pid)[0], "key", "Return")
        self.assertEqual(segunda.terminar_y_esperar(limite=10), 0)

        # A tray host appears: the icon takes over and the window goes; it goes away: the window is back.
        self.pantalla.arrancar_bandeja()
        self.assertEqual(campos(agente.esperar_linea(informe("bandeja"), limite=10)), ["bandeja", "disponible"])
        agente.esperar_linea(informe("ventana-cerrada"))
        self.assertTrue(esperar(lambda: self.pantalla.icono() is not None, limite=10), "el ícono no está en la bandeja")
        self.assertEqual(ventanas_visibles(d, agente.proceso.pid), [])
        # Meanwhile the user types in another window: the window that comes back leaves the focus there.
        otra = subprocess.Popen(["xev", "-name", "otra-ventana"], env=dict(os.environ, DISPLAY=d),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(esperar(lambda: x(d, "xdotool", "search", "--onlyvisible", "--name", "^otra-ventana$"),
                                    limite=10))
            foco = x(d, "xdotool", "search", "--onlyvisible", "--name", "^otra-ventana$").split()[0]
            x(d, "xdotool", "windowfocus", "--sync", foco)
            self.pantalla.cerrar_bandeja()
            self.assertEqual(campos(agente.esperar_linea(informe("bandeja"), limite=10)), ["bandeja", "no-disponible"])
            _, lineas = self.ventana_con_sus_lineas(agente)
            time.sleep(0.5)
            self.assertEqual(int(x(d, "xdotool", "getwindowfocus")), int(foco))
        finally:
            parar([otra])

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

        # Ctrl+Q, not shown anywhere on Linux, works in the window.
        d = self.pantalla.display
        ventana = ventanas_visibles(d, agente.proceso.pid)[0]
        x(d, "xdotool", "windowfocus", "--sync", ventana, "key", "ctrl+q")
        agente.esperar_linea(lambda l: l == "rq-informe\tterminar\t0")
        self.assertEqual(agente.terminar_y_esperar(limite=10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
