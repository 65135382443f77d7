#!/usr/bin/env bash
# The agent's HTTP service against its references, side by side in one run (printed figures,
# not pass/fail tests). Three servers answer GET /estado with the same JSON and the same CORS
# headers, one connection per request:
#   agente  the agent itself (headless, its own HOME, no meter), with its peer check;
#   nginx   one worker, keepalive_timeout 0, the agent's body as a fixed answer;
#   piso    bench/server/piso.c: one epoll thread, a pre-built answer, closes like the agent.
# For every wrk set (-c1, -c32, -c128) the three run interleaved over the rounds, and the script
# prints requests/s, CPU microseconds per request (the server process's own utime+stime from
# /proc/PID/stat, before and after), p50 and p99 latency (wrk --latency), each as
# min/median/max over the rounds, and the ratios of the agent's medians to the references'.
# Goals (medians): at -c1 CPU per request <= 1.0 x nginx and <= 1.15 x the floor, requests/s
# >= 1.0 x nginx; p50 at -c32 and -c128 <= 1.25 x the floor. Then the agent's RSS, which must stay
# under 8 MiB after all of it.
#
# Runs itself in a network namespace of its own (tests/e2e/aislar.sh), so the agent binds its
# fixed port 47823 beside whatever else runs on this machine.
# Environment: RQ_BENCH_DIR (build folder, default build/bench: Release, no tests),
# RQ_BENCH_AGENTE (an agent binary to use instead of building one), RQ_BENCH_RONDAS (3),
# RQ_BENCH_SEGUNDOS (5 per wrk run), RQ_BENCH_WRK ("-t1 -c1,-t2 -c32,-t2 -c128": sets separated
# by commas).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
raiz=$PWD

if [[ -z "${RQ_BENCH_AISLADO:-}" ]]; then
  dir=${RQ_BENCH_DIR:-build/bench}
  if [[ -z "${RQ_BENCH_AGENTE:-}" ]]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRQ_TESTS=OFF -DRQ_WERROR=OFF >/dev/null
    cmake --build "$dir" --target rivivu-quibel rq_bench_cliente rq_bench_dueno -j 6 >/dev/null
    RQ_BENCH_AGENTE="$raiz/$dir/src/app/rivivu-quibel"
    RQ_BENCH_CLIENTES="$raiz/$dir/bench/server"
  fi
  export RQ_BENCH_AGENTE RQ_BENCH_CLIENTES RQ_BENCH_AISLADO=1
  exec bash tests/e2e/aislar.sh bash "$raiz/bench/server/bench.sh" "$@"
fi

agente=$RQ_BENCH_AGENTE
rondas=${RQ_BENCH_RONDAS:-3}
segundos=${RQ_BENCH_SEGUNDOS:-5}
IFS=',' read -r -a conjuntosWrk <<<"${RQ_BENCH_WRK:--t1 -c1,-t2 -c32,-t2 -c128}"
origen="http://localhost:8765"
puertoAgente=47823
puertoNginx=47824
puertoPiso=47825

tmp=$(mktemp -d /tmp/rq-bench-servidor-XXXXXX)
pids=()
limpiar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap limpiar EXIT

responde() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
esperarPuerto() {
  for _ in $(seq 200); do responde "$1" && return 0; sleep 0.025; done
  echo "nada escucha en el puerto $1" >&2
  exit 1
}
if responde "$puertoAgente"; then echo "el puerto $puertoAgente ya está ocupado" >&2; exit 2; fi

# ---- the agent, headless, in a home of its own ----
mkdir -p "$tmp/casa/run"
chmod 700 "$tmp/casa/run"
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$tmp/casa" XDG_RUNTIME_DIR="$tmp/casa/run" "$agente" >"$tmp/agente.out" 2>"$tmp/agente.err" &
pidAgente=$!
pids+=("$pidAgente")
esperarPuerto "$puertoAgente"

# The agent's own body, for the references to send.
curl -s -H "Origin: $origen" "http://127.0.0.1:$puertoAgente/estado" >"$tmp/cuerpo.json"
[[ -s "$tmp/cuerpo.json" ]] || { echo "el agente no contestó GET /estado" >&2; exit 1; }

# ---- nginx, one worker, no keep-alive ----
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process on;
error_log $tmp/nginx/error.log;
pid $tmp/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_timeout 0;
  client_body_temp_path $tmp/nginx/cuerpo;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$puertoNginx backlog=4096;
    location = /estado {
      default_type application/json;
      add_header Cache-Control no-store;
      add_header Access-Control-Allow-Origin $origen;
      add_header Vary Origin;
      return 200 '$(cat "$tmp/cuerpo.json")';
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=("$!")
esperarPuerto "$puertoNginx"
pidNginx=$(pgrep -P "$(cat "$tmp/nginx/nginx.pid")" | head -1)  # the worker

# ---- the floor ----
cc -O2 -o "$tmp/piso" bench/server/piso.c
"$tmp/piso" "$puertoPiso" "$tmp/cuerpo.json" "$origen" >"$tmp/piso.out" &
pidPiso=$!
pids+=("$pidPiso")
esperarPuerto "$puertoPiso"

declare -A pidDe=([agente]=$pidAgente [nginx]=$pidNginx [piso]=$pidPiso)
declare -A puertoDe=([agente]=$puertoAgente [nginx]=$puertoNginx [piso]=$puertoPiso)
servidores=(agente nginx piso)
tic=$(getconf CLK_TCK)

cpuTics() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# wrk's latency in microseconds, from "123.45us", "1.20ms" or "1.01s".
microsegundos() {
  awk '{ v = $1; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
         f = (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "s") ? 1e6 : 1; printf "%.1f\n", v * f }'
}
# One wrk run against one server; appends "rps cpu_us_per_request p50_us p99_us" to its file.
medir() {
  local nombre=$1 pid=${pidDe[$1]} puerto=${puertoDe[$1]}
  local antes despues
  antes=$(cpuTics "$pid")
  wrk "${opcionesWrk[@]}" --latency -d"${segundos}s" -H "Origin: $origen" "http://127.0.0.1:$puerto/estado" >"$tmp/wrk.out" 2>&1
  despues=$(cpuTics "$pid")
  if grep -q 'Socket errors\|Non-2xx' "$tmp/wrk.out"; then grep 'Socket errors\|Non-2xx' "$tmp/wrk.out" | sed "s/^/  ($nombre) /" >&2; fi
  local rps peticiones p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")
  peticiones=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$tmp/wrk.out" | microsegundos)
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out" | microsegundos)
  awk -v r="$rps" -v n="$peticiones" -v c=$((despues - antes)) -v t="$tic" -v a="$p50" -v b="$p99" \
    'BEGIN { printf "%s %.2f %s %s\n", r, c / t * 1e6 / n, a, b }' >>"$tmp/$nombre.txt"
}

# "min median max" of column $2 of file $1.
resumen() {
  awk -v k="$2" '{print $k}' "$1" | sort -g | awk '{v[NR]=$1} END {
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%s %s %s\n", v[1], m, v[NR] }'
}

echo "GET /estado, una conexión por petición; $rondas rondas intercaladas de ${segundos} s; carga: $(cut -d' ' -f1-3 /proc/loadavg)"
for conjunto in "${conjuntosWrk[@]}"; do
  read -r -a opcionesWrk <<<"$conjunto"
  for s in "${servidores[@]}"; do
    : >"$tmp/$s.txt"
    wrk "${opcionesWrk[@]}" -d1s -H "Origin: $origen" "http://127.0.0.1:${puertoDe[$s]}/estado" >/dev/null 2>&1 || true
  done
  for r in $(seq "$rondas"); do
    for s in "${servidores[@]}"; do medir "$s"; done
  done
  echo
  echo "== wrk ${opcionesWrk[*]} =="
  printf '%-8s %-26s %-26s %-26s %-26s\n' "" "peticiones/s" "CPU µs/petición" "p50 µs" "p99 µs"
  printf '%-8s %-26s %-26s %-26s %-26s\n' "" "(mín mediana máx)" "(mín mediana máx)" "(mín mediana máx)" "(mín mediana máx)"
  declare -A mediana=()
  for s in "${servidores[@]}"; do
    linea=""
    for k in 1 2 3 4; do
      read -r mn md mx < <(resumen "$tmp/$s.txt" "$k")
      mediana[$s,$k]=$md
      linea+=$(printf '%-26s ' "$(printf '%.6g %.6g %.6g' "$mn" "$md" "$mx")")
    done
    printf '%-8s %s\n' "$s" "$linea"
  done
  razon() { awk -v a="${mediana[agente,$1]}" -v b="${mediana[$2,$1]}" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
  printf 'agente/nginx: peticiones/s %s, CPU %s, p50 %s, p99 %s\n' "$(razon 1 nginx)" "$(razon 2 nginx)" "$(razon 3 nginx)" "$(razon 4 nginx)"
  printf 'agente/piso:  peticiones/s %s, CPU %s, p50 %s, p99 %s\n' "$(razon 1 piso)" "$(razon 2 piso)" "$(razon 3 piso)" "$(razon 4 piso)"
done
echo
echo "metas (medianas): -c1 CPU <= 1.0 x nginx y <= 1.15 x piso, peticiones/s >= 1.0 x nginx; p50 -c32/-c128 <= 1.25 x piso"
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pidAgente/status"; }  # KiB
printf 'RSS del agente tras todo lo anterior: %.2f MiB (meta <= 8 MiB)\n' "$(rss | awk '{print $1 / 1024}')"

# What the peer check costs each connection, alone; then the agent's memory with 1000 idle
# connections and after 100,000 more requests (when the bench clients were built with the agent).
clientes=${RQ_BENCH_CLIENTES:-}
if [[ -n "$clientes" && -x "$clientes/rq_bench_cliente" ]]; then
  "$clientes/rq_bench_dueno"
  cliente="$clientes/rq_bench_cliente"
  sleep 0.5
  sinConexiones=$(rss)
  mkfifo "$tmp/mantener"
  "$cliente" ociosas "$puertoAgente" 1000 <"$tmp/mantener" >"$tmp/ociosas.out" &
  pidOciosas=$!
  exec 4>"$tmp/mantener"
  for _ in $(seq 200); do grep -q abiertas "$tmp/ociosas.out" 2>/dev/null && break; sleep 0.05; done
  sleep 1
  conConexiones=$(rss)
  exec 4>&-
  wait "$pidOciosas" || true
  printf 'RSS sin conexiones: %d KiB; con 1000 ociosas: %d KiB; diferencia %.2f MiB (meta < 16 MiB)\n' \
    "$sinConexiones" "$conConexiones" "$(awk -v a="$conConexiones" -v b="$sinConexiones" 'BEGIN {print (a-b)/1024}')"
  sleep 0.5
  "$cliente" pedir "$puertoAgente" 10000 4 >/dev/null
  sleep 0.5
  tras10k=$(rss)
  "$cliente" pedir "$puertoAgente" 90000 4 >/dev/null
  sleep 0.5
  tras100k=$(rss)
  printf 'RSS tras 10.000 peticiones más: %d KiB; tras 100.000: %d KiB; diferencia %.2f MiB (meta <= 1 MiB; total <= 8 MiB)\n' \
    "$tras10k" "$tras100k" "$(awk -v a="$tras100k" -v b="$tras10k" 'BEGIN {print (a-b)/1024}')"
fi
