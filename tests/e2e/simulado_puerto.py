"""The development agent at its start: it serves the origins given with --origen (and only exact
ones), and refuses to start beside another agent, or any other program, on its port, naming the
agent by its version. Runs inside aislar.sh (a network namespace of its own).

    python3 simulado_puerto.py PROGRAMA
"""
import http.client
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAMA = None
PUERTO = 47823


def estado(origen):
    c = http.client.HTTPConnection("127.0.0.1", PUERTO, timeout=5)
    c.request("GET", "/estado", headers={"Origin": origen})
    r = c.getresponse()
    return r.status, r.getheader("Access-Control-Allow-Origin")


def esperar(condicion, limite=15.0):
    hasta = time.monotonic() + limite
    while time.monotonic() < hasta:
        try:
            if condicion():
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


class Simulado:
    def __init__(self, *args):
        self.hogar = tempfile.TemporaryDirectory()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME")}
        env["HOME"] = self.hogar.name
        env["XDG_RUNTIME_DIR"] = os.path.join(self.hogar.name, "run")
        env["XDG_CONFIG_DIRS"] = os.path.join(self.hogar.name, "etc-xdg")
        os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
        self.p = subprocess.Popen([PROGRAMA, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, start_new_session=True)

    def fin(self, limite=10):
        salida, error = self.p.communicate(timeout=limite)
        return self.p.returncode, error

    def matar(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.communicate()
        self.hogar.cleanup()


class AgenteFalso(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        cuerpo = b'{"ok":true,"version":"9.9.9","estado":"esperando"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(cuerpo)))
        self.end_headers()
        self.wfile.write(cuerpo)

    def log_message(self, *args):
        pass


class PuertoYOrigenes(unittest.TestCase):
    def test_otro_agente_en_el_puerto(self):
        servidor = http.server.HTTPServer(("127.0.0.1", PUERTO), AgenteFalso)
        threading.Thread(target=servidor.serve_forever, daemon=True).start()
        try:
            s = Simulado()
            self.addCleanup(s.matar)
            codigo, error = s.fin()
            self.assertEqual(codigo, 1, error)
            self.assertIn("otro agente Rivivu Quibel (versión 9.9.9) ya atiende en 127.0.0.1:47823", error)
        finally:
            servidor.shutdown()
            servidor.server_close()

    def test_otro_programa_en_el_puerto(self):
        # Accepts and says nothing: the check gives up after its short wait.
        oyente = socket.socket()
        oyente.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        oyente.bind(("127.0.0.1", PUERTO))
        oyente.listen()
        self.addCleanup(oyente.close)
        s = Simulado()
        self.addCleanup(s.matar)
        codigo, error = s.fin()
        self.assertEqual(codigo, 1, error)
        self.assertIn("otro programa ya atiende en 127.0.0.1:47823", error)

    def test_origenes_propios_y_un_segundo_agente(self):
        s = Simulado("--origen", "http://localhost:3000", "--origen", "https://mi-pagina.test")
        self.addCleanup(s.matar)
        self.assertTrue(esperar(lambda: estado("http://localhost:3000")[0] == 200), s.p.stderr)
        for origen in ("http://localhost:3000", "https://mi-pagina.test", "http://localhost:8765"):
            self.assertEqual(estado(origen), (200, origen))
        for origen in ("http://localhost:3001", "http://localhost:3000/", "https://mi-pagina.test:443"):
            self.assertEqual(estado(origen), (403, None))
        otro = Simulado()
        self.addCleanup(otro.matar)
        codigo, error = otro.fin()
        self.assertEqual(codigo, 1, error)
        self.assertRegex(error, r"otro agente Rivivu Quibel \(versión [^)]+\) ya atiende en 127\.0\.0\.1:47823")

    def test_origen_que_no_es_exacto(self):
        s = Simulado("--origen", "http://localhost:3000/")
        self.addCleanup(s.matar)
        codigo, error = s.fin()
        self.assertEqual(codigo, 2, error)
        self.assertIn("--origen http://localhost:3000/: no es un origen exacto", error)


if __name__ == "__main__":
    PROGRAMA = sys.argv.pop(1)
    unittest.main(verbosity=2)
