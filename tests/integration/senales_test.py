"""The agent as a real process meets the signals a session sends: SIGTERM, SIGINT and SIGHUP end
it through its normal quit (exit status 0, the log's last line written, the later starts' socket
removed, the port let go), headless and with a display; and a standard error that is closed or
that nobody reads does not end it.

Environment: RQ_AGENTE (the binary), RQ_GUI (1 when the build has the Qt desktop). Runs in a network namespace of its own (aislar.sh).
"""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import Agente, Hogar, esperar, puerto_responde  # noqa: E402
from escritorio import xvfb  # noqa: E402

BINARIO = os.environ["RQ_AGENTE"]
SENALES = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class Senales(unittest.TestCase):
    def setUp(self):
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), "el puerto 47823 está ocupado")
        self.hogar = Hogar()
        self.addCleanup(self.hogar.borrar)

    def en_marcha(self, **extra):
        agente = Agente(BINARIO, self.hogar.entorno(**extra))
        self.addCleanup(agente.matar)
        self.assertTrue(esperar(puerto_responde), "el servicio HTTP no empezó a escuchar")
        self.assertTrue(esperar(lambda: any("inicio de" in l for l in self.hogar.lineas_log())))
        return agente

    def terminar_con(self, agente, senal):
        agente.proceso.send_signal(senal)
        self.assertEqual(agente.terminar_y_esperar(), 0)
        self.assertTrue(self.hogar.lineas_log()[-1].endswith("  fin por " + senal.name), self.hogar.lineas_log())
        self.assertFalse(puerto_responde())

    def test_sin_pantalla_cada_senal_termina_como_salir(self):
        llamadas = os.path.join(self.hogar.run, "com.tarsen.rivivu-quibel.llamada")
        for senal in SENALES:
            with self.subTest(senal.name):
                agente = self.en_marcha()
                self.assertTrue(esperar(lambda: os.path.exists(llamadas)), "no escucha llamadas")
                self.terminar_con(agente, senal)
                self.assertFalse(os.path.exists(llamadas), "quedó el socket de llamadas")

    @unittest.skipUnless(os.environ.get("RQ_GUI") == "1", "compilado sin el escritorio Qt")
    def test_con_pantalla_tambien_y_quita_el_socket_de_llamadas(self):
        servidor, pantalla = xvfb()
        self.addCleanup(servidor.wait)
        self.addCleanup(servidor.terminate)
        llamadas = os.path.join(self.hogar.run, "com.tarsen.rivivu-quibel.llamada")
        for senal in SENALES:
            with self.subTest(senal.name):
                # The install alert is up (a modal dialog) when the signal comes.
                agente = self.en_marcha(DISPLAY=pantalla, QT_QPA_PLATFORM="xcb")
                self.assertTrue(esperar(lambda: os.path.exists(llamadas)), "no escucha llamadas")
                self.terminar_con(agente, senal)
                self.assertFalse(os.path.exists(llamadas))

    def test_un_error_estandar_cerrado_o_que_nadie_lee_no_lo_termina(self):
        leer, escribir = os.pipe()
        os.close(leer)  # nobody will ever read it: a write gets SIGPIPE / EPIPE
        for nombre, arreglo in (("cerrado", lambda: os.close(2)), ("sin lector", lambda: os.dup2(escribir, 2))):
            with self.subTest(nombre):
                proceso = subprocess.Popen([BINARIO], env=self.hogar.entorno(), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, preexec_fn=arreglo, pass_fds=[escribir])
                self.addCleanup(lambda p=proceso: p.poll() is None and p.kill())
                self.assertTrue(esperar(puerto_responde), "el servicio HTTP no empezó a escuchar")
                # The install alert went to standard error; the agent is still there.
                self.assertTrue(esperar(lambda: any("inicio de" in l for l in self.hogar.lineas_log())))
                self.assertIsNone(proceso.poll())
                if nombre == "cerrado":
                    # The number 2 went to /dev/null, not to the next file or socket opened.
                    self.assertEqual(os.readlink(f"/proc/{proceso.pid}/fd/2"), "/dev/null")
                proceso.send_signal(signal.SIGTERM)
                self.assertEqual(proceso.wait(timeout=20), 0)
                self.assertTrue(esperar(lambda: not puerto_responde()))
        os.close(escribir)


if __name__ == "__main__":
    unittest.main(verbosity=2)
