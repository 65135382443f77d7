#!/usr/bin/env python3
"""A large reading to many waiting pages, against nginx sending the same bytes with sendfile.

    python3 bench/server/grande.py

The agent is the development agent (rivivu-quibel-simulado, Release): the shipped agent over a
simulated meter, which downloads a records reply of RQ_GRANDE_BYTES bytes (1 MiB, the most the
development tools take) through the real exchange, count-prefixed packets and all. Its pages
(bench/server/grande_cliente.cpp) wait on POST /leer; the meter is plugged in (SIGUSR1) and, once
the download is over (the trace's "cierre": the interface closed), the reading goes to every
waiting page. nginx (one worker, keep-alive off, sendfile on) serves the body the agent sent as a
static file, with the same CORS headers, to the same number of pages that ask for it all at once.

For each server, over RQ_GRANDE_RONDAS interleaved rounds (3) after one warm-up each:
  time   from the reading being ready (agent: the trace's "cierre"; nginx: its requests beginning
         to go out, once the pages' reading threads wait on them, as the agent's waiting pages do)
         to the last page having its whole answer
  CPU    the server process's CPU time in that window (the sum over its threads of schedstat);
         beside it the pages' own ("CPU páginas"): on loopback the kernel's work of carrying the
         bytes falls on the sender while the page's receive window is open, on the page when the
         sender has queued the bytes and the page's reads open the window again, so the sum is
         the cost of the hand-out and the server's share says where it fell
  /estado  GET /estado asked every 0.5 ms meanwhile, one connection each, by a prober beside the
         pages: p50 and p99 of the status requests under way in the window (all rounds)
Goals: the agent's time <= 1.2 x nginx's (medians); /estado p99 meanwhile <= 5 ms.

The agent holds at most so many connections open (red::Escucha::maxAbiertasPara its descriptor
limit: a quarter of it, 256 to 1024; 256 where the soft limit stays at 1024); pages beyond that,
and the prober's status requests with them, wait in the kernel's backlog until the hand-out closes
connections, and those pages then ask for the next reading (they are dropped when the round ends).
So the figures come for each of RQ_GRANDE_PAGINAS (300,250): 300 as asked for, and 250, below even
the smallest cap; "completas" counts the pages that had the whole reading in each round.

Runs itself in a network namespace of its own (tests/e2e/aislar.sh). Environment:
RQ_BENCH_DIR (Release build folder, default build/bench; built unless RQ_GRANDE_SIMULADO and
RQ_GRANDE_CLIENTE name the binaries), RQ_GRANDE_RONDAS, RQ_GRANDE_PAGINAS (a comma-separated list),
RQ_GRANDE_BYTES, RQ_GRANDE_DETALLE (each round's figures), RQ_GRANDE_PERFIL (a perf record of the last
round of each server into that path plus ".agente" and ".nginx", or "strace" for a count of their
system calls in /tmp/rq-grande-strace-agente.txt and -nginx.txt).
Every process started here is ended on the way out, and every wait is bounded.
"""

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

AQUI = os.path.dirname(os.path.abspath(__file__))
RAIZ = os.path.dirname(os.path.dirname(AQUI))
sys.path.insert(0, os.path.join(RAIZ, "bench", "e2e"))
sys.path.insert(0, os.path.join(RAIZ, "bench"))
import release  # noqa: E402
from latencia import ORIGEN, PUERTO, Traza, esperar_estado  # noqa: E402  the trace and the status wait

PUERTO_NGINX = 47824


def tope_agente(pid):
    """The agent's cap on open connections, from the descriptor limit it runs with (as
    red::Escucha::maxAbiertasPara, for the limits a bench meets)."""
    with open(f"/proc/{pid}/limits") as f:
        limite = next(int(l.split()[3]) for l in f if l.startswith("Max open files"))
    return min(max(limite // 4, 256), 1024)


def construir():
    """The Release binaries, built unless given."""
    simulado, cliente = os.environ.get("RQ_GRANDE_SIMULADO"), os.environ.get("RQ_GRANDE_CLIENTE")
    if simulado and cliente:
        return simulado, cliente
    carpeta = release.construir(["rivivu-quibel-simulado", "rq_bench_grande"])
    return (os.path.join(carpeta, "tools/simulado/rivivu-quibel-simulado"),
            os.path.join(carpeta, "bench/server/rq_bench_grande"))


def registros(largo):
    """Records of `largo` bytes that end with the end mark and hold no 0x03 before it, so the
    download ends only there; the bytes spread over 0..255 as a meter's data would."""
    azar = random.Random(33)
    cuerpo = bytes(b if b != 3 else 2 for b in azar.randbytes(largo - 2))
    return cuerpo + b"\x03\x04"


def terminar(proceso):
    proceso.terminate()
    try:
        proceso.wait(5)
    except subprocess.TimeoutExpired:
        proceso.kill()
        proceso.wait(5)


def interpolar(muestras, t):
    """The CPU time (ns) at `t`, between the two (time, ns) samples around it."""
    for (t0, c0), (t1, c1) in zip(muestras, muestras[1:]):
        if t0 <= t <= t1:
            return c0 + (c1 - c0) * ((t - t0) / (t1 - t0) if t1 > t0 else 0)
    return muestras[0][1] if t < muestras[0][0] else muestras[-1][1]


class Ronda:
    """One run of the pages client against one server."""

    def __init__(self, cliente, puerto, paginas, modo, pid, guardar=None):
        orden = [cliente, str(puerto), str(paginas), modo, str(pid)] + ([guardar] if guardar else [])
        self.proceso = subprocess.Popen(orden, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        linea = self.proceso.stdout.readline().strip()
        if linea != "listos":
            self.proceso.kill()
            raise RuntimeError(f"el cliente no abrió sus páginas: {linea!r}")

    def empezar(self):
        self.proceso.stdin.write("ya\n")
        self.proceso.stdin.flush()
        return time.monotonic()

    def resultado(self, plazo=90):
        salida, _ = self.proceso.communicate(timeout=plazo)
        paginas, sondeos, cpu = [], [], []
        self.pedidos = None
        for linea in salida.splitlines():
            p = linea.split()
            if p[0] == "pagina":
                paginas.append((float(p[1]), float(p[2]), int(p[3]), p[4] == "1"))
            elif p[0] == "sondeo":
                sondeos.append((float(p[1]), float(p[2]), p[3] == "1"))
            elif p[0] == "pedidos":
                self.pedidos = float(p[1])
            elif p[0] == "cpu":
                cpu.append((float(p[1]), int(p[2]), int(p[3])))
        return paginas, sondeos, cpu


def en_ventana_cpu(muestras, inicio, fin):
    """The CPU time (ms) spent from `inicio` to `fin`."""
    return (interpolar(muestras, fin) - interpolar(muestras, inicio)) / 1e6


def medida(inicio, paginas, sondeos, cpu):
    """time (ms), CPU (ms), pages with the whole answer, and the status latencies (ms) in the window."""
    completas = [p for p in paginas if p[3]]
    fin = max(p[1] for p in completas) if completas else inicio
    # Every status request that was under way at some moment of the window.
    en_ventana = [(a, b, ok) for a, b, ok in sondeos if a <= fin and b >= inicio]
    latencias = [(b - a) * 1000 for a, b, ok in en_ventana if ok]
    fallidos = sum(1 for _, _, ok in en_ventana if not ok)
    return {
        "tiempo": (fin - inicio) * 1000,
        # When the first byte of an answer came: what went before the sends themselves.
        "primero": (min(p[0] for p in completas) - inicio) * 1000 if completas else float("nan"),
        "cpu": en_ventana_cpu([(t, s) for t, s, _ in cpu], inicio, fin),
        "cpu_cliente": en_ventana_cpu([(t, c) for t, _, c in cpu], inicio, fin),
        "completas": len(completas),
        "latencias": latencias,
        "fallidos": fallidos,
        "bytes": completas[0][2] if completas else 0,
    }


class Agente:
    def __init__(self, binario, archivo, tmp):
        self.hogar = os.path.join(tmp, "casa")
        os.makedirs(os.path.join(self.hogar, "run"), mode=0o700)
        env = {k: v for k, v in os.environ.items() if k not in (
            "DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XPC_SERVICE_NAME",
            "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=self.hogar, XDG_RUNTIME_DIR=os.path.join(self.hogar, "run"),
                   XDG_CONFIG_DIRS=os.path.join(self.hogar, "etc-xdg"))
        self.proceso = subprocess.Popen([binario, "--desenchufado", "--traza", "--registros", archivo], env=env,
                                        cwd=self.hogar, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.traza = Traza(self.proceso.stderr)
        esperar_estado(lambda e: not e["conectado"], 10, "que el agente conteste")

    def ronda(self, cliente, paginas, guardar=None):
        ronda = Ronda(cliente, PUERTO, paginas, "leer", self.proceso.pid, guardar)
        # The requests reach the reader (those the agent has accepted: see the cap above).
        time.sleep(0.5)
        perfil = perfilar("agente", self.proceso.pid) if guardar is None else None
        ya = ronda.empezar()
        self.proceso.send_signal(signal.SIGUSR1)  # the meter is plugged in
        self.traza.esperar("cierre", ya, 120)
        inicio = next(t for t, e, _ in self.traza.entre(ya, float("inf")) if e == "cierre")
        # The pages beyond the cap wait for a next reading: the client stops at its own limit.
        resultado = ronda.resultado()
        acabar(perfil)
        self.proceso.send_signal(signal.SIGUSR1)  # and out again for the next round
        esperar_estado(lambda e: not e["conectado"], 10, "que el medidor se desconecte")
        return medida(inicio, *resultado)

    def terminar(self):
        terminar(self.proceso)


class Nginx:
    def __init__(self, tmp, cuerpo_estado):
        self.dir = os.path.join(tmp, "nginx")
        os.makedirs(os.path.join(self.dir, "www"))
        self.www = os.path.join(self.dir, "www")
        conf = os.path.join(self.dir, "nginx.conf")
        estado = cuerpo_estado.replace("\\", "\\\\").replace("'", "\\'")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
daemon off;
master_process on;
error_log {self.dir}/error.log;
pid {self.dir}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  server_tokens off;
  keepalive_timeout 0;
  sendfile on;
  client_body_temp_path {self.dir}/cuerpo;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen 127.0.0.1:{PUERTO_NGINX} backlog=4096;
    root {self.www};
    add_header Cache-Control no-store;
    add_header Access-Control-Allow-Origin {ORIGEN};
    add_header Vary Origin;
    location = /lectura.json {{ default_type application/json; }}
    location = /estado {{
      default_type application/json;
      return 200 '{estado}';
    }}
  }}
}}
""")
        self.proceso = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        hasta = time.monotonic() + 10
        while time.monotonic() < hasta:
            try:
                socket.create_connection(("127.0.0.1", PUERTO_NGINX), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        with open(os.path.join(self.dir, "nginx.pid")) as f:
            maestro = f.read().strip()
        self.trabajador = int(subprocess.run(["pgrep", "-P", maestro], capture_output=True, text=True,
                                             check=True).stdout.split()[0])

    def ronda(self, cliente, paginas):
        ronda = Ronda(cliente, PUERTO_NGINX, paginas, "archivo", self.trabajador)
        time.sleep(0.2)  # the connections are accepted
        perfil = perfilar("nginx", self.trabajador)
        ronda.empezar()
        resultado = ronda.resultado()
        acabar(perfil)
        return medida(ronda.pedidos, *resultado)

    def terminar(self):
        terminar(self.proceso)


def perfilar(nombre, pid):
    """perf record (or strace -c) of one server's process through a round, when RQ_GRANDE_PERFIL asks;
    each round's record replaces the one before, so the last round's is kept."""
    pedido = os.environ.get("RQ_GRANDE_PERFIL")
    if not pedido:
        return None
    if pedido == "strace":
        orden = ["strace", "-c", "-f", "-o", f"/tmp/rq-grande-strace-{nombre}.txt", "-p", str(pid)]
    else:
        orden = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000", "-g", "-o", f"{pedido}.{nombre}", "-p", str(pid)]
    proceso = subprocess.Popen(orden, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return proceso


def acabar(perfil):
    if perfil:
        perfil.send_signal(signal.SIGINT)
        perfil.wait(30)


def percentil(valores, p):
    if not valores:
        return float("nan")
    v = sorted(valores)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def main():
    if not os.environ.get("RQ_GRANDE_AISLADO"):
        simulado, cliente = construir()
        os.environ.update(RQ_GRANDE_SIMULADO=simulado, RQ_GRANDE_CLIENTE=cliente, RQ_GRANDE_AISLADO="1")
        os.execvp("bash", ["bash", os.path.join(RAIZ, "tests/e2e/aislar.sh"), sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:])
    simulado, cliente = (os.path.abspath(os.environ[v]) for v in ("RQ_GRANDE_SIMULADO", "RQ_GRANDE_CLIENTE"))
    rondas = int(os.environ.get("RQ_GRANDE_RONDAS", "3"))
    cantidades = [int(c) for c in os.environ.get("RQ_GRANDE_PAGINAS", "300,250").split(",")]
    largo = int(os.environ.get("RQ_GRANDE_BYTES", str(1 << 20)))
    try:
        socket.create_connection(("127.0.0.1", PUERTO), timeout=1).close()
        sys.exit(f"el puerto {PUERTO} está ocupado")
    except OSError:
        pass

    tmp = tempfile.mkdtemp(prefix="rq-grande-")
    os.chmod(tmp, 0o755)  # nginx's worker (another user, when run as root) reads the file below it
    agente = nginx = None
    try:
        archivo = os.path.join(tmp, "registros.bin")
        with open(archivo, "wb") as f:
            f.write(registros(largo))
        agente = Agente(simulado, archivo, tmp)
        tope = tope_agente(agente.proceso.pid)
        cuerpo = os.path.join(tmp, "lectura.json")
        calentamiento = agente.ronda(cliente, min(cantidades), guardar=cuerpo)
        with socket.create_connection(("127.0.0.1", PUERTO), timeout=5) as s:
            s.sendall(f"GET /estado HTTP/1.1\r\nOrigin: {ORIGEN}\r\n\r\n".encode())
            estado = b"".join(iter(lambda: s.recv(65536), b"")).partition(b"\r\n\r\n")[2].decode()
        nginx = Nginx(tmp, estado)
        shutil.copy(cuerpo, os.path.join(nginx.www, "lectura.json"))
        os.chmod(os.path.join(nginx.www, "lectura.json"), 0o644)
        nginx.ronda(cliente, min(cantidades))

        conjuntos = []
        for paginas in cantidades:
            medidas = {"agente": [], "nginx": []}
            for _ in range(rondas):
                medidas["agente"].append(agente.ronda(cliente, paginas))
                medidas["nginx"].append(nginx.ronda(cliente, paginas))
                if os.environ.get("RQ_GRANDE_DETALLE"):
                    for nombre, ms in medidas.items():
                        m = ms[-1]
                        print(f"  {nombre}: {m['tiempo']:.1f} ms (primer byte a {m['primero']:.1f} ms), CPU {m['cpu']:.1f} ms (páginas {m['cpu_cliente']:.1f} ms), "
                              f"{m['completas']} páginas, "
                              f"/estado máx {max(m['latencias'], default=float('nan')):.2f} ms", flush=True)
            conjuntos.append((paginas, medidas))
    finally:
        for servidor in (agente, nginx):
            if servidor:
                servidor.terminar()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"Lectura de {largo} bytes de registros (respuesta de {calentamiento['bytes']} bytes con cabecera) a "
          f"páginas en espera; {rondas} rondas intercaladas; carga: {os.getloadavg()[0]:.1f}; "
          f"el agente tiene a lo sumo {tope} conexiones abiertas")
    for paginas, medidas in conjuntos:
        imprimir(paginas, medidas, tope)


def imprimir(paginas, medidas, tope):
    print(f"\n== {paginas} páginas ==")
    print(f"{'':<8}{'completas':>14}  {'tiempo ms (mín mediana máx)':<30}{'CPU ms (mín mediana máx)':<28}"
          f"{'CPU páginas ms':<16}{'/estado p50 / p99 ms (pedidos)':<30}")
    mediana = {}
    for nombre, ms in medidas.items():
        tiempos = [m["tiempo"] for m in ms]
        cpus = [m["cpu"] for m in ms]
        latencias = [x for m in ms for x in m["latencias"]]
        fallidos = sum(m["fallidos"] for m in ms)
        mediana[nombre] = (statistics.median(tiempos), statistics.median(cpus), percentil(latencias, 99))
        completas = "/".join(str(m["completas"]) for m in ms)
        print(f"{nombre:<8}{completas:>14}  "
              f"{'%.1f %.1f %.1f' % (min(tiempos), mediana[nombre][0], max(tiempos)):<30}"
              f"{'%.1f %.1f %.1f' % (min(cpus), mediana[nombre][1], max(cpus)):<28}"
              f"{'%.1f' % statistics.median(m['cpu_cliente'] for m in ms):<16}"
              f"{'%.2f / %.2f (%d%s)' % (percentil(latencias, 50), mediana[nombre][2], len(latencias), ', %d fallidos' % fallidos if fallidos else ''):<30}")
    a, n = mediana["agente"], mediana["nginx"]
    razon = a[0] / n[0] if n[0] > 0 else float("nan")
    print(f"agente/nginx: tiempo {razon:.2f} (meta <= 1.2), CPU {a[1] / n[1] if n[1] > 0 else float('nan'):.2f}; "
          f"/estado p99 del agente durante la entrega {a[2]:.2f} ms (meta <= 5 ms)")
    if paginas > tope:
        print(f"(el agente tiene a lo sumo {tope} conexiones abiertas: las {paginas - tope} páginas de más, "
              f"y GET /estado con ellas, esperan en la cola del sistema hasta que la entrega cierra conexiones; esas "
              f"páginas piden después la lectura siguiente)")


if __name__ == "__main__":
    main()
