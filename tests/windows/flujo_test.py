"""The workflow for a Windows runner, where no Windows machine is at hand: it passes yamllint with
the repository's settings and has the steps the Windows build depends on (MSYS2 with MinGW-w64,
configure with the `windows` preset, build, the unit tests), with presets that exist."""
import json
import os
import subprocess
import unittest

import yaml

RAIZ = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FLUJO = os.path.join(RAIZ, ".github", "workflows", "windows.yml")


class FlujoWindows(unittest.TestCase):
    def test_yamllint_con_la_configuracion_del_repositorio(self):
        r = subprocess.run(["yamllint", "-s", "-c", os.path.join(RAIZ, ".yamllint"), FLUJO],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_pasos_de_la_compilacion_y_sus_pruebas(self):
        with open(FLUJO, encoding="utf-8") as f:
            flujo = yaml.safe_load(f)
        self.assertIn("pull_request", flujo["on"])
        (trabajo,) = flujo["jobs"].values()
        self.assertTrue(trabajo["runs-on"].startswith("windows-"), trabajo["runs-on"])
        self.assertIn("timeout-minutes", trabajo)
        self.assertEqual(trabajo["defaults"]["run"]["shell"], "msys2 {0}")
        usos = {p["uses"].split("@")[0]: p for p in trabajo["steps"] if "uses" in p}
        self.assertIn("actions/checkout", usos)
        msys2 = usos["msys2/setup-msys2"]["with"]
        self.assertEqual(msys2["msystem"], "MINGW64")
        for paquete in ("gcc", "cmake", "ninja", "asio", "nlohmann-json", "imagemagick"):
            self.assertIn(f"mingw-w64-x86_64-{paquete}", msys2["install"].split())
        ordenes = "\n".join(p.get("run", "") for p in trabajo["steps"])
        esperado = ["cmake --preset windows", "cmake --build --preset windows", "ctest --preset windows"]
        posiciones = [ordenes.find(e) for e in esperado]
        self.assertNotIn(-1, posiciones, dict(zip(esperado, posiciones)))
        self.assertEqual(posiciones, sorted(posiciones))
        with open(os.path.join(RAIZ, "CMakePresets.json"), encoding="utf-8") as f:
            presets = json.load(f)
        for clase in ("configurePresets", "buildPresets", "testPresets"):
            self.assertIn("windows", [p["name"] for p in presets[clase]], clase)


if __name__ == "__main__":
    unittest.main()
