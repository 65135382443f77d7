#!/usr/bin/env python3
"""Soak run: the real agent on the emulated meter, through many plug / read / unplug cycles under
load, counting where every reading the meter gave went.

    bash tests/e2e/aislar.sh python3 bench/soak/soak.py [--segundos 180] [--semilla N]

The agent (headless, with a home and runtime folder of its own) runs under rq-medidor-emulado, so
it reads the meter through the real libusb backend. Each cycle plugs the meter in (SIGUSR1 to the
launcher), lets the agent download it once, settles where that reading went, and unplugs it.
Before each plug the cycle files a random mix of POST /leer requests:

  live       wait for the reading (esperar 30) and must get it;
  short      esperar 1, end before the meter is plugged in and must get "sin_medidor";
  abandoned  the client leaves while waiting, at a random point no later than 1 s after the plug
             (the agent cannot start a download before the attachment has been seen for 1.5 s):
             close (FIN) or close after SO_LINGER 0 (RST).

All the time, a few threads ask GET /estado from the two allowed origins and check each answer's
status, CORS header and JSON, and a few slow peers dribble a request one byte every few seconds.

Counting. The meter gave a reading in a cycle when the records command of that attachment was
answered and the agent released the interface while the meter was still plugged in (the
launcher's usbfs events), and the agent's log says "lectura OK". The reading was delivered when at
least one live request of the cycle got it, or when GET /estado shows it `disponible` and a
POST /leer then collects it (before or after the unplug, at random). It is lost when neither: it
went only to requests whose peer had left. Each cycle ends with nothing stored, so an answer that
comes in a cycle can only hold that cycle's reading; its serial number, records and time are
checked against what the meter holds and when the cycle ran.

Exit status: 0 when nothing was lost and no answer was wrong, 1 otherwise, 2 when the run could
not start. Every process started here is ended on the way out; every wait is bounded.
"""

import argparse
import datetime
import json
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(RAIZ, "tests", "integration"))
from agente import PUERTO, Hogar, esperar, puerto_responde  # noqa: E402

ORIGEN_DESARROLLO = "http://localhost:8765"
ESTADOS = {"esperando", "leyendo", "listo", "error"}
CAMPOS_ESTADO = {"ok": bool, "version": str, "estado": str, "mensaje": str, "conectado": bool, "disponible": bool,
                 "causa": str}
# Why the agent is where it is: the closed set of words GET /estado and a "sin_medidor" carry.
CAUSAS = {"desenchufado", "leyendo", "lista", "ya_leido", "esperando_lnk", "sin_permiso", "sin_regla", "reenchufar",
          "otra_sesion", "ocupado", "en_otra_sesion"}
PLAZO_DESCARGA = 20.0  # plug -> interface released after the records
ABANDONO_TRAS_ENCHUFE = 1.0  # latest abandon, in seconds after the plug


# ---- HTTP, one request per connection --------------------------------------------------------------

def pedido(metodo, ruta, origen, cuerpo=b""):
    return (f"{metodo} {ruta} HTTP/1.1\r\nHost: 127.0.0.1:{PUERTO}\r\nOrigin: {origen}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(cuerpo)}\r\n\r\n").encode() + cuerpo


def leer_hasta_cierre(s, hasta):
    partes = []
    while True:
        restante = hasta - time.monotonic()
        if restante <= 0:
            raise TimeoutError("la respuesta no terminó a tiempo")
        s.settimeout(restante)
        parte = s.recv(65536)
        if not parte:
            return b"".join(partes)
        partes.append(parte)


def analizar(respuesta):
    """(status, headers in lower case, JSON body); ValueError when it is not a whole answer."""
    cabecera, separador, cuerpo = respuesta.partition(b"\r\n\r\n")
    if not separador:
        raise ValueError(f"respuesta incompleta: {respuesta[:80]!r}")
    lineas = cabecera.decode("latin-1").split("\r\n")
    partes = lineas[0].split()
    if len(partes) < 2 or partes[0] != "HTTP/1.1" or not partes[1].isdigit():
        raise ValueError(f"línea de estado rara: {lineas[0]!r}")
    cabeceras = {}
    for linea in lineas[1:]:
        nombre, _, valor = linea.partition(":")
        cabeceras[nombre.strip().lower()] = valor.strip()
    if cabeceras.get("content-length") != str(len(cuerpo)):
        raise ValueError(f"Content-Length {cabeceras.get('content-length')} con {len(cuerpo)} bytes de cuerpo")
    return int(partes[1]), cabeceras, json.loads(cuerpo)


def consultar(metodo, ruta, origen, cuerpo=b"", plazo=5.0):
    hasta = time.monotonic() + plazo
    with socket.create_connection(("127.0.0.1", PUERTO), timeout=plazo) as s:
        s.sendall(pedido(metodo, ruta, origen, cuerpo))
        return analizar(leer_hasta_cierre(s, hasta))


def fallo_comun(status, cabeceras, cuerpo, origen):
    if status != 200:
        return f"status {status}: {cuerpo}"
    if cabeceras.get("access-control-allow-origin") != origen:
        return f"Access-Control-Allow-Origin {cabeceras.get('access-control-allow-origin')!r} para {origen}"
    if not isinstance(cuerpo, dict):
        return f"el cuerpo no es un objeto: {cuerpo!r}"
    return None


def fallo_estado(status, cabeceras, cuerpo, origen):
    fallo = fallo_comun(status, cabeceras, cuerpo, origen)
    if fallo:
        return fallo
    if set(cuerpo) != set(CAMPOS_ESTADO) or any(type(cuerpo[k]) is not t for k, t in CAMPOS_ESTADO.items()):
        return f"GET /estado con otra forma: {cuerpo}"
    if cuerpo["ok"] is not True or cuerpo["estado"] not in ESTADOS or cuerpo["causa"] not in CAUSAS:
        return f"GET /estado con otros valores: {cuerpo}"
    return None


class Medidor:
    """What the emulated meter holds, and the check of a reading against it."""

    def __init__(self, rng):
        self.serie = "SOAK%04d" % rng.randrange(10000)
        # Never 0x03 inside, so the end mark 0x03 0x04 is only at the end.
        self.registros = [rng.choice([b for b in range(256) if b != 0x03]) for _ in range(rng.randrange(200, 900))]
        self.registros += [0x03, 0x04]

    def fallo_lectura(self, status, cabeceras, cuerpo, origen, desde, hasta):
        """A reading downloaded between the wall times desde and hasta (seconds)."""
        fallo = fallo_comun(status, cabeceras, cuerpo, origen)
        if fallo:
            return fallo
        if set(cuerpo) != {"ok", "serie", "registros", "leido"} or cuerpo["ok"] is not True:
            return f"lectura con otra forma: {str(cuerpo)[:200]}"
        if cuerpo["serie"] != self.serie or cuerpo["registros"] != self.registros:
            return f"lectura de otro medidor: serie {cuerpo['serie']!r}, {len(cuerpo['registros'])} registros"
        try:
            leido = datetime.datetime.strptime(cuerpo["leido"], "%Y-%m-%dT%H:%M:%SZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
        except (TypeError, ValueError):
            return f"leido con otro formato: {cuerpo['leido']!r}"
        if not desde - 1 <= leido <= hasta + 1:
            return f"lectura de otro ciclo: leido {cuerpo['leido']}"
        return None


def es_sin_medidor(status, cabeceras, cuerpo, origen):
    return (fallo_comun(status, cabeceras, cuerpo, origen) is None and set(cuerpo) == {"ok", "error", "causa"}
            and cuerpo["ok"] is False and cuerpo["error"] == "sin_medidor" and cuerpo["causa"] in CAUSAS)


class Cuenta:
    """Counters and wrong answers, shared by all threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.n = {}
        self.equivocadas = 0
        self.ejemplos = []  # the first few wrong answers, in words

    def sumar(self, clave, k=1):
        with self.lock:
            self.n[clave] = self.n.get(clave, 0) + k

    def mal(self, texto):
        with self.lock:
            self.equivocadas += 1
            if len(self.ejemplos) < 20:
                self.ejemplos.append(texto)

    def __getitem__(self, clave):
        with self.lock:
            return self.n.get(clave, 0)


# ---- the agent under the emulated meter -----------------------------------------------------------

class Agente:
    def __init__(self, emulador, binario, medidor, hogar, carpeta):
        archivo = os.path.join(carpeta, "registros.bin")
        with open(archivo, "wb") as f:
            f.write(bytes(medidor.registros))
        self.salida = open(os.path.join(carpeta, "salida.txt"), "wb")
        self.lanzador = subprocess.Popen(
            [emulador, "--serie", medidor.serie, "--registros", archivo, "--", binario],
            env=hogar.entorno(TMPDIR=carpeta), cwd=hogar.raiz,
            stdin=subprocess.DEVNULL, stdout=self.salida, stderr=subprocess.STDOUT)
        self.hogar = hogar
        self.pid = None
        self.eventos = None
        self.lineas_eventos = []
        self._desplazamiento = 0
        self._resto = b""
        self.lecturas_ok = set()

    def arrancar(self):
        if not esperar(lambda: self.lanzador.poll() is not None or puerto_responde(), limite=30):
            raise RuntimeError("el agente no empezó a escuchar en 30 s")
        if self.lanzador.poll() is not None:
            raise RuntimeError(f"el lanzador terminó con {self.lanzador.returncode}")
        self.pid = next((p for p in os.listdir("/proc") if p.isdigit() and self._padre(p) == self.lanzador.pid), None)
        if self.pid is None:
            raise RuntimeError("no encuentro el proceso del agente")
        with open(f"/proc/{self.pid}/environ", "rb") as f:
            entorno = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
        self.eventos = entorno[b"RQ_MEDIDOR_EMULADO_EVENTOS"].decode()

    @staticmethod
    def _padre(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            return None

    def enchufe(self):
        """SIGUSR1: unplugs the meter when it is plugged in, plugs it in when not."""
        self.lanzador.send_signal(signal.SIGUSR1)

    def leer_eventos(self):
        with open(self.eventos, "rb") as f:
            f.seek(self._desplazamiento)
            nuevo = f.read()
        self._desplazamiento += len(nuevo)
        *completas, self._resto = (self._resto + nuevo).split(b"\n")
        self.lineas_eventos += [l.decode() for l in completas]
        return self.lineas_eventos

    def nuevas_lecturas_ok(self):
        """The log's "lectura OK" lines not seen before (the log is cut now and then: keep the lines)."""
        nuevas = {l for l in self.hogar.lineas_log() if "  lectura OK en " in l} - self.lecturas_ok
        self.lecturas_ok |= nuevas
        return len(nuevas)

    def memoria(self):
        with open(f"/proc/{self.pid}/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        return rss, len(os.listdir(f"/proc/{self.pid}/fd"))

    def terminar(self):
        if self.lanzador.poll() is None:
            self.lanzador.terminate()  # handed on to the agent
            try:
                self.lanzador.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.lanzador.kill()
                self.lanzador.wait(timeout=10)
        self.salida.close()


def descarga_completa(lineas, desde):
    """After line `desde`: the meter was plugged in, answered a records command and the host released
    the interface, with no unplug in between."""
    conexion = registros = False
    for linea in lineas[desde:]:
        if linea.startswith("conexion "):
            conexion, registros = True, False
        elif linea == "desconexion":
            conexion = registros = False
        elif linea.startswith("envio ") and conexion:
            datos = bytes.fromhex(linea[6:].replace(" ", ""))
            registros = registros or (len(datos) >= 2 and datos[0] >= 1 and datos[1] == 0x05)
        elif linea == "cerrar" and registros:
            return True
    return False


# ---- the page's requests ----------------------------------------------------------------------------

class Espera(threading.Thread):
    """One POST /leer of a cycle: live, short, or abandoned (FIN or RST) at the monotonic time `abandono`."""

    def __init__(self, tipo, origen, abandono=None, rst=False):
        super().__init__(daemon=True)
        self.tipo, self.origen, self.abandono, self.rst = tipo, origen, abandono, rst
        self.esperar = 1 if tipo == "corta" else 30
        self.respuesta = None  # (status, headers, body)
        self.error = None
        self.enviada = self.terminada = None
        self.abandonada = False

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", PUERTO), timeout=5) as s:
                s.sendall(pedido("POST", "/leer", self.origen, json.dumps({"esperar": self.esperar}).encode()))
                self.enviada = time.monotonic()
                if self.tipo == "abandonada":
                    listo, _, _ = select.select([s], [], [], max(0.0, self.abandono - time.monotonic()))
                    if not listo:  # nothing came before leaving: leave
                        if self.rst:
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        self.abandonada = True
                        return
                    # An answer came while it was still there: it was a live requester after all.
                self.respuesta = analizar(leer_hasta_cierre(s, self.enviada + self.esperar + 10))
        except (OSError, ValueError) as e:
            self.error = repr(e)
        finally:
            self.terminada = time.monotonic()


def carga_estado(parar, origenes, cuenta, rng):
    while not parar.is_set():
        origen = rng.choice(origenes)
        try:
            fallo = fallo_estado(*consultar("GET", "/estado", origen), origen)
        except (OSError, ValueError) as e:
            fallo = f"GET /estado sin respuesta: {e!r}"
        cuenta.sumar("estado")
        if fallo:
            cuenta.mal(fallo)
        parar.wait(rng.uniform(0.0, 0.02))


def goteo(parar, intervalo, origen, cuenta):
    """A slow peer: a GET /estado one byte every `intervalo` seconds, again when the agent closes it."""
    datos = pedido("GET", "/estado", origen)
    while not parar.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", PUERTO), timeout=5)
        except OSError as e:
            cuenta.mal(f"un pedido lento no pudo conectarse: {e!r}")
            parar.wait(1)
            continue
        with s:
            cuenta.sumar("goteos")
            enviados = 0
            try:
                while enviados < len(datos) and not parar.wait(intervalo):
                    if select.select([s], [], [], 0)[0]:
                        break  # the agent closed it (or answered, which it may not) before the end
                    s.sendall(datos[enviados:enviados + 1])
                    enviados += 1
                if parar.is_set() and enviados < len(datos):
                    return
                if enviados < len(datos):
                    cuenta.sumar("goteos cerrados")
                    continue
                fallo = fallo_estado(*analizar(leer_hasta_cierre(s, time.monotonic() + 5)), origen)
                cuenta.sumar("goteos respondidos")
                if fallo:
                    cuenta.mal("pedido lento: " + fallo)
            except (OSError, ValueError):
                cuenta.sumar("goteos cerrados")


# ---- one cycle ----------------------------------------------------------------------------------------

def consultar_estado():
    respuesta = consultar("GET", "/estado", ORIGEN_DESARROLLO)
    fallo = fallo_estado(*respuesta, ORIGEN_DESARROLLO)
    if fallo:
        raise RuntimeError(fallo)
    return respuesta[2]


def esperar_estado(condicion, limite, que):
    ultimo = None
    hasta = time.monotonic() + limite
    while time.monotonic() < hasta:
        ultimo = consultar_estado()
        if condicion(ultimo):
            return ultimo
        time.sleep(0.05)
    raise RuntimeError(f"no llegó {que} en {limite} s (último GET /estado: {ultimo})")


def recoger(medidor, desde, cuenta, contexto):
    """POST /leer for a reading that GET /estado shows stored: it must come at once."""
    respuesta = consultar("POST", "/leer", ORIGEN_DESARROLLO, b'{"esperar": 1}', plazo=5)
    fallo = medidor.fallo_lectura(*respuesta, ORIGEN_DESARROLLO, desde, time.time())
    if fallo:
        cuenta.mal(f"{contexto}: la lectura guardada no se entregó: {fallo}")
        return False
    return True


def ciclo(numero, agente, medidor, origenes, rng, cuenta, primero=None):
    """One plug / read / unplug, counted into `cuenta`. The first one (primero: the wall time of the
    start) finds the meter plugged in since the start and files no requests."""
    enchufar = primero is None
    escenario = rng.choices(["abandonadas", "abandonada y viva", "vivas", "nadie"], weights=[3, 2, 1, 1])[0]
    if not enchufar:
        escenario = "nadie"
    vivas = rng.randint(1, 2) if escenario in ("abandonada y viva", "vivas") else 0
    abandonadas = {"abandonadas": rng.randint(1, 3), "abandonada y viva": rng.randint(1, 2)}.get(escenario, 0)
    cortas = 1 if enchufar and rng.random() < 0.3 else 0
    recoger_tras_desenchufe = rng.random() < 0.5
    contexto = f"ciclo {numero} ({escenario})"
    cuenta.sumar(f"escenario: {escenario}")

    desde_eventos = len(agente.leer_eventos()) if enchufar else 0
    inicio_pared = time.time() if enchufar else primero
    t0 = time.monotonic()
    enchufe = t0 + rng.uniform(0.3, 0.8) if enchufar else t0
    esperas = [Espera("corta", rng.choice(origenes)) for _ in range(cortas)]
    esperas += [Espera("viva", rng.choice(origenes)) for _ in range(vivas)]
    esperas += [Espera("abandonada", rng.choice(origenes), rng.uniform(t0 + 0.05, enchufe + ABANDONO_TRAS_ENCHUFE),
                       rst=rng.random() < 0.5) for _ in range(abandonadas)]
    rng.shuffle(esperas)
    for e in esperas:
        e.start()
    if enchufar:
        time.sleep(max(0.0, enchufe - time.monotonic()))
        agente.enchufe()

    hasta = time.monotonic() + PLAZO_DESCARGA
    while not descarga_completa(agente.leer_eventos(), desde_eventos) and time.monotonic() < hasta:
        time.sleep(0.05)
    dada = descarga_completa(agente.lineas_eventos, desde_eventos)
    registrada = esperar(lambda: agente.nuevas_lecturas_ok() > 0, limite=5) if dada else False
    for e in esperas:
        e.join(timeout=e.esperar + 15)
    final_pared = time.time()

    # Where the reading went.
    recibida = False
    for e in esperas:
        if e.is_alive():
            cuenta.mal(f"{contexto}: un POST /leer {e.tipo} sigue sin respuesta")
            continue
        if e.abandonada:
            cuenta.sumar("abandonadas RST" if e.rst else "abandonadas FIN")
            continue
        cuenta.sumar("leer")
        if e.error or e.respuesta is None:
            cuenta.mal(f"{contexto}: POST /leer {e.tipo} sin respuesta: {e.error}")
        elif e.tipo == "corta":
            if not es_sin_medidor(*e.respuesta, e.origen) or not 0.8 <= e.terminada - e.enviada <= 4:
                cuenta.mal(f"{contexto}: POST /leer esperar 1: {e.respuesta[2]} a los {e.terminada - e.enviada:.2f} s")
        else:
            fallo = medidor.fallo_lectura(*e.respuesta, e.origen, inicio_pared, final_pared)
            if fallo:
                cuenta.mal(f"{contexto}: POST /leer {e.tipo}: {fallo}")
            else:
                recibida = True
    if dada and not registrada:
        cuenta.mal(f"{contexto}: el medidor dio sus registros pero el registro del agente no dice 'lectura OK'")
    if dada:
        cuenta.sumar("dadas")

    # The log line comes just before the hand-out: a reading that went to no live request shows as
    # stored a moment later, or never.
    guardada = not recibida and dada and esperar(lambda: consultar_estado()["disponible"], limite=2)
    guardada = guardada or consultar_estado()["disponible"]
    if recibida and guardada:
        cuenta.mal(f"{contexto}: la lectura se entregó a la página y además quedó guardada")
    recogida = False
    if guardada and not recibida and not recoger_tras_desenchufe:
        recogida = recoger(medidor, inicio_pared, cuenta, contexto)

    agente.enchufe()  # unplugs it
    hasta = time.monotonic() + 10
    while "desconexion" not in agente.leer_eventos()[desde_eventos:] and time.monotonic() < hasta:
        time.sleep(0.05)
    estado = esperar_estado(lambda e: not e["conectado"], 10, "la desconexión")
    if guardada and not recibida and recoger_tras_desenchufe:
        if not estado["disponible"]:
            cuenta.mal(f"{contexto}: la lectura guardada no sobrevivió a la desconexión")
        else:
            recogida = recoger(medidor, inicio_pared, cuenta, contexto)
    if consultar_estado()["disponible"]:
        cuenta.mal(f"{contexto}: sigue habiendo una lectura guardada después de entregarla")

    if dada:
        if recibida:
            cuenta.sumar("entregadas a pedidos en espera")
        elif recogida:
            cuenta.sumar("entregadas guardadas")
        else:
            cuenta.sumar("perdidas")
            cuenta.sumar(f"perdidas: {escenario}")
    else:
        cuenta.mal(f"{contexto}: el medidor no dio su lectura en {PLAZO_DESCARGA:.0f} s")


# ---- the run ----------------------------------------------------------------------------------------

def pagina_de(binario):
    cache = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(binario))), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for linea in f:
                if linea.startswith("RQ_PAGINA:"):
                    return linea.split("=", 1)[1].strip()
    except OSError:
        pass
    return "https://rivivu.tarsen.com"


def main():
    p = argparse.ArgumentParser(description="Prueba de resistencia del agente con el medidor emulado.")
    p.add_argument("--segundos", type=float, default=180, help="duración (180)")
    p.add_argument("--ciclos", type=int, default=0, help="a lo sumo tantos ciclos (0: los que entren)")
    p.add_argument("--semilla", type=int, default=None)
    p.add_argument("--agente", default=os.path.join(RAIZ, "build/default/src/app/rivivu-quibel"))
    p.add_argument("--emulador", default=os.path.join(RAIZ, "build/default/tools/meter/rq-medidor-emulado"))
    p.add_argument("--pagina", default=None, help="el origen de la página (RQ_PAGINA de la compilación)")
    p.add_argument("--consultas", type=int, default=4, help="hilos de GET /estado (4)")
    p.add_argument("--lentos", type=int, default=4, help="pedidos lentos (4)")
    p.add_argument("--goteo", type=float, default=3.0, help="segundos entre byte y byte de un pedido lento (3)")
    a = p.parse_args()
    for ruta in (a.agente, a.emulador):
        if not os.access(ruta, os.X_OK):
            print(f"no encuentro {ruta}: compilá antes (cmake --build --preset default)", file=sys.stderr)
            return 2
    if puerto_responde():
        print(f"el puerto {PUERTO} está ocupado: corré esto dentro de tests/e2e/aislar.sh", file=sys.stderr)
        return 2
    semilla = a.semilla if a.semilla is not None else random.randrange(1 << 30)
    rng = random.Random(semilla)
    pagina = a.pagina or pagina_de(os.path.abspath(a.agente))
    origenes = [ORIGEN_DESARROLLO, pagina]
    medidor = Medidor(rng)
    cuenta = Cuenta()
    hogar = Hogar("rq-soak-")
    carpeta = tempfile.mkdtemp(prefix="rq-soak-emulado-")
    agente = Agente(os.path.abspath(a.emulador), os.path.abspath(a.agente), medidor, hogar, carpeta)
    parar = threading.Event()
    hilos = []
    ciclos = 0
    try:
        arranque = time.time()
        agente.arrancar()
        # The meter is plugged in from the start: the first cycle is the agent's first download.
        ciclo(0, agente, medidor, origenes, rng, cuenta, primero=arranque)
        ciclos = 1
        inicio = mayor = agente.memoria()
        hilos = [threading.Thread(target=carga_estado, args=(parar, origenes, cuenta, random.Random(semilla + i)),
                                  daemon=True) for i in range(a.consultas)]
        hilos += [threading.Thread(target=goteo, args=(parar, a.goteo, origenes[i % 2], cuenta), daemon=True)
                  for i in range(a.lentos)]
        for h in hilos:
            h.start()
        fin = time.monotonic() + a.segundos
        while time.monotonic() < fin and (a.ciclos == 0 or ciclos < a.ciclos):
            ciclo(ciclos, agente, medidor, origenes, rng, cuenta)
            ciclos += 1
            rss, fds = agente.memoria()
            mayor = (max(mayor[0], rss), max(mayor[1], fds))
            time.sleep(rng.uniform(0.0, 0.5))
        parar.set()
        for h in hilos:
            h.join(timeout=a.goteo + 10)
        # The last word on what is stored: GET /estado, and a final POST /leer collects it.
        if consultar_estado()["disponible"]:
            cuenta.mal("al final quedaba una lectura guardada")
            recoger(medidor, 0, cuenta, "final")
        # Closed connections are the agent's to let go of: give it a moment.
        esperar(lambda: agente.memoria()[1] <= inicio[1], limite=5)
        final = agente.memoria()
    except (RuntimeError, OSError, ValueError) as e:
        parar.set()
        print(f"la prueba no pudo seguir: {e}", file=sys.stderr)
        with open(agente.salida.name, errors="replace") as f:
            print(f.read()[-2000:], file=sys.stderr)
        return 2
    finally:
        parar.set()
        agente.terminar()
        hogar.borrar()
        shutil.rmtree(carpeta, ignore_errors=True)

    perdidas = cuenta["perdidas"]
    print(f"Prueba de resistencia: {a.segundos:.0f} s, semilla {semilla}, medidor {medidor.serie} "
          f"({len(medidor.registros)} bytes de registros)")
    print(f"  ciclos (enchufar, leer, desenchufar)  {ciclos}")
    escenarios = ", ".join(f"{k[11:]}: {v}" for k, v in sorted(cuenta.n.items()) if k.startswith("escenario: "))
    print(f"    según los pedidos de cada ciclo      {escenarios}")
    print(f"  lecturas dadas por el medidor         {cuenta['dadas']}")
    print(f"  lecturas entregadas                   {cuenta['entregadas a pedidos en espera'] + cuenta['entregadas guardadas']}"
          f"  ({cuenta['entregadas a pedidos en espera']} a pedidos en espera, "
          f"{cuenta['entregadas guardadas']} guardadas y retiradas después)")
    detalle = ", ".join(f"{k[10:]}: {v}" for k, v in sorted(cuenta.n.items()) if k.startswith("perdidas: "))
    print(f"  lecturas perdidas                     {perdidas}" + (f"  ({detalle})" if detalle else ""))
    print(f"  respuestas equivocadas                {cuenta.equivocadas}  de {cuenta['estado']} GET /estado "
          f"y {cuenta['leer']} POST /leer")
    print(f"  esperas abandonadas                   {cuenta['abandonadas FIN']} con FIN, {cuenta['abandonadas RST']} con RST")
    print(f"  pedidos lentos                        {cuenta['goteos']} conexiones, {cuenta['goteos cerrados']} "
          f"cerradas por el agente, {cuenta['goteos respondidos']} respondidas")
    print(f"  RSS del agente                        {inicio[0]} kB al empezar, {final[0]} kB al final "
          f"(a lo sumo {mayor[0]} kB entre ciclos)")
    print(f"  descriptores abiertos del agente      {inicio[1]} al empezar, {final[1]} al final "
          f"(a lo sumo {mayor[1]} entre ciclos, con los pedidos lentos)")
    for texto in cuenta.ejemplos:
        print("  MAL: " + texto)
    if cuenta.equivocadas > len(cuenta.ejemplos):
        print(f"  … y {cuenta.equivocadas - len(cuenta.ejemplos)} más")
    return 1 if perdidas or cuenta.equivocadas else 0


if __name__ == "__main__":
    sys.exit(main())
