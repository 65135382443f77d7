"""The agent without a display, as a process: it runs the reader, the HTTP service and the log,
writes its alerts to standard error, and ends as the startup sequence says.

Environment: RQ_AGENTE (the binary), RQ_VERSION (the version it reports).
"""

import os
import re
import signal
import socket
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import PUERTO, Agente, Hogar, esperar, puerto_responde, quien_escucha  # noqa: E402

BINARIO = os.environ["RQ_AGENTE"]
ARQUITECTURA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "architecture.md")
VERSION = os.environ["RQ_VERSION"]

# The running agent answers the later start that it has no display: the alert says so.
# A later start without a display sees nothing of the running agent: only what is true from there.
YA_FUNCIONA = ("Rivivu Quibel ya está funcionando\n"
               "Ya funciona para tu usuario en esta computadora, y la página ya puede leer el medidor.")
# Outside the install location a Linux user is asked to install the package, not to drag an app.
MOVER = ("Instalá Rivivu Quibel\n"
         "Para que funcione bien y se abra sola cada vez que entrás a tu sesión, instalá el paquete "
         "rivivu-quibel y abrila desde el menú de aplicaciones.")
LINEA_INICIO = "  inicio de Rivivu Quibel " + VERSION


class SinPantalla(unittest.TestCase):
    def setUp(self):
        # The port is the machine's: wait a little for another user of it to let go.
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), "el puerto 47823 está ocupado")
        self.hogar = Hogar()
        self.agentes = []

    def tearDown(self):
        for agente in self.agentes:
            agente.matar()
        self.hogar.borrar()

    def arrancar(self, *argumentos, **extra):
        agente = Agente(BINARIO, self.hogar.entorno(**extra), argumentos)
        self.agentes.append(agente)
        return agente

    def primero_en_marcha(self, **extra):
        agente = self.arrancar(**extra)
        self.assertTrue(esperar(lambda: MOVER in "\n".join(agente.error)),
                        "\n".join(agente.error) + "\nescuchando en 47823:\n" + quien_escucha())
        self.assertTrue(esperar(puerto_responde), "el servicio HTTP no empezó a escuchar")
        self.assertTrue(esperar(lambda: any(l.endswith(LINEA_INICIO) for l in self.hogar.lineas_log())))
        return agente

    def test_desde_el_arbol_de_compilacion_avisa_que_hay_que_instalarla_y_sigue(self):
        agente = self.primero_en_marcha()
        self.assertEqual(agente.texto_error(), MOVER)
        self.assertNotIn("Aplicaciones", agente.texto_error())
        # The move alert only: outside the install location the login file is not written.
        self.assertFalse(os.path.exists(self.hogar.autostart))
        self.assertIsNone(agente.proceso.poll())
        with socket.create_connection(("127.0.0.1", PUERTO)) as s:
            s.sendall(b"GET /estado HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://x.invalid\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 "))
        self.assertEqual(len([l for l in self.hogar.lineas_log() if "inicio de" in l]), 1)

    def test_una_pantalla_que_no_se_puede_abrir_es_como_no_tener_pantalla(self):
        agente = self.primero_en_marcha(DISPLAY=":987")  # no server there
        self.assertIsNone(agente.proceso.poll())

    def test_la_segunda_instancia_avisa_y_sale_con_cero_sin_tocar_a_la_primera(self):
        primera = self.primero_en_marcha()
        lineas_antes = self.hogar.lineas_log()

        segunda = self.arrancar()
        self.assertEqual(segunda.terminar_y_esperar(), 0)
        self.assertEqual(segunda.texto_error(), YA_FUNCIONA)
        # No start line, no HTTP service of its own; the first runs on, untouched.
        self.assertEqual(self.hogar.lineas_log(), lineas_antes)
        self.assertIsNone(primera.proceso.poll())
        self.assertTrue(puerto_responde())

        # Once the first is gone, however it went, the next start is the only instance.
        primera.proceso.send_signal(signal.SIGKILL)
        primera.proceso.wait()
        self.assertTrue(esperar(lambda: not puerto_responde()))
        tercera = self.arrancar()
        self.assertTrue(esperar(puerto_responde))
        self.assertIsNone(tercera.proceso.poll())

    def test_una_carpeta_de_ejecucion_inservible_no_apaga_el_control_de_instancia(self):
        # Set, but unable to take the lock file, root included: the instances meet in the
        # program's own folder in the state folder.
        un_archivo = os.path.join(self.hogar.raiz, "un-archivo")
        open(un_archivo, "w").close()
        for ejecucion in (os.path.join(self.hogar.raiz, "no-existe"), un_archivo, "/proc/self"):
            with self.subTest(XDG_RUNTIME_DIR=ejecucion):
                primera = self.primero_en_marcha(XDG_RUNTIME_DIR=ejecucion)
                segunda = self.arrancar(XDG_RUNTIME_DIR=ejecucion)
                self.assertEqual(segunda.terminar_y_esperar(), 0)
                self.assertEqual(segunda.texto_error(), YA_FUNCIONA)
                self.assertIsNone(primera.proceso.poll())
                primera.matar()
                self.assertTrue(esperar(lambda: not puerto_responde()))

    def test_sin_ningun_lugar_para_el_candado_avisa_y_no_arranca_un_servicio(self):
        un_archivo = os.path.join(self.hogar.raiz, "un-archivo")
        open(un_archivo, "w").close()
        agente = self.arrancar(XDG_RUNTIME_DIR=os.path.join(self.hogar.raiz, "no-existe"), XDG_STATE_HOME=un_archivo)
        self.assertEqual(agente.terminar_y_esperar(), 1)
        # The system's reasons are for the log, which here has no place either.
        self.assertEqual(agente.texto_error(), "Rivivu Quibel no pudo iniciar\nNo pudo comprobar si ya está abierta. "
                                               "Cerrá la sesión, volvé a entrar y abrila de nuevo.")
        # Nothing was started: no HTTP service, no start line.
        self.assertFalse(puerto_responde())
        self.assertEqual(self.hogar.lineas_log(), [])

    def test_las_opciones_imprimen_y_terminan_sin_arrancar_nada(self):
        # A wrong argument: error and usage on standard error, status 2, and nothing started.
        mal = self.arrancar("--no-existe")
        self.assertEqual(mal.terminar_y_esperar(), 2)
        error = mal.texto_error()
        self.assertTrue(error.startswith("rivivu-quibel: opción desconocida «--no-existe»\n\nUso: rivivu-quibel "), error)
        self.assertEqual(mal.lineas, [])
        self.assertFalse(os.path.exists(self.hogar.log))
        self.assertEqual(os.listdir(self.hogar.run), [])  # no instance lock taken
        self.assertFalse(puerto_responde())

        # --version and --help answer even while an instance runs: they never look for it.
        self.primero_en_marcha()
        for opcion, empieza in (("--version", "Rivivu Quibel " + VERSION), ("--help", "Uso: rivivu-quibel ")):
            agente = self.arrancar(opcion)
            self.assertEqual(agente.terminar_y_esperar(), 0, opcion)
            agente.texto_error()  # both streams read to their end
            salida = agente.esperar_linea(lambda l: True, limite=5)
            self.assertEqual(salida if opcion == "--version" else salida[:len(empieza)], empieza)
            self.assertEqual(agente.error, [], opcion)
        self.assertEqual(len([l for l in self.hogar.lineas_log() if "inicio de" in l]), 1)

    def test_sus_hilos_son_los_que_nombra_la_arquitectura(self):
        # docs/architecture.md lists every thread with its name: the document must stay true.
        with open(ARQUITECTURA, encoding="utf-8") as f:
            filas = re.findall(r"^\| `([^`]+)`[^|]*\|.*\| ([^|]+) \|$", f.read(), re.M)
        nombrados = {nombre: cuando.strip() for nombre, cuando in filas}
        self.assertIn("vigia-medidor", nombrados)
        agente = self.primero_en_marcha()
        # One status request, so that what starts on first use (a timer, a connection) has started.
        pedido = urllib.request.Request(f"http://127.0.0.1:{PUERTO}/estado",
                                        headers={"Origin": "http://localhost:8765"})
        with urllib.request.urlopen(pedido, timeout=5) as respuesta:
            self.assertEqual(respuesta.status, 200)
        tareas = f"/proc/{agente.proceso.pid}/task"

        def todos():
            nombres = []
            for tarea in os.listdir(tareas):
                try:
                    with open(os.path.join(tareas, tarea, "comm"), encoding="utf-8") as f:
                        nombres.append(f.read().strip())
                except FileNotFoundError:
                    pass
            return nombres

        def hilos():
            return set(todos())

        siempre = {n for n, cuando in nombrados.items() if cuando in ("always", "once something was scheduled")}
        self.assertTrue(esperar(lambda: siempre <= hilos(), limite=10),
                        f"faltan hilos: {sorted(siempre - hilos())}")
        self.assertEqual(hilos() - set(nombrados), set(), "hilos que docs/architecture.md no nombra")
        # Headless, the loop of the small watchers is the main thread: six threads of the agent's
        # own, and libusb's, which is not ours.
        propios = [n for n in todos() if n != "libusb_event"]
        self.assertLessEqual(len(propios), 6, propios)
        self.assertNotIn("vigias", propios)


if __name__ == "__main__":
    unittest.main(verbosity=2)
