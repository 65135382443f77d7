#!/usr/bin/env python3
"""How soon the agent serves after it is started: from the exec to the first connection its
port accepts, and to the first GET /estado answered, headless and with a display (Xvfb and a tray
host, trayer), each over several starts in a fresh home; prints min/median/max and the ratio of
the display's median to headless. Goal: with a display the port listens within 10 ms of exec.

    tests/e2e/aislar.sh python3 bench/app/arranque.py [AGENT_BINARY] [STARTS]

The agent binds 127.0.0.1:47823: run it in a network namespace of its own (as above).
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENTE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(RAIZ, "build/default/src/app/rivivu-quibel")
ARRANQUES = int(sys.argv[2]) if len(sys.argv) > 2 else 7
PUERTO = 47823
PEDIDO = b"GET /estado HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:8765\r\n\r\n"


def conecta():
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", PUERTO))
        return s
    except OSError:
        s.close()
        return None


def arrancar(entorno):
    """One start: (ms to a listening port, ms to an answered GET /estado)."""
    casa = tempfile.mkdtemp(prefix="rq-arranque-")
    os.makedirs(os.path.join(casa, "run"), mode=0o700)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(HOME=casa, XDG_RUNTIME_DIR=os.path.join(casa, "run"), **entorno)
    t0 = time.perf_counter()
    agente = subprocess.Popen([AGENTE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    escucha = respuesta = None
    try:
        while time.perf_counter() - t0 < 10:
            s = conecta()
            if s is None:
                time.sleep(0.0002)
                continue
            if escucha is None:
                escucha = (time.perf_counter() - t0) * 1000
            with s:
                s.settimeout(5)
                s.sendall(PEDIDO)
                datos = s.recv(4096)
            if datos.startswith(b"HTTP/1.1 200"):
                respuesta = (time.perf_counter() - t0) * 1000
                break
    finally:
        agente.send_signal(signal.SIGTERM)
        try:
            agente.wait(5)
        except subprocess.TimeoutExpired:
            agente.kill()
            agente.wait()
        shutil.rmtree(casa, ignore_errors=True)
    while conecta() is not None:  # the next start must not find this one's port
        time.sleep(0.01)
    return escucha, respuesta


def pantalla():
    """An Xvfb display with a tray host; returns (env, processes) or (None, []) when missing."""
    if not (shutil.which("Xvfb") and shutil.which("trayer")):
        return None, []
    leer, escribir = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(escribir), "-noreset", "-nolisten", "tcp",
                             "-screen", "0", "1024x768x24"], pass_fds=(escribir,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(escribir)
    numero = os.read(leer, 16).decode().strip()
    os.close(leer)
    env = {"DISPLAY": ":" + numero}
    bandeja = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                "--height", "32", "--transparent", "false"], env={**os.environ, **env},
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return env, [bandeja, xvfb]


def figuras(nombre, medidas):
    escucha = [e for e, _ in medidas if e is not None]
    respuesta = [r for _, r in medidas if r is not None]
    if not escucha or not respuesta:
        print(f"{nombre:<13} no empezó a servir")
        return None
    print(f"{nombre:<13} escucha {min(escucha):7.1f} {statistics.median(escucha):7.1f} {max(escucha):7.1f} ms   "
          f"responde {min(respuesta):7.1f} {statistics.median(respuesta):7.1f} {max(respuesta):7.1f} ms")
    return statistics.median(escucha)


def main():
    if not os.access(AGENTE, os.X_OK):
        sys.exit(f"no encuentro el agente: {AGENTE}")
    if conecta() is not None:
        sys.exit(f"el puerto {PUERTO} ya está ocupado: corré esto dentro de tests/e2e/aislar.sh")
    print(f"Arranque de {AGENTE}: del exec al puerto que acepta y a GET /estado respondido, "
          f"{ARRANQUES} arranques (mín mediana máx); carga {os.getloadavg()[0]:.2f}")
    env, procesos = pantalla()
    try:
        sin, con = [], []
        for _ in range(ARRANQUES):  # interleaved, so both see the same machine
            sin.append(arrancar({}))
            if env:
                con.append(arrancar(env))
        m0 = figuras("sin-pantalla", sin)
        m1 = figuras("con pantalla", con) if env else None
        if m0 and m1:
            print(f"con pantalla/sin pantalla (escucha): {m1 / m0:.2f}; meta con pantalla: escucha <= 10 ms (mediana {m1:.1f} ms)")
        if m0 is None or (env and m1 is None):
            sys.exit(1)
    finally:
        for p in procesos:
            p.terminate()
            p.wait()


if __name__ == "__main__":
    main()
