"""The development agent for Windows, rivivu-quibel-simulado.exe, under Wine: the page's
development origin gets GET /estado with its CORS headers, a refused origin gets 403, the
preflight carries the Private Network Access answer, and POST /leer hands over the simulated
meter's reading. Runs inside aislar.sh (a network namespace of its own, where the fixed port is
this test's), in a Wine prefix of the test's own, which it removes after.

    python3 simulado_wine.py WINE_SH PROGRAMA PREFIJO
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

WINE_SH = PROGRAMA = PREFIJO = None
PUERTO = 47823
DESARROLLO = "http://localhost:8765"


def pedir(metodo, ruta, cabeceras, cuerpo=None, limite=40):
    c = http.client.HTTPConnection("127.0.0.1", PUERTO, timeout=limite)
    c.request(metodo, ruta, body=cuerpo, headers=cabeceras)
    r = c.getresponse()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()


class SimuladoEnWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Wine makes its sockets in the wineserver, so the prefix's server must be one started in
        # this namespace: whatever a run before left of it goes first.
        cls.terminarWine()
        entorno = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        entorno["RQ_WINEPREFIX"] = PREFIJO
        cls.registro = open(PREFIJO + ".err", "w")
        cls.agente = subprocess.Popen([WINE_SH, PROGRAMA, "--serie", "WIN-0042"], env=entorno,
                                      stdout=subprocess.DEVNULL, stderr=cls.registro, start_new_session=True)
        # The first start in a new prefix makes it (some seconds); then the agent listens.
        hasta = time.monotonic() + 120
        while time.monotonic() < hasta and cls.agente.poll() is None:
            try:
                if pedir("GET", "/estado", {"Origin": DESARROLLO}, limite=2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.25)
        cls.tearDownClass()
        raise AssertionError("the agent under Wine never answered on 127.0.0.1:47823 (exit %r; its standard error "
                             "is in %s.err)" % (cls.agente.poll(), PREFIJO))

    @staticmethod
    def terminarWine():
        # The prefix's Wine processes (the agent among them) are this test's alone.
        subprocess.run(["wineserver", "-k"], env={**os.environ, "WINEPREFIX": PREFIJO}, check=False,
                       stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.terminarWine()
        if cls.agente.poll() is None:
            cls.agente.kill()
        cls.agente.wait()
        cls.registro.close()
        shutil.rmtree(PREFIJO, ignore_errors=True)

    def test_estado_con_cors_y_origen_rechazado(self):
        estado, cabeceras, cuerpo = pedir("GET", "/estado", {"Origin": DESARROLLO})
        self.assertEqual(estado, 200)
        self.assertEqual(cabeceras.get("access-control-allow-origin"), DESARROLLO)
        self.assertIn("Origin", cabeceras.get("vary", ""))
        respuesta = json.loads(cuerpo)
        self.assertTrue(respuesta["ok"])
        self.assertIn(respuesta["estado"], ("esperando", "leyendo", "listo", "error"))

        estado, cabeceras, cuerpo = pedir("GET", "/estado", {"Origin": "https://otra-pagina.example"})
        self.assertEqual(estado, 403)
        self.assertNotIn("access-control-allow-origin", cabeceras)
        self.assertEqual(json.loads(cuerpo)["error"], "origen")

        estado, cabeceras, _ = pedir("OPTIONS", "/leer", {
            "Origin": DESARROLLO, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Private-Network": "true"})
        self.assertEqual(estado, 204)
        self.assertEqual(cabeceras.get("access-control-allow-private-network"), "true")

    def test_el_registro_en_local_app_data(self):
        # %LOCALAPPDATA%\Rivivu Quibel\RivivuQuibel.log, as Wine lays out the user's profile.
        usuarios = os.path.join(PREFIJO, "drive_c", "users")
        rutas = [os.path.join(usuarios, u, "AppData", "Local", "Rivivu Quibel", "RivivuQuibel.log")
                 for u in os.listdir(usuarios)]
        halladas = [r for r in rutas if os.path.isfile(r)]
        self.assertEqual(len(halladas), 1, rutas)
        with open(halladas[0], encoding="utf-8") as registro:
            primera = registro.readline()
        self.assertRegex(primera, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  inicio de Rivivu Quibel ")

    def test_leer_entrega_la_lectura_simulada(self):
        estado, cabeceras, cuerpo = pedir("POST", "/leer", {"Origin": DESARROLLO, "Content-Type": "application/json"},
                                          json.dumps({"esperar": 30}))
        self.assertEqual(estado, 200, cuerpo)
        self.assertEqual(cabeceras.get("access-control-allow-origin"), DESARROLLO)
        lectura = json.loads(cuerpo)
        self.assertTrue(lectura["ok"], lectura)
        self.assertEqual(lectura["serie"], "WIN-0042")
        self.assertEqual(lectura["registros"][-2:], [3, 4])
        self.assertRegex(lectura["leido"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


if __name__ == "__main__":
    WINE_SH, PROGRAMA, PREFIJO = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
