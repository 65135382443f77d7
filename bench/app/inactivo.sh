#!/usr/bin/env bash
# What the agent costs while it waits: no meter attached, no requests. Prints the CPU time its
# threads used over the window (from /proc/PID/task/*/schedstat, in nanoseconds: the tick counts of
# /proc/PID/stat are far too coarse for this), its wakeups per second (the context switches of
# all its threads, voluntary and not, from /proc/PID/task/*/status) and its resident memory at the
# end, headless and with the tray shown (Xvfb + trayer). In the same window runs the reference:
# a loop that sleeps 0.25 s, as the watch loop does, and nothing else; its figures and the
# agent's ratios to them are printed beside.
#
#   bench/app/inactivo.sh [AGENT_BINARY] [SECONDS]
#
# Goals: headless, wakeups/s <= 4.5 and CPU <= 1.5 x the sleep loop; with the tray, CPU and
# wakeups within 10 % of headless; RSS under 8 MiB headless, under 40 MiB with the tray.
# The agent binds 127.0.0.1:47823: run it in a network namespace of its own
# (tests/e2e/aislar.sh bench/app/inactivo.sh) when anything else may hold that port.
set -euo pipefail

raiz="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
binario="${1:-$raiz/build/default/src/app/rivivu-quibel}"
segundos="${2:-60}"
[[ -x "$binario" ]] || { echo "no encuentro el agente: $binario" >&2; exit 2; }

trabajo="$(mktemp -d /tmp/rq-inactivo-XXXXXX)"
pids=()
limpiar() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$trabajo"
}
trap limpiar EXIT

puerto_responde() { (exec 3<>/dev/tcp/127.0.0.1/47823) 2>/dev/null; }

# Sum of the CPU time (ns) of every thread of the process.
cpu_ns() {
  local total=0 t
  for t in /proc/"$1"/task/*/schedstat; do
    read -r ns _ < "$t" || continue
    total=$((total + ns))
  done
  echo "$total"
}

# One line per thread: "name ns".
hilos_ns() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(cat "$t/comm" 2>/dev/null)" "$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"
  done
}

# Context switches of every thread of the process, voluntary and not: how often it woke.
cambios() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# The reference: sleeps 0.25 s, forever.
cc -O2 -x c -o "$trabajo/dormir" - <<'C'
#include <time.h>
int main(void) {
  const struct timespec cuarto = {0, 250000000};
  for (;;) nanosleep(&cuarto, 0);
}
C

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/$3"; }

# medir MODE GOAL_MIB [VAR=VALUE...]: starts the agent with a fresh home and that environment,
# waits until it serves, lets it settle, then measures for $segundos.
medir() {
  local modo="$1" meta="$2"; shift 2
  local casa="$trabajo/$modo"
  mkdir -p "$casa/run"; chmod 700 "$casa/run"
  env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$casa" XDG_RUNTIME_DIR="$casa/run" XDG_CONFIG_DIRS="$casa/etc-xdg" "$@" "$binario" >"$casa/salida" 2>"$casa/error" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do puerto_responde && break; sleep 0.1; done
  puerto_responde || { echo "$modo: el agente no empezó a servir" >&2; cat "$casa/error" >&2; exit 1; }
  sleep 2
  "$trabajo/dormir" &
  local ref=$!
  pids+=("$ref")
  local antes despues cAntes cDespues rAntes rDespues rcAntes rcDespues
  antes=$(cpu_ns "$pid"); cAntes=$(cambios "$pid")
  rAntes=$(cpu_ns "$ref"); rcAntes=$(cambios "$ref")
  hilos_ns "$pid" > "$casa/hilos-antes"
  sleep "$segundos"
  despues=$(cpu_ns "$pid"); cDespues=$(cambios "$pid")
  rDespues=$(cpu_ns "$ref"); rcDespues=$(cambios "$ref")
  kill "$ref"
  hilos_ns "$pid" > "$casa/hilos-despues"
  local rss pss hilos
  rss=$(kib "$pid" VmRSS status)
  pss=$(kib "$pid" Pss smaps_rollup)
  hilos=$(ls /proc/"$pid"/task | wc -l)
  awk -v m="$modo" -v ns=$((despues - antes)) -v s="$segundos" -v rss="$rss" -v pss="$pss" -v h="$hilos" -v meta="$meta" \
      -v c=$((cDespues - cAntes)) -v rns=$((rDespues - rAntes)) -v rc=$((rcDespues - rcAntes)) 'BEGIN {
    printf "%-13s %10.3f %10.4f %10.2f %9.1f %9.1f %7d\n", m, ns / 1e6, ns / (s * 1e9) * 100, c / s, rss / 1024, pss / 1024, h
    printf "%-13s %10.3f %10.4f %10.2f\n", "  (dormir)", rns / 1e6, rns / (s * 1e9) * 100, rc / s
    printf "  razón agente/dormir: CPU %.2f, despertares %.2f   (metas sin pantalla: CPU <= 1.5, despertares/s <= 4.5; RSS < %s MiB)\n", (rns > 0) ? ns / rns : 0, (rc > 0) ? c / rc : 0, meta
  }' | tee -a "$trabajo/resumen"
  # Where the time went, thread by thread (threads that came and went in between are not listed).
  awk -v s="$segundos" 'NR == FNR { antes[$1] += $2; next } { ahora[$1] += $2 }
    END { for (h in ahora) { d = ahora[h] - antes[h]; if (d > 0) printf "    %-16s %9.3f ms %8.4f %%\n", h, d / 1e6, d / (s * 1e9) * 100 } }' \
    "$casa/hilos-antes" "$casa/hilos-despues" | sort -k2 -rn
  kill "$pid"; wait "$pid" 2>/dev/null || true
  for _ in $(seq 50); do puerto_responde || break; sleep 0.1; done
}

if puerto_responde; then
  echo "el puerto 47823 ya está ocupado: cerrá el agente que lo usa y volvé a probar" >&2
  exit 2
fi

printf "Idle cost of %s over %s s (no meter, no requests)\n" "$binario" "$segundos"
printf "%-13s %10s %10s %10s %9s %9s %7s\n" "mode" "cpu_ms" "cpu_%core" "wakeups/s" "rss_MiB" "pss_MiB" "threads"

medir sin-pantalla 8

if command -v Xvfb >/dev/null && command -v trayer >/dev/null; then
  exec 4>"$trabajo/display"
  Xvfb -displayfd 4 -noreset -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
  pids+=("$!")
  exec 4>&-
  for _ in $(seq 100); do [[ -s "$trabajo/display" ]] && break; sleep 0.1; done
  pantalla=":$(tr -d '\n' < "$trabajo/display")"
  for _ in $(seq 100); do DISPLAY="$pantalla" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  DISPLAY="$pantalla" trayer --edge top --align right --widthtype request --height 32 --transparent false >/dev/null 2>&1 &
  pids+=("$!")
  sleep 1
  # The alert from the build tree is dismissed first, so the window is the agent at rest.
  (
    for _ in $(seq 100); do
      w=$(DISPLAY="$pantalla" xdotool search --onlyvisible --name '^Rivivu Quibel$' 2>/dev/null | head -1) || true
      if [[ -n "$w" ]]; then DISPLAY="$pantalla" xdotool windowfocus --sync "$w" key Return 2>/dev/null; break; fi
      sleep 0.1
    done
  ) &
  medir bandeja 40 DISPLAY="$pantalla"
else
  echo "bandeja: Xvfb or trayer missing, not measured"
fi

# With the tray against headless, from the two windows' figures.
awk '$1 == "sin-pantalla" { c0 = $2; w0 = $4 } $1 == "bandeja" { c1 = $2; w1 = $4 }
  END { if (c0 > 0 && c1 > 0) printf "bandeja/sin pantalla: CPU %.2f, despertares %.2f   (meta: dentro del 10 %%)\n", c1 / c0, w1 / w0 }' "$trabajo/resumen"
