"""The Release build the benchmark scripts measure: build/bench (RQ_BENCH_DIR), no tests."""

import os
import subprocess

RAIZ = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def construir(objetivos):
    """Configures and builds `objetivos` there; the build folder."""
    carpeta = os.path.join(RAIZ, os.environ.get("RQ_BENCH_DIR", "build/bench"))
    subprocess.run(["cmake", "-S", RAIZ, "-B", carpeta, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DRQ_TESTS=OFF",
                    "-DRQ_WERROR=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", carpeta, "--target", *objetivos, "-j", "6"], check=True,
                   stdout=subprocess.DEVNULL)
    return carpeta
