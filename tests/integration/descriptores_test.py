"""The agent under a load of waiting pages with few descriptors, on an emulated meter plugged in
during the load: the reading is taken, and once the load ends GET /estado shows the meter.

Two rows. The listener's cap on open connections follows the descriptor limit, so the pages never
take the descriptors the meter needs: with the desktop's usual limit (1024) and 1010 waiting
pages, and with the lowest limit the agent starts with (64) and 150 pages, the meter is seen and
read during the load, and a waiting page gets the reading.

Run inside tests/e2e/aislar.sh. Environment: RQ_AGENTE, RQ_EMULADO (rq-medidor-emulado).
"""

import json
import os
import resource
import selectors
import signal
import socket
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import PUERTO, Agente, Hogar, esperar, puerto_responde, quien_escucha  # noqa: E402

AGENTE = os.environ["RQ_AGENTE"]
EMULADO = os.environ["RQ_EMULADO"]
ORIGEN = "http://localhost:8765"
CUERPO = b'{"esperar": 60}'
PEDIDO = (b"POST /leer HTTP/1.1\r\nHost: 127.0.0.1:47823\r\nOrigin: " + ORIGEN.encode() +
          b"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(CUERPO)).encode() + b"\r\n\r\n" + CUERPO)


def estado():
    pedido = urllib.request.Request(f"http://127.0.0.1:{PUERTO}/estado", headers={"Origin": ORIGEN})
    try:
        with urllib.request.urlopen(pedido, timeout=5) as r:
            return json.load(r)
    except OSError:
        return None


class Paginas:
    """`n` pages, each with a POST /leer that waits; what each got back."""

    def __init__(self, n):
        self.selector = selectors.DefaultSelector()
        self.respuestas = {}
        self.todas = []
        for _ in range(n):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", PUERTO))
            self.todas.append(s)
            self.selector.register(s, selectors.EVENT_WRITE)

    def atender(self, segundos):
        """Sends each page's request once it is connected, and gathers what comes back."""
        fin = time.monotonic() + segundos
        while time.monotonic() < fin:
            for clave, eventos in self.selector.select(timeout=0.1):
                s = clave.fileobj
                if eventos & selectors.EVENT_WRITE:
                    try:
                        s.send(PEDIDO)
                    except OSError:
                        self.selector.unregister(s)
                        continue
                    self.selector.modify(s, selectors.EVENT_READ)
                else:
                    try:
                        datos = s.recv(65536)
                    except OSError:
                        datos = b""
                    self.respuestas[s] = self.respuestas.get(s, b"") + datos
                    if not datos:
                        self.selector.unregister(s)

    def con_lectura(self):
        return sum(b'"serie"' in r for r in self.respuestas.values())

    def cerrar(self):
        for s in self.todas:
            s.close()
        self.todas = []
        self.selector.close()


class Descriptores(unittest.TestCase):
    def setUp(self):
        # The pages are this process's descriptors.
        blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(blando, min(duro, 4096)), duro))

    def test_bajo_carga_el_medidor_se_ve(self):
        # (agent's soft and hard limit, waiting pages)
        for limite, paginas in ((1024, 1010), (64, 150)):
            with self.subTest(limite=limite, paginas=paginas):
                self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), quien_escucha())
                hogar = Hogar("rq-descriptores-")
                self.addCleanup(hogar.borrar)
                lanzador = Agente(EMULADO, hogar.entorno(), ("--desenchufado", "--", AGENTE),
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limite, limite)))
                self.addCleanup(lanzador.matar)
                self.assertTrue(esperar(puerto_responde), "no empezó a escuchar:\n" + lanzador.texto_error())

                carga = Paginas(paginas)
                self.addCleanup(carga.cerrar)
                carga.atender(3)
                lanzador.proceso.send_signal(signal.SIGUSR1)  # the meter plugged in under the load
                carga.atender(20)
                tomadas = carga.con_lectura()
                print(f"límite {limite}, {paginas} páginas: {tomadas} recibieron la lectura durante la carga")
                self.assertGreater(tomadas, 0, "ninguna página recibió la lectura:\n" + "\n".join(hogar.lineas_log()))
                carga.cerrar()

                visto = []
                def con_medidor():
                    visto.append(estado())
                    return visto[-1] is not None and visto[-1]["conectado"]
                self.assertTrue(esperar(con_medidor, limite=30, paso=0.2),
                                f"tras la carga /estado no muestra el medidor: {visto[-1] if visto else None}\n"
                                + "\n".join(hogar.lineas_log()) + "\n" + lanzador.texto_error())
                lanzador.matar()
                self.doCleanups()


if __name__ == "__main__":
    unittest.main(verbosity=2)
