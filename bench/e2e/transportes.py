#!/usr/bin/env python3
"""The read path through each USB transport, side by side: the agent on the emulated meter.

    bash tests/e2e/aislar.sh python3 bench/e2e/transportes.py [READS]

Two agents: build/default's (libusb reads the HID-class meter, as on Linux by default) and
build/hid's (RQ_HIDAPI: hidapi's libusb backend reads it). Each runs under rq-medidor-emulado
(--sin-pausa: the emulated node answers an empty reap at once, so what is measured is the host;
--tiempos: its events carry CLOCK_MONOTONIC times, the clock of time.monotonic() here). For each
read: POST /leer (from the development origin, {"esperar": 30}), then at once the meter is
plugged in (SIGUSR1 to the launcher). The figure is the time from the request to the whole
answer, split by the meter's own events into:

  settle+poll  plugged in -> interface claimed: the 1.5 s settle, counted on the 0.25 s polls
  download     claimed -> released, less the two drains' 0.25 s of silence each (fixed)
  answer       released -> the page has the whole answer
  overhead     download + answer: what the agent adds to the fixed waits

Beside them, the floor (piso_usb.c): the same exchange through libusb alone, synchronous
transfers on one thread, under the same launcher. Its download less the drains is what the
emulated node itself costs (each URB is a round trip to the launcher), below which no host
program on it can go; the agent's download less the floor's is what the agent adds.

The agents bind 127.0.0.1:47823: run it in a network namespace of its own (aislar.sh, as above)
or with nothing else on that port. Every process started here is ended on the way out, and every
wait is bounded.
"""

import glob
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from latencia import leer_todo, solicitud  # noqa: E402  the same request and reading as the latency bench

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ORIGEN = "http://localhost:8765"
PUERTO = 47823
VACIADOS = 0.5  # two drains of 0.25 s
AGENTES = (("libusb", "build/default/src/app/rivivu-quibel"), ("hid (hidapi)", "build/hid/src/app/rivivu-quibel"))
EMULADO = "build/default/tools/meter/rq-medidor-emulado"


def estado():
    with socket.create_connection(("127.0.0.1", PUERTO), timeout=5) as s:
        s.sendall(solicitud("GET", "/estado", b""))
        return json.loads(leer_todo(s).partition(b"\r\n\r\n")[2])


def esperar(condicion, plazo, que):
    hasta = time.monotonic() + plazo
    while time.monotonic() < hasta:
        try:
            if condicion(estado()):
                return
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    raise RuntimeError(f"plazo vencido ({plazo} s) esperando {que}")


def eventos(carpeta):
    """The launcher's events as (time, text), from the one run folder under `carpeta`."""
    archivos = glob.glob(os.path.join(carpeta, "rq-emulado.*", "eventos.log"))
    if len(archivos) != 1:
        return []
    r = []
    with open(archivos[0], encoding="utf-8", errors="replace") as f:
        for linea in f:
            t, _, texto = linea.rstrip("\n").partition(" ")
            try:
                r.append((float(t), texto))
            except ValueError:
                pass
    return r


def leer(emulador, tmp):
    with socket.create_connection(("127.0.0.1", PUERTO), timeout=40) as s:
        t0 = time.monotonic()
        s.sendall(solicitud("POST", "/leer", json.dumps({"esperar": 30}).encode()))
        emulador.send_signal(signal.SIGUSR1)  # plugged in just after the request
        respuesta = leer_todo(s)
        t2 = time.monotonic()
    cuerpo = json.loads(respuesta.partition(b"\r\n\r\n")[2])
    if not cuerpo.get("ok"):
        raise RuntimeError(f"la lectura falló: {cuerpo}")
    vistos = [(t, e) for t, e in eventos(tmp) if t >= t0]
    tp = next(t for t, e in vistos if e.startswith("conexion "))
    ta = next(t for t, e in vistos if e == "abrir")
    tc = next(t for t, e in vistos if e == "cerrar")
    return {"total": t2 - t0, "asentamiento": ta - tp, "descarga": tc - ta - VACIADOS, "respuesta": t2 - tc,
            "propio": tc - ta - VACIADOS + t2 - tc}


def medir(agente, emulado, lecturas):
    hogar = tempfile.mkdtemp(prefix="rq-transportes-")
    tmp = os.path.join(hogar, "tmp")
    os.makedirs(os.path.join(hogar, "run"), 0o700)
    os.makedirs(tmp, 0o700)
    env = {k: v for k, v in os.environ.items() if k not in (
        "DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XPC_SERVICE_NAME")}
    env.update(HOME=hogar, XDG_RUNTIME_DIR=os.path.join(hogar, "run"), TMPDIR=tmp,
               XDG_CONFIG_DIRS=os.path.join(hogar, "etc-xdg"))
    emulador = subprocess.Popen([emulado, "--sin-pausa", "--tiempos", "--", agente], env=env, cwd=hogar,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The meter starts plugged in: the agent reads it once; that reading is taken and the meter
        # unplugged before the first measured read.
        esperar(lambda e: e["disponible"], 20, "la primera lectura")
        with socket.create_connection(("127.0.0.1", PUERTO), timeout=10) as s:
            s.sendall(solicitud("POST", "/leer", json.dumps({"esperar": 1}).encode()))
            leer_todo(s)
        medidas = []
        for _ in range(lecturas):
            emulador.send_signal(signal.SIGUSR1)  # unplugged
            esperar(lambda e: not e["conectado"], 5, "que el medidor se desconecte")
            time.sleep(0.3 + random.uniform(0.0, 0.25))
            medidas.append(leer(emulador, tmp))
        return medidas
    finally:
        emulador.terminate()
        try:
            emulador.wait(10)
        except subprocess.TimeoutExpired:
            emulador.kill()
            emulador.wait(5)
        shutil.rmtree(hogar, ignore_errors=True)


def piso(emulado, lecturas):
    """The floor's downloads less the drains, in seconds (empty when it cannot be built)."""
    carpeta = tempfile.mkdtemp(prefix="rq-piso-usb-")
    try:
        programa = os.path.join(carpeta, "piso_usb")
        banderas = subprocess.run(["pkg-config", "--cflags", "--libs", "libusb-1.0"], capture_output=True, text=True)
        hecho = subprocess.run(["cc", "-O2", "-o", programa, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "piso_usb.c")] + banderas.stdout.split(), capture_output=True, text=True)
        if banderas.returncode != 0 or hecho.returncode != 0:
            print(f"piso: no se pudo compilar: {banderas.stderr}{hecho.stderr}", file=sys.stderr)
            return []
        env = dict(os.environ, TMPDIR=carpeta)
        salida = subprocess.run([emulado, "--sin-pausa", "--", programa, str(lecturas)], env=env, cwd=carpeta,
                                capture_output=True, text=True, timeout=60 + 2 * lecturas)
        return [float(l.split()[1]) / 1000 for l in salida.stdout.splitlines() if l.startswith("descarga ")]
    finally:
        shutil.rmtree(carpeta, ignore_errors=True)


def main():
    lecturas = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    emulado = os.path.join(RAIZ, EMULADO)
    for ruta in [emulado] + [os.path.join(RAIZ, a) for _, a in AGENTES]:
        if not os.access(ruta, os.X_OK):
            sys.exit(f"falta {ruta}: cmake --build --preset default y cmake --build --preset hid --target rivivu-quibel")
    try:
        socket.create_connection(("127.0.0.1", PUERTO), timeout=1).close()
        sys.exit(f"el puerto {PUERTO} está ocupado: corré esto dentro de tests/e2e/aislar.sh")
    except OSError:
        pass
    resultados = [(nombre, medir(os.path.join(RAIZ, a), emulado, lecturas)) for nombre, a in AGENTES]

    print(f"Una lectura por cada transporte, medidor emulado ({lecturas} lecturas; mediana [mín-máx], ms):")
    print(f"  {'':<13}" + "".join(f"{n:>26}" for n, _ in resultados))
    filas = (("total", "total", "POST /leer -> respuesta completa"),
             ("asentamiento", "asentamiento", "enchufado -> interfaz tomada (1,5 s en sondeos de 0,25 s)"),
             ("descarga", "descarga", "tomada -> soltada, menos los 500 ms de los vaciados"),
             ("respuesta", "respuesta", "soltada -> respuesta completa en la página"),
             ("propio", "propio", "descarga + respuesta: lo que agrega el agente"))
    for nombre, clave, que in filas:
        celdas = []
        for _, m in resultados:
            v = [x[clave] * 1000 for x in m]
            celdas.append(f"{statistics.median(v):9.1f} [{min(v):6.1f}-{max(v):6.1f}]")
        print(f"  {nombre:<13}" + "".join(f"{c:>26}" for c in celdas) + f"   {que}")
    suelo = piso(emulado, lecturas)
    if suelo:
        v = [x * 1000 for x in suelo]
        celda = f"{statistics.median(v):9.1f} [{min(v):6.1f}-{max(v):6.1f}]"
        print(f"  {'piso':<13}{celda:>26}   la misma descarga con libusb sola, sin agente, menos los vaciados")
        diferencias = [statistics.median([x["descarga"] * 1000 for x in m]) - statistics.median(v) for _, m in resultados]
        print(f"  {'descarga-piso':<13}" + "".join(f"{d:>26.1f}" for d in diferencias) +
              "   lo que el agente agrega a lo que cuesta el nodo emulado")


if __name__ == "__main__":
    main()
