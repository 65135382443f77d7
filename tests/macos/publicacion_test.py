#!/usr/bin/env python3
"""The macOS release steps, checked where no Mac is at hand.

- The workflow for a macOS runner passes yamllint with the repository's settings and has the
  steps a release depends on (configure, build, unit tests, the bundle signed and checked).
- scripts/macos/publicar.sh, run over a stand-in bundle with stand-in Apple tools that record
  their calls: every nested item is signed before whatever contains it, the bundle last and only
  it with the entitlements, never with --deep; it refuses to sign or notarise without its
  settings; notarisation submits, waits and staples.
- The entitlements file, read by plistlib: the empty set the hardened runtime needs here.
"""
import os
import plistlib
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import yaml

RAIZ = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FLUJO = os.path.join(RAIZ, ".github", "workflows", "macos.yml")
GUION = os.path.join(RAIZ, "scripts", "macos", "publicar.sh")
DERECHOS = os.path.join(RAIZ, "packaging", "macos", "entitlements.plist")

# A stand-in for each Apple tool: appends its name and arguments, one call a line, to $REGISTRO.
HERRAMIENTA = """#!/bin/sh
printf '%s' "$(basename "$0")" >> "$REGISTRO"
for a in "$@"; do printf '\\t%s' "$a" >> "$REGISTRO"; done
printf '\\n' >> "$REGISTRO"
case "$(basename "$0")" in
  otool) echo "$2:"; echo "	@rpath/QtCore.framework/Versions/A/QtCore" ;;
  ditto) : > "$5" ;;
esac
"""


class Flujo(unittest.TestCase):
    def test_yamllint_con_la_configuracion_del_repositorio(self):
        r = subprocess.run(["yamllint", "-s", "-c", os.path.join(RAIZ, ".yamllint"), FLUJO],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_pasos_de_un_paquete_verificable(self):
        with open(FLUJO, encoding="utf-8") as f:
            flujo = yaml.safe_load(f)
        self.assertIn("on", flujo)
        self.assertIn("pull_request", flujo["on"])
        trabajos = flujo["jobs"]
        mac = [n for n, t in trabajos.items() if t["runs-on"].startswith("macos-")]
        self.assertEqual(len(mac), 1, list(trabajos))
        trabajo = trabajos[mac[0]]
        # hidapi's source comes from a job with apt (Debian's source package), before the Mac's.
        fuente = trabajos[trabajo["needs"]]
        self.assertIn("scripts/fuente-debian.sh hidapi", "\n".join(p.get("run", "") for p in fuente["steps"]))
        self.assertIn("timeout-minutes", trabajo)
        ordenes = "\n".join(p.get("run", "") for p in trabajo["steps"])
        usos = [p["uses"] for p in trabajo["steps"] if "uses" in p]
        self.assertTrue(any(u.startswith("actions/checkout@") for u in usos), usos)
        # In this order: configure, build, unit tests, bundle, its checks.
        esperado = ["cmake --preset macos-pruebas", "cmake --build --preset macos-pruebas",
                    "ctest --preset macos-pruebas", "publicar.sh desplegar", "publicar.sh firmar",
                    "plutil -lint", "codesign --verify"]
        posiciones = [ordenes.find(e) for e in esperado]
        self.assertNotIn(-1, posiciones, dict(zip(esperado, posiciones)))
        self.assertEqual(posiciones, sorted(posiciones))
        # The presets the workflow names exist.
        import json
        with open(os.path.join(RAIZ, "CMakePresets.json"), encoding="utf-8") as f:
            presets = json.load(f)
        for clase in ("configurePresets", "buildPresets", "testPresets"):
            self.assertIn("macos-pruebas", [p["name"] for p in presets[clase]], clase)

    def test_los_archivos_que_nombra_existen(self):
        # Its comments and steps name files of the repository (this test among them): each must
        # be there, or a reader is sent to nothing.
        import re
        with open(FLUJO, encoding="utf-8") as f:
            texto = f.read()
        nombrados = set(re.findall(r"(?<![\w./-])((?:tests|scripts|packaging|tools)/[\w./-]*\w)", texto))
        self.assertIn("tests/macos/publicacion_test.py", nombrados)
        for ruta in sorted(nombrados):
            self.assertTrue(os.path.exists(os.path.join(RAIZ, ruta)), ruta)


class Publicar(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rq-publicar-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for nombre in ("codesign", "xcrun", "ditto", "plutil", "spctl", "otool", "macdeployqt"):
            ruta = os.path.join(self.bin, nombre)
            with open(ruta, "w") as f:
                f.write(HERRAMIENTA)
            os.chmod(ruta, 0o755)
        # plutil -extract is answered for real (the stand-in records only), so that the script
        # learns the main executable's name from the bundle's own Info.plist.
        os.remove(os.path.join(self.bin, "plutil"))
        self.registro = os.path.join(self.dir, "registro")
        self.app = os.path.join(self.dir, "Rivivu Quibel.app")
        c = os.path.join(self.app, "Contents")
        for d in ("MacOS", "Frameworks/QtCore.framework/Versions/A", "Frameworks/QtGui.framework",
                  "PlugIns/platforms", "PlugIns/imageformats"):
            os.makedirs(os.path.join(c, d))
        for archivo in ("MacOS/Rivivu Quibel", "Frameworks/QtCore.framework/Versions/A/QtCore",
                        "Frameworks/libusb-1.0.0.dylib", "PlugIns/platforms/libqcocoa.dylib",
                        "PlugIns/imageformats/libqsvg.dylib"):
            ruta = os.path.join(c, archivo)
            open(ruta, "w").close()
            os.chmod(ruta, 0o755)
        with open(os.path.join(c, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleExecutable": "Rivivu Quibel"}, f)

    def correr(self, paso, **entorno):
        env = {"PATH": self.bin + os.pathsep + "/usr/bin:/bin", "REGISTRO": self.registro,
               "HOME": self.dir}
        env.update(entorno)
        return subprocess.run(["bash", GUION, paso, self.app], env=env, capture_output=True, text=True)

    def llamadas(self):
        if not os.path.exists(self.registro):
            return []
        with open(self.registro, encoding="utf-8") as f:
            return [l.rstrip("\n").split("\t") for l in f]

    def test_firma_de_adentro_hacia_afuera_sin_deep(self):
        r = self.correr("firmar", RQ_IDENTIDAD="Developer ID Application: Prueba (ABCDE12345)")
        self.assertEqual(r.returncode, 0, r.stderr)
        firmas = [l for l in self.llamadas() if l[0] == "codesign"]
        firmados = [l[-1] for l in firmas]
        for l in firmas:
            self.assertNotIn("--deep", l)
            self.assertIn("--options", l)
            self.assertEqual(l[l.index("--options") + 1], "runtime")
            self.assertIn("--timestamp", l)
            self.assertEqual(l[l.index("--sign") + 1], "Developer ID Application: Prueba (ABCDE12345)")
        c = os.path.join(self.app, "Contents")
        anidados = {os.path.join(c, p) for p in (
            "Frameworks/QtCore.framework", "Frameworks/QtGui.framework", "Frameworks/libusb-1.0.0.dylib",
            "PlugIns/platforms/libqcocoa.dylib", "PlugIns/imageformats/libqsvg.dylib")}
        self.assertEqual(set(firmados[:-1]), anidados)
        self.assertEqual(firmados[-1], self.app)
        # A framework's own binary is sealed by the framework's signature, not signed loose.
        self.assertNotIn(os.path.join(c, "Frameworks/QtCore.framework/Versions/A/QtCore"), firmados)
        self.assertEqual([l for l in firmas if "--entitlements" in l], [firmas[-1]])
        self.assertEqual(firmas[-1][firmas[-1].index("--entitlements") + 1], DERECHOS)
        # Each item is signed before anything that contains it.
        for i, ruta in enumerate(firmados):
            for despues in firmados[i + 1:]:
                self.assertFalse(despues.startswith(ruta + os.sep), f"{despues} firmado después de {ruta}, que lo contiene")

    def test_firma_ad_hoc_sin_sello_de_tiempo(self):
        r = self.correr("firmar", RQ_IDENTIDAD="-")
        self.assertEqual(r.returncode, 0, r.stderr)
        firmas = [l for l in self.llamadas() if l[0] == "codesign"]
        self.assertTrue(firmas)
        self.assertTrue(all("--timestamp" not in l for l in firmas))

    def test_sin_ajustes_no_firma_ni_notariza(self):
        for paso, ajuste in (("firmar", "RQ_IDENTIDAD"), ("notarizar", "RQ_PERFIL_NOTARIO")):
            with self.subTest(paso=paso):
                r = self.correr(paso)
                self.assertEqual(r.returncode, 1)
                self.assertIn(ajuste, r.stderr)
                self.assertEqual(self.llamadas(), [])

    def test_notariza_espera_y_grapa(self):
        r = self.correr("notarizar", RQ_PERFIL_NOTARIO="rivivu")
        self.assertEqual(r.returncode, 0, r.stderr)
        l = self.llamadas()
        self.assertEqual([x[0] for x in l], ["ditto", "xcrun", "xcrun"])
        enviar = l[1]
        self.assertEqual(enviar[1:3], ["notarytool", "submit"])
        self.assertIn("--wait", enviar)
        self.assertEqual(enviar[enviar.index("--keychain-profile") + 1], "rivivu")
        self.assertEqual(l[2][1:], ["stapler", "staple", self.app])

    def test_despliegue_rechaza_bibliotecas_de_afuera(self):
        with open(os.path.join(self.bin, "otool"), "a") as f:
            f.write('echo "	/opt/homebrew/opt/libusb/lib/libusb-1.0.0.dylib"\n')
        r = self.correr("desplegar")
        self.assertEqual(r.returncode, 1)
        self.assertIn("fuera", r.stderr)
        self.assertEqual(self.llamadas()[0][0], "macdeployqt")

    def test_no_es_un_paquete(self):
        r = subprocess.run(["bash", GUION, "firmar", self.dir], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Contents/MacOS", r.stderr)


class Derechos(unittest.TestCase):
    def test_conjunto_vacio(self):
        with open(DERECHOS, "rb") as f:
            self.assertEqual(plistlib.load(f), {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
