#!/usr/bin/env python3
"""Latency of one read as the page sees it, with the development agent's meter answering at once.

    bench/e2e/latencia.py [DEV_AGENT_BINARY] [READS]

For each read: POST /leer (from the development origin, {"esperar": 30}), then at once the meter
is plugged in (SIGUSR1 to rivivu-quibel-simulado started --desenchufado --traza); the figure is
the time from sending the request to receiving the whole answer. The agent's trace of the USB
exchange (CLOCK_MONOTONIC times, the same clock as time.monotonic() here) splits it into:

  plug         request sent -> meter plugged in (this script's own delay)
  settle+poll  plugged in -> interface opened: the 1.5 s settle, counted on the 0.25 s polls
  drains       the two drains, each waiting 0.25 s for a silence (0.5 s counted as fixed)
  overhead     everything else: the download's own work (with what the drains take beyond their
               0.25 s), the reader, the HTTP service, the send and the close. Goal: under 10 ms.

Each read starts at a random point of the watch loop's 0.25 s poll, so the settle row shows the
whole spread of the poll's phase.

The agent binds 127.0.0.1:47823: nothing else may hold that port while this runs. Every process
started here is ended on the way out, and every wait is bounded.
"""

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
import threading
import time

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ORIGEN = "http://localhost:8765"
PUERTO = 47823
VACIADOS = 0.5  # two drains of 0.25 s


def pedir(metodo, ruta, cuerpo=None, plazo=5.0):
    """One request to the agent; returns (status, json body)."""
    datos = b"" if cuerpo is None else json.dumps(cuerpo).encode()
    with socket.create_connection(("127.0.0.1", PUERTO), timeout=plazo) as s:
        s.sendall(solicitud(metodo, ruta, datos))
        respuesta = leer_todo(s)
    cabecera, _, cuerpo_r = respuesta.partition(b"\r\n\r\n")
    return int(cabecera.split()[1]), json.loads(cuerpo_r or b"null")


def solicitud(metodo, ruta, datos):
    return (f"{metodo} {ruta} HTTP/1.1\r\nHost: 127.0.0.1:{PUERTO}\r\nOrigin: {ORIGEN}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(datos)}\r\n\r\n").encode() + datos


def leer_todo(s):
    partes = []
    while True:
        parte = s.recv(65536)
        if not parte:
            return b"".join(partes)
        partes.append(parte)


def esperar_estado(condicion, plazo, que):
    hasta = time.monotonic() + plazo
    while time.monotonic() < hasta:
        try:
            status, e = pedir("GET", "/estado")
            if status == 200 and condicion(e):
                return e
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"plazo vencido ({plazo} s) esperando {que}")


class Traza:
    """The agent's stderr, kept as (time, event, fields) for the trace lines."""

    def __init__(self, flujo):
        self.lineas = []
        self.cerrojo = threading.Lock()
        threading.Thread(target=self._leer, args=(flujo,), daemon=True).start()

    def _leer(self, flujo):
        for linea in flujo:
            partes = linea.decode(errors="replace").split()
            if len(partes) >= 3 and partes[0] == "traza":
                with self.cerrojo:
                    self.lineas.append((float(partes[1]), partes[2], partes[3:]))

    def entre(self, desde, hasta):
        with self.cerrojo:
            return [l for l in self.lineas if desde <= l[0] <= hasta]

    def esperar(self, evento, desde, plazo):
        hasta = time.monotonic() + plazo
        while time.monotonic() < hasta:
            if any(l[1] == evento for l in self.entre(desde, float("inf"))):
                return
            time.sleep(0.01)
        raise RuntimeError(f"la traza no muestra '{evento}'")


def una_lectura(agente, traza):
    with socket.create_connection(("127.0.0.1", PUERTO), timeout=40) as s:
        pedido = solicitud("POST", "/leer", json.dumps({"esperar": 30}).encode())
        t0 = time.monotonic()
        s.sendall(pedido)
        agente.send_signal(signal.SIGUSR1)  # the meter is plugged in just after the request
        respuesta = leer_todo(s)
        t2 = time.monotonic()
    cuerpo = json.loads(respuesta.partition(b"\r\n\r\n")[2])
    if not cuerpo.get("ok"):
        raise RuntimeError(f"la lectura falló: {cuerpo}")
    traza.esperar("cierre", t0, 2.0)  # the trace is written every 5 ms
    eventos = traza.entre(t0, t2 + 1.0)
    tp = next(t for t, e, _ in eventos if e == "enchufado")
    ta = next(t for t, e, _ in eventos if e == "apertura")
    tc = next(t for t, e, _ in eventos if e == "cierre")
    # A drain is a read that ended in an abort: the time from its submission to its abort.
    vaciados, leyendo = 0.0, None
    for t, e, _ in eventos:
        if e == "lectura":
            leyendo = t
        elif e == "aborto" and leyendo is not None:
            vaciados += t - leyendo
            leyendo = None
    total = t2 - t0
    return {
        "total": total,
        "enchufe": tp - t0,
        "asentamiento": ta - tp,
        "vaciados": vaciados,
        "descarga": (tc - ta) - VACIADOS,
        "respuesta": t2 - tc,
        "propio": total - (tp - t0) - (ta - tp) - VACIADOS,
    }


def main():
    binario = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        RAIZ, "build/default/tools/simulado/rivivu-quibel-simulado")
    lecturas = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    binario = os.path.abspath(binario)
    if not os.access(binario, os.X_OK):
        sys.exit(f"no encuentro el agente de desarrollo: {binario}")
    try:
        socket.create_connection(("127.0.0.1", PUERTO), timeout=1).close()
        sys.exit(f"el puerto {PUERTO} está ocupado: cerrá el otro agente antes de medir")
    except OSError:
        pass

    hogar = tempfile.mkdtemp(prefix="rq-latencia-")
    os.mkdir(os.path.join(hogar, "run"), 0o700)
    env = {k: v for k, v in os.environ.items() if k not in (
        "DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XPC_SERVICE_NAME")}
    env.update(HOME=hogar, XDG_RUNTIME_DIR=os.path.join(hogar, "run"), XDG_CONFIG_DIRS=os.path.join(hogar, "etc-xdg"))
    agente = subprocess.Popen([binario, "--desenchufado", "--traza"], env=env, cwd=hogar,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        traza = Traza(agente.stderr)
        esperar_estado(lambda e: not e["conectado"], 10, "que el agente conteste")
        medidas = []
        for _ in range(lecturas):
            medidas.append(una_lectura(agente, traza))
            agente.send_signal(signal.SIGUSR1)  # unplugged again for the next read
            esperar_estado(lambda e: not e["conectado"], 5, "que el medidor se desconecte")
            time.sleep(0.3 + random.uniform(0.0, 0.25))
    finally:
        agente.terminate()
        try:
            agente.wait(5)
        except subprocess.TimeoutExpired:
            agente.kill()
            agente.wait(5)
        shutil.rmtree(hogar, ignore_errors=True)

    def fila(nombre, clave, que):
        v = [m[clave] * 1000 for m in medidas]
        print(f"  {nombre:<13}{statistics.median(v):9.1f}{min(v):9.1f}{max(v):9.1f}   {que}")

    print(f"Latencia de una lectura vista por la página ({lecturas} lecturas, ms):")
    print(f"  {'':<13}{'mediana':>9}{'mín':>9}{'máx':>9}")
    fila("total", "total", "POST /leer -> respuesta completa")
    fila("enchufe", "enchufe", "pedido enviado -> medidor enchufado (este script)")
    fila("asentamiento", "asentamiento", "enchufado -> apertura: 1,5 s de asentamiento en sondeos de 0,25 s")
    fila("vaciados", "vaciados", "los dos vaciados: 0,25 s de silencio cada uno (500 ms son fijos)")
    fila("propio", "propio", "lo que agrega el agente (meta: < 10 ms), de eso:")
    fila("  descarga", "descarga", "el intercambio USB menos los 500 ms de los vaciados")
    fila("  respuesta", "respuesta", "cierre de la interfaz -> respuesta completa en la página")
    fijas = statistics.median([(m["enchufe"] + m["asentamiento"] + VACIADOS) * 1000 for m in medidas])
    propio = statistics.median([m["propio"] * 1000 for m in medidas])
    print(f"Esperas fijas (mediana): {fijas:.1f} ms; propio del agente (mediana): {propio:.2f} ms "
          f"({'cumple' if propio < 10 else 'NO cumple'} la meta de 10 ms)")


if __name__ == "__main__":
    main()
