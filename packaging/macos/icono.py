#!/usr/bin/env python3
"""Makes packaging/macos/RivivuQuibel.icns, the bundle's icon, from packaging/macos/icono.svg.

Run it again whenever the drawing changes, and commit the result: the macOS build copies the
.icns into the bundle as it is (Contents/Resources, named by CFBundleIconFile). Each size is
rendered by rsvg-convert (Debian package librsvg2-bin) and stored as PNG, which macOS reads in
every entry type written here; the container is a plain sequence of (type, length, data).

    python3 packaging/macos/icono.py            # writes the .icns next to this script
    python3 packaging/macos/icono.py --revisar  # checks the committed .icns: entries and sizes
"""

import os
import struct
import subprocess
import sys

AQUI = os.path.dirname(os.path.abspath(__file__))
DIBUJO = os.path.join(AQUI, "icono.svg")
ICNS = os.path.join(AQUI, "RivivuQuibel.icns")

# Entry type -> side in pixels (the @2x entries of a size hold twice its pixels).
ENTRADAS = [
    (b"icp4", 16), (b"ic11", 32),    # 16 and 16@2x
    (b"icp5", 32), (b"ic12", 64),    # 32 and 32@2x
    (b"ic07", 128), (b"ic13", 256),  # 128 and 128@2x
    (b"ic08", 256), (b"ic14", 512),  # 256 and 256@2x
    (b"ic09", 512), (b"ic10", 1024),  # 512 and 512@2x
]

FIRMA_PNG = b"\x89PNG\r\n\x1a\n"


def png(lado):
    return subprocess.run(["rsvg-convert", "-w", str(lado), "-h", str(lado), DIBUJO],
                          check=True, capture_output=True).stdout


def entradas(datos):
    """The (type, data) entries of an .icns file; ValueError when it is not one."""
    if datos[:4] != b"icns" or struct.unpack(">I", datos[4:8])[0] != len(datos):
        raise ValueError("no es un archivo icns: falta la firma o el largo no coincide")
    r, i = [], 8
    while i < len(datos):
        tipo, largo = datos[i:i + 4], struct.unpack(">I", datos[i + 4:i + 8])[0]
        if largo < 8 or i + largo > len(datos):
            raise ValueError(f"entrada {tipo!r} con un largo imposible")
        r.append((tipo, datos[i + 8:i + largo]))
        i += largo
    return r


def lado_png(datos):
    if datos[:8] != FIRMA_PNG:
        raise ValueError("una entrada no es PNG")
    ancho, alto = struct.unpack(">II", datos[16:24])
    if ancho != alto:
        raise ValueError(f"una entrada no es cuadrada ({ancho}×{alto})")
    return ancho


def revisar(ruta=ICNS):
    with open(ruta, "rb") as f:
        vistas = [(tipo, lado_png(d)) for tipo, d in entradas(f.read())]
    if vistas != ENTRADAS:
        raise ValueError(f"entradas {vistas}, se esperaban {ENTRADAS}")


def main():
    if sys.argv[1:] == ["--revisar"]:
        revisar()
        print(f"{os.path.relpath(ICNS)}: bien")
        return 0
    cuerpo = b"".join(tipo + struct.pack(">I", 8 + len(d)) + d for tipo, d in ((t, png(l)) for t, l in ENTRADAS))
    with open(ICNS, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(cuerpo)) + cuerpo)
    revisar()
    print(f"escrito {os.path.relpath(ICNS)} ({8 + len(cuerpo)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
