#!/usr/bin/env bash
# Memory after abandoned long-polls: pages that ask for a reading willing to wait 120 s and leave
# at once must leave nothing behind (their time-outs are cancelled with them). Starts the
# development agent with its simulated meter unplugged (so every request has to wait), measures
# its resident memory at rest, after a warm-up of 1,000 abandoned requests, at its peak during
# 100,000 more, and once they have been handled; prints the figures.
#
#   bench/app/abandonos.sh [BUILD_DIR] [REQUESTS]
#
# Then the same requests against the floor (bench/server/piso.c holding every connection until
# its peer leaves), timed alike, with each server's CPU time per connection.
# Goals: the RSS at the end within 2 MiB of where it started; the time at most 1.5 x the floor's.
# The agent binds 127.0.0.1:47823, so run it in a network namespace of its own:
# tests/e2e/aislar.sh bench/app/abandonos.sh
set -euo pipefail

raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
construccion="${1:-$raiz/build/default}"
peticiones="${2:-100000}"
agente="$construccion/tools/simulado/rivivu-quibel-simulado"
cliente="$construccion/bench/app/rq_bench_abandonos"
for b in "$agente" "$cliente"; do [[ -x "$b" ]] || { echo "no encuentro $b (cmake --build $construccion)" >&2; exit 2; }; done

trabajo="$(mktemp -d /tmp/rq-abandonos-XXXXXX)"
pid=""
limpiar() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$trabajo"
}
trap limpiar EXIT

puerto_responde() { (exec 3<>/dev/tcp/127.0.0.1/47823) 2>/dev/null; }
rss() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status"; }
# Waits until the agent has been idle (no CPU time used) for half a second.
reposar() {
  local antes ahora
  antes=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  for _ in $(seq 600); do
    sleep 0.5
    ahora=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    [[ "$ahora" == "$antes" ]] && return 0
    antes=$ahora
  done
}

if puerto_responde; then
  echo "el puerto 47823 ya está ocupado: corré esto dentro de tests/e2e/aislar.sh" >&2
  exit 2
fi

mkdir -p "$trabajo/run"; chmod 700 "$trabajo/run"
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$trabajo" XDG_RUNTIME_DIR="$trabajo/run" XDG_CONFIG_DIRS="$trabajo/etc-xdg" "$agente" --desenchufado >"$trabajo/salida" 2>"$trabajo/error" &
pid=$!
for _ in $(seq 100); do puerto_responde && break; sleep 0.1; done
puerto_responde || { echo "el agente no empezó a servir" >&2; cat "$trabajo/error" >&2; exit 1; }
reposar
inicio=$(rss)

"$cliente" 47823 1000 4 >/dev/null
reposar
calentado=$(rss)

pico=$inicio
( while kill -0 "$pid" 2>/dev/null; do rss; sleep 0.05; done ) >"$trabajo/muestras" &
muestreo=$!
tics() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
c0=$(tics "$pid")
t0=$(date +%s.%N)
fallidas=$("$cliente" 47823 "$peticiones" 4)
t1=$(date +%s.%N)
reposar
c1=$(tics "$pid")
kill "$muestreo" 2>/dev/null; wait "$muestreo" 2>/dev/null || true
final=$(rss)
pico=$(sort -n "$trabajo/muestras" | tail -1)
estado=$(curl -s -H 'Origin: http://localhost:8765' http://127.0.0.1:47823/estado || true)

awk -v n="$peticiones" -v f="$fallidas" -v a="$inicio" -v c="$calentado" -v p="$pico" -v z="$final" \
    -v t0="$t0" -v t1="$t1" 'BEGIN {
  printf "Abandoned long-polls (POST /leer {\"esperar\":120}, closed at once): %d sent in %.1f s, %d failed\n", n, t1 - t0, f
  printf "  RSS at rest        %8.2f MiB\n", a / 1024
  printf "  after 1,000 warm-up %7.2f MiB\n", c / 1024
  printf "  peak               %8.2f MiB\n", p / 1024
  printf "  after %d     %8.2f MiB   (%+.2f MiB from rest; goal within 2 MiB)\n", n, z / 1024, (z - a) / 1024
  exit (z - a <= 2048 ? 0 : 1)
}' && resultado=0 || resultado=1
echo "  /estado afterwards: $estado"

# The floor, the same requests.
echo '{}' >"$trabajo/cuerpo.json"
cc -O2 -o "$trabajo/piso" "$raiz/bench/server/piso.c"
"$trabajo/piso" 47825 "$trabajo/cuerpo.json" http://localhost:8765 retener >/dev/null &
piso=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/47825) 2>/dev/null && break; sleep 0.05; done
"$cliente" 47825 1000 4 >/dev/null
sleep 1  # the warm-up's TIME_WAIT ports settle as the agent's did
p0=$(tics "$piso")
s0=$(date +%s.%N)
"$cliente" 47825 "$peticiones" 4 >/dev/null
s1=$(date +%s.%N)
p1=$(tics "$piso")
kill "$piso"
awk -v n="$peticiones" -v t0="$t0" -v t1="$t1" -v s0="$s0" -v s1="$s1" -v c=$((c1 - c0)) -v p=$((p1 - p0)) \
    -v hz="$(getconf CLK_TCK)" 'BEGIN {
  printf "  time: agent %.2f s, floor %.2f s, ratio %.2f (goal <= 1.5)\n", t1 - t0, s1 - s0, (t1 - t0) / (s1 - s0)
  printf "  CPU per connection: agent %.1f us, floor %.1f us, ratio %.2f\n", c / hz * 1e6 / n, p / hz * 1e6 / n, (p > 0) ? c / p : 0
}'
exit "$resultado"
