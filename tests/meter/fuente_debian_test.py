"""scripts/fuente-debian.sh, the setup step that brings hidapi's source for the Windows and macOS
builds, with apt-get stood in for by a script that hands over a tarball of the test's own: the
checksum decides what is unpacked, a checked folder is not fetched again, and apt runs with
source lists and state folders of the script's own."""

import hashlib
import io
import os
import subprocess
import tarfile
import tempfile
import unittest

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUION = os.path.join(RAIZ, "scripts", "fuente-debian.sh")

# Records each call, and for "source" writes the tarball named by $TARBALL_PRUEBA into the folder
# it runs in, as apt-get source --download-only does.
APT_GET = """#!/bin/sh
echo "$*" >> "$LLAMADAS"
for a in "$@"; do
  case "$a" in source) cp "$TARBALL_PRUEBA" "./prueba_1.0.orig.tar.gz" ;; esac
done
"""


def tarball(carpetas):
    datos = io.BytesIO()
    with tarfile.open(fileobj=datos, mode="w:gz") as t:
        for carpeta in carpetas:
            contenido = f"fuente de {carpeta}\n".encode()
            info = tarfile.TarInfo(f"{carpeta}/hid.c")
            info.size = len(contenido)
            t.addfile(info, io.BytesIO(contenido))
    return datos.getvalue()


class FuenteDebian(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        raiz = self.tmp.name
        os.makedirs(os.path.join(raiz, "bin"))
        with open(os.path.join(raiz, "bin", "apt-get"), "w") as f:
            f.write(APT_GET)
        os.chmod(os.path.join(raiz, "bin", "apt-get"), 0o755)
        self.destino = os.path.join(raiz, "fuentes")
        self.llamadas = os.path.join(raiz, "llamadas")

    def correr(self, contenido, suma=None, nombre="prueba"):
        tar = os.path.join(self.tmp.name, "dado.tar.gz")
        with open(tar, "wb") as f:
            f.write(contenido)
        lista = os.path.join(self.tmp.name, "lista.txt")
        with open(lista, "w") as f:
            f.write(f"# nombre versión suma\nprueba  1.0-1  {suma or hashlib.sha256(contenido).hexdigest()}\n")
        env = dict(os.environ, PATH=os.path.join(self.tmp.name, "bin") + os.pathsep + os.environ["PATH"],
                   RQ_FUENTES_LISTA=lista, TARBALL_PRUEBA=tar, LLAMADAS=self.llamadas)
        return subprocess.run(["bash", GUION, nombre, self.destino], env=env, capture_output=True, text=True,
                              timeout=60)

    def llamadas_apt(self):
        try:
            with open(self.llamadas) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_la_suma_decide(self):
        casos = [
            ("la suma coincide: se desempaca", tarball(["prueba-arriba"]), None, 0, "hid.c"),
            ("otra suma: nada se desempaca", tarball(["prueba-arriba"]), "0" * 64, 1, None),
            ("dos carpetas arriba", tarball(["a", "b"]), None, 1, None),
        ]
        for caso, contenido, suma, codigo, archivo in casos:
            with self.subTest(caso=caso):
                self.setUp()
                r = self.correr(contenido, suma)
                self.assertEqual(r.returncode, codigo, r.stderr)
                carpeta = os.path.join(self.destino, "prueba-1.0")
                if archivo:
                    self.assertEqual(r.stdout.strip(), carpeta)
                    self.assertTrue(os.path.isfile(os.path.join(carpeta, archivo)))
                else:
                    self.assertFalse(os.path.exists(carpeta), os.listdir(self.destino))
                if suma:
                    self.assertIn("se esperaba " + suma, r.stderr)

    def test_lo_ya_verificado_no_se_baja_otra_vez(self):
        contenido = tarball(["prueba-1.0"])
        self.assertEqual(self.correr(contenido).returncode, 0)
        antes = len(self.llamadas_apt())
        self.assertEqual(self.correr(contenido).returncode, 0)
        self.assertEqual(len(self.llamadas_apt()), antes)

    def test_apt_con_listas_y_estado_propios(self):
        self.assertEqual(self.correr(tarball(["x"])).returncode, 0)
        llamadas = self.llamadas_apt()
        self.assertEqual([l.split()[-1] for l in llamadas if "update" in l.split()], ["update"])
        fuente = next(l for l in llamadas if " source " in f" {l} ")
        self.assertIn("--download-only prueba=1.0-1", fuente)
        apt = os.path.join(self.destino, ".apt")
        for opcion in (f"Dir::Etc::SourceList={apt}/fuentes.list", f"Dir::Etc::SourceParts={apt}/fuentes.d",
                       f"Dir::State::Lists={apt}/listas", f"Dir::Cache={apt}/cache"):
            self.assertIn(opcion, fuente)
        # The machine's entries, as source entries only.
        for nombre in os.listdir(os.path.join(apt, "fuentes.d")):
            with open(os.path.join(apt, "fuentes.d", nombre)) as f:
                tipos = [l for l in f if l.startswith("Types:")]
            self.assertTrue(tipos and all(t.strip() == "Types: deb-src" for t in tipos), tipos)

    def test_un_nombre_que_no_esta_en_la_lista(self):
        r = self.correr(tarball(["x"]), nombre="otra")
        self.assertEqual(r.returncode, 2)
        self.assertIn("no está en", r.stderr)
        self.assertEqual(self.llamadas_apt(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
