"""The instance lock and the later starts' socket live only where this user alone can write. With
the runtime folder unusable, what another user planted at the old places in the shared temporary
folder (a file, a link, a listening socket of theirs) changes nothing: the agent starts, a second
start finds it and ends, and the stranger's socket is never connected to.

Environment: RQ_AGENTE (the binary). Runs in a network namespace of its own (aislar.sh), as root:
the stranger is uid 4242 (setpriv).
"""

import os
import select
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import Agente, Hogar, esperar, puerto_responde  # noqa: E402

BINARIO = os.environ["RQ_AGENTE"]
EXTRANO = 4242
# A stranger's listener: says "listo" once it listens, and "llamada" for every connection.
ESCUCHA = """
import os, socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
s.listen()
print("listo", flush=True)
while True:
    c, _ = s.accept()
    print("llamada", flush=True)
    c.close()
"""


@unittest.skipUnless(os.geteuid() == 0, "hace falta root para ser otro usuario")
class Lugares(unittest.TestCase):
    def setUp(self):
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), "el puerto 47823 está ocupado")
        self.hogar = Hogar()
        self.addCleanup(self.hogar.borrar)
        os.chmod(self.hogar.raiz, 0o755)
        os.chmod(self.hogar.tmp, 0o1777)  # shared, as /tmp is
        self.viejo = os.path.join(self.hogar.tmp, f"com.tarsen.rivivu-quibel-{os.geteuid()}")
        self.entorno = self.hogar.entorno(XDG_RUNTIME_DIR=os.path.join(self.hogar.raiz, "no-existe"))

    def extrano_escuchando(self, ruta):
        proceso = subprocess.Popen(["setpriv", f"--reuid={EXTRANO}", f"--regid={EXTRANO}", "--clear-groups",
                                    "/usr/bin/python3", "-c", ESCUCHA, ruta],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(proceso.wait)
        self.addCleanup(proceso.kill)
        self.assertEqual(proceso.stdout.readline(), b"listo\n")
        return proceso

    def test_lo_plantado_en_la_carpeta_temporal_no_cambia_nada(self):
        plantado = {"un archivo ajeno": "archivo", "un enlace": "enlace"}
        for caso, como in plantado.items():
            with self.subTest(caso):
                candado = self.viejo + ".lock"
                if como == "archivo":
                    with open(candado, "w"):
                        pass
                    os.chown(candado, EXTRANO, EXTRANO)
                else:
                    os.symlink(os.path.join(self.hogar.raiz, "destino"), candado)
                extrano = self.extrano_escuchando(self.viejo + ".llamada")

                primera = Agente(BINARIO, self.entorno)
                self.addCleanup(primera.matar)
                self.assertTrue(esperar(puerto_responde), "\n".join(primera.error))
                segunda = Agente(BINARIO, self.entorno)
                self.assertEqual(segunda.terminar_y_esperar(), 0)
                self.assertTrue(segunda.texto_error().startswith("Rivivu Quibel ya está funcionando"))
                self.assertIsNone(primera.proceso.poll())

                # The lock is in the program's own folder; the planted things are as they were.
                propia = os.path.join(self.hogar.raiz, ".local", "state", "rivivu-quibel")
                self.assertTrue(os.path.exists(os.path.join(propia, "com.tarsen.rivivu-quibel.lock")))
                self.assertEqual(os.stat(propia).st_mode & 0o022, 0)  # nobody else may write in it
                self.assertEqual(os.lstat(candado).st_uid, EXTRANO if como == "archivo" else 0)
                self.assertFalse(os.path.exists(os.path.join(self.hogar.raiz, "destino")))
                self.assertEqual(select.select([extrano.stdout], [], [], 0)[0], [], "el extraño recibió una llamada")

                primera.matar()
                extrano.kill()
                self.assertTrue(esperar(lambda: not puerto_responde()))
                for nombre in (candado, self.viejo + ".llamada"):
                    os.unlink(nombre)


if __name__ == "__main__":
    unittest.main(verbosity=2)
