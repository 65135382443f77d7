#!/usr/bin/env python3
"""The gap of a live upgrade: how long pages go unanswered while the agent re-executes its new file.

    python3 bench/app/actualizacion.py [UPGRADES]

The Release agent runs headless (its own HOME, no meter, so it is idle) from a copy laid out as the
package installs it (<root>/usr/bin/rivivu-quibel and the stamp <root>/usr/lib/rivivu-quibel/
actualizado), under a steady load: RQ_ACTUALIZACION_HILOS (4) clients that each ask GET /estado,
one connection per request, with a 0.5 ms pause between requests (rq_bench_cliente carga). Each
upgrade replaces the file as dpkg does (the same build copied beside it and renamed over it, then
the stamp rewritten), and the agent, idle, re-executes it in its own process, handing the new
image its listening socket. For each upgrade, from the replacement until the new image answers:

  gap        the longest time in which no request was answered (the largest interval between two
             consecutive answers, all clients together)
  slowest    the longest single request
  refused    connections refused (expected: 0; the port is never free)
  failed     any other failure (reset, closed without an answer)

and, as the reference, the same figures over a window of the same load with no upgrade. Every
figure is printed; nothing here passes or fails but the run itself.

Runs itself in a network namespace of its own (tests/e2e/aislar.sh). Environment: RQ_BENCH_DIR
(Release build folder, default build/bench; built unless RQ_ACTUALIZACION_AGENTE and
RQ_ACTUALIZACION_CLIENTE name the binaries).
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

AQUI = os.path.dirname(os.path.abspath(__file__))
RAIZ = os.path.dirname(os.path.dirname(AQUI))
sys.path.insert(0, os.path.join(RAIZ, "tests", "integration"))
sys.path.insert(0, os.path.join(RAIZ, "bench"))
import release  # noqa: E402
from agente import PUERTO, Agente, Hogar, esperar, puerto_responde  # noqa: E402  the upgrade test's machinery


def construir():
    agente, cliente = os.environ.get("RQ_ACTUALIZACION_AGENTE"), os.environ.get("RQ_ACTUALIZACION_CLIENTE")
    if agente and cliente:
        return agente, cliente
    carpeta = release.construir(["rivivu-quibel", "rq_bench_cliente"])
    return os.path.join(carpeta, "src/app/rivivu-quibel"), os.path.join(carpeta, "bench/server/rq_bench_cliente")


class Carga:
    """The steady load, from its start until terminar()."""

    def __init__(self, cliente, hilos):
        self.proceso = subprocess.Popen([cliente, "carga", str(PUERTO), str(hilos), "500"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        if self.proceso.stdout.readline().strip() != "cargando":
            raise RuntimeError("el cliente de carga no empezó")

    def terminar(self):
        salida, _ = self.proceso.communicate(timeout=60)
        return [(float(a), float(b), int(r)) for a, b, r in (linea.split() for linea in salida.splitlines())]


def figuras(pedidos, desde, hasta):
    """gap, slowest (ms), refused, failed and answered, over the requests under way in [desde, hasta]."""
    dentro = [p for p in pedidos if p[0] <= hasta and p[1] >= desde]
    respuestas = sorted(b for _, b, r in dentro if r == 0)
    marcas = [desde] + [t for t in respuestas if desde <= t <= hasta] + [hasta]
    hueco = max(b - a for a, b in zip(marcas, marcas[1:]))
    return {
        "hueco": hueco * 1000,
        "lento": max((b - a for a, b, r in dentro if r == 0), default=0) * 1000,
        "rechazados": sum(1 for p in dentro if p[2] == 1),
        "fallidos": sum(1 for p in dentro if p[2] == 2),
        "respondidos": len(respuestas),
    }


def main():
    if not os.environ.get("RQ_ACTUALIZACION_AISLADO"):
        agente, cliente = construir()
        os.environ.update(RQ_ACTUALIZACION_AGENTE=os.path.abspath(agente), RQ_ACTUALIZACION_CLIENTE=os.path.abspath(cliente),
                          RQ_ACTUALIZACION_AISLADO="1")
        os.execvp("bash", ["bash", os.path.join(RAIZ, "tests/e2e/aislar.sh"), sys.executable,
                           os.path.abspath(__file__)] + sys.argv[1:])
    binario, cliente = os.environ["RQ_ACTUALIZACION_AGENTE"], os.environ["RQ_ACTUALIZACION_CLIENTE"]
    veces = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    hilos = int(os.environ.get("RQ_ACTUALIZACION_HILOS", "4"))
    if puerto_responde():
        sys.exit(f"el puerto {PUERTO} está ocupado")
    version = subprocess.run([binario, "--version"], capture_output=True, text=True, check=True).stdout.split()[-1]

    hogar = Hogar("rq-bench-actualizacion-")
    agente = None
    try:
        # The package's layout, as the upgrade test lays it out.
        ejecutable = os.path.join(hogar.raiz, "usr", "bin", "rivivu-quibel")
        sello = os.path.join(hogar.raiz, "usr", "lib", "rivivu-quibel", "actualizado")
        os.makedirs(os.path.dirname(ejecutable))
        os.makedirs(os.path.dirname(sello))
        shutil.copy2(binario, ejecutable)
        with open(sello, "w") as f:
            f.write(version + "\n")
        agente = Agente(ejecutable, hogar.entorno())
        if not esperar(puerto_responde, limite=20):
            sys.exit("el agente no empezó a atender:\n" + agente.texto_error())
        pid = agente.proceso.pid

        def inicios():
            return sum("inicio de Rivivu Quibel" in linea for linea in hogar.lineas_log())

        carga = Carga(cliente, hilos)
        time.sleep(1.0)
        # The reference: a window of the same load, no upgrade.
        referencia = (time.monotonic(), time.monotonic() + 1.0)
        time.sleep(1.2)
        ventanas = []
        for _ in range(veces):
            antes = inicios()
            desde = time.monotonic()
            nuevo = ejecutable + ".dpkg-new"
            shutil.copy2(binario, nuevo)
            os.rename(nuevo, ejecutable)
            with open(sello, "w") as f:
                f.write(version + "\n")
            if not esperar(lambda: inicios() > antes, limite=20, paso=0.01):
                sys.exit("el agente no se actualizó:\n" + "\n".join(hogar.lineas_log()))
            # The new image has started; its first answers come within the half second after.
            ventanas.append((desde, time.monotonic() + 0.5))
            time.sleep(1.0)
        pedidos = carga.terminar()
        if agente.proceso.pid != pid or agente.proceso.poll() is not None:
            sys.exit("el agente terminó durante las actualizaciones:\n" + agente.texto_error())
    finally:
        if agente:
            agente.matar()
        hogar.borrar()

    ref = figuras(pedidos, *referencia)
    medidas = [figuras(pedidos, a, b) for a, b in ventanas]
    print(f"Actualización en vivo bajo carga ({hilos} clientes de GET /estado, una conexión por pedido, 0,5 ms "
          f"entre pedidos); {veces} actualizaciones; carga de la máquina: {os.getloadavg()[0]:.1f}")
    print(f"{'':<24}{'hueco ms':>10}{'más lento ms':>14}{'rechazados':>12}{'fallidos':>10}{'respondidos':>13}{'ventana ms':>12}")
    for i, (m, (a, b)) in enumerate(zip(medidas, ventanas), 1):
        print(f"{'actualización %d' % i:<24}{m['hueco']:>10.1f}{m['lento']:>14.1f}{m['rechazados']:>12}"
              f"{m['fallidos']:>10}{m['respondidos']:>13}{(b - a) * 1000:>12.0f}")
    print(f"{'sin actualizar':<24}{ref['hueco']:>10.1f}{ref['lento']:>14.1f}{ref['rechazados']:>12}"
          f"{ref['fallidos']:>10}{ref['respondidos']:>13}{1000:>12.0f}")
    huecos = [m["hueco"] for m in medidas]
    print(f"hueco más largo sin aceptar conexiones durante una actualización: mediana {statistics.median(huecos):.1f} ms, "
          f"máximo {max(huecos):.1f} ms (sin actualizar: {ref['hueco']:.1f} ms); rechazadas: "
          f"{sum(m['rechazados'] for m in medidas)} (se espera 0)")


if __name__ == "__main__":
    main()
