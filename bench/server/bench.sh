#!/usr/bin/env bash
# Benchmarks of the local HTTP service (printed figures, not pass/fail tests):
#  1. Throughput, one connection per request: GET /estado with an allowed Origin, wrk against
#     the service and against nginx (one worker, keepalive_timeout 0, the same answer), runs
#     interleaved, medians printed with their ratio. Goal: at least 0.8 of nginx.
#     Then the peer check's own cost: microseconds per question to the kernel.
#  2. Memory: resident memory with 1000 idle connections minus that with none (goal < 16 MiB),
#     and after 100,000 requests against after 10,000 (goal: at most 1 MiB more).
# Environment: RQ_BENCH_DIR (build folder, default build/server-bench), RQ_BENCH_PUERTO (47990),
# RQ_BENCH_RONDAS (5), RQ_BENCH_SEGUNDOS (5 per wrk run), RQ_BENCH_WRK ("-t2 -c32"; several sets
# separated by commas are measured one after the other, e.g. "-t1 -c1,-t2 -c32,-t2 -c128").
# Every connection goes through the service's peer check (the benchmark's clients are the
# service's own user), so the figures include its cost.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

dir=${RQ_BENCH_DIR:-build/server-bench}
puerto=${RQ_BENCH_PUERTO:-47990}
puertoNginx=$((puerto + 1))
rondas=${RQ_BENCH_RONDAS:-5}
segundos=${RQ_BENCH_SEGUNDOS:-5}
IFS=',' read -r -a conjuntosWrk <<<"${RQ_BENCH_WRK:--t2 -c32}"
origen="http://localhost:8765"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=OFF -DRQ_GUI=OFF >/dev/null
cmake --build "$dir" --target rq_bench_servidor rq_bench_cliente rq_bench_dueno -j 6 >/dev/null

tmp=$(mktemp -d)
pids=()
limpiar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap limpiar EXIT

# ---- the service ----
"$dir/bench/server/rq_bench_servidor" "$puerto" >"$tmp/servidor.out" &
pidServidor=$!
pids+=("$pidServidor")
for _ in $(seq 100); do grep -q escuchando "$tmp/servidor.out" 2>/dev/null && break; sleep 0.05; done
grep -q escuchando "$tmp/servidor.out" || { echo "el servicio no arrancó" >&2; exit 1; }

# ---- nginx with the same answer ----
cuerpo=$(curl -s -H "Origin: $origen" "http://127.0.0.1:$puerto/estado" 2>/dev/null || true)
if [[ -z "$cuerpo" ]]; then
  cuerpo='{"conectado":false,"disponible":false,"estado":"esperando","mensaje":"Esperando el medidor","ok":true,"version":"bench"}'
fi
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
    listen 127.0.0.1:$puertoNginx;
    location = /estado {
      default_type application/json;
      add_header Cache-Control no-store;
      add_header Access-Control-Allow-Origin $origen;
      add_header Vary Origin;
      return 200 '$cuerpo';
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=("$!")
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$puertoNginx") 2>/dev/null && break
  sleep 0.05
done

mediana() { sort -n | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
correrWrk() {
  wrk "${opcionesWrk[@]}" -d"${segundos}s" -H "Origin: $origen" "http://127.0.0.1:$1/estado" >"$tmp/wrk.out" 2>&1
  if grep -q 'Socket errors' "$tmp/wrk.out"; then grep 'Socket errors' "$tmp/wrk.out" | sed "s/^/  (puerto $1) /" >&2; fi
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out"
}

for conjunto in "${conjuntosWrk[@]}"; do
  read -r -a opcionesWrk <<<"$conjunto"
  echo "== rendimiento: GET /estado, una conexión por petición, wrk ${opcionesWrk[*]} -d${segundos}s, $rondas rondas =="
  wrk "${opcionesWrk[@]}" -d1s -H "Origin: $origen" "http://127.0.0.1:$puerto/estado" >/dev/null 2>&1 || true
  wrk "${opcionesWrk[@]}" -d1s -H "Origin: $origen" "http://127.0.0.1:$puertoNginx/estado" >/dev/null 2>&1 || true
  : >"$tmp/agente.txt"
  : >"$tmp/nginx.txt"
  for r in $(seq "$rondas"); do
    a=$(correrWrk "$puerto")
    n=$(correrWrk "$puertoNginx")
    echo "$a" >>"$tmp/agente.txt"
    echo "$n" >>"$tmp/nginx.txt"
    printf '  ronda %d: servicio %s/s, nginx %s/s\n' "$r" "$a" "$n"
  done
  ma=$(mediana <"$tmp/agente.txt")
  mn=$(mediana <"$tmp/nginx.txt")
  printf 'servicio: %.0f peticiones/s (mediana)\nnginx (1 worker): %.0f peticiones/s (mediana)\nrazón servicio/nginx: %.2f (meta >= 0.8)\n' \
    "$ma" "$mn" "$(awk -v a="$ma" -v n="$mn" 'BEGIN {print a/n}')"
done

# What the peer check costs each connection, alone.
"$dir/bench/server/rq_bench_dueno"

# ---- memory ----
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pidServidor/status"; }  # KiB
kill "${pids[1]}" 2>/dev/null || true  # nginx is no longer needed

# A fresh service, so the throughput runs above do not colour the figures.
kill "$pidServidor"
wait "$pidServidor" 2>/dev/null || true
"$dir/bench/server/rq_bench_servidor" "$puerto" >"$tmp/servidor2.out" &
pidServidor=$!
pids+=("$pidServidor")
for _ in $(seq 100); do grep -q escuchando "$tmp/servidor2.out" 2>/dev/null && break; sleep 0.05; done
cliente="$dir/bench/server/rq_bench_cliente"
"$cliente" pedir "$puerto" 200 2 >/dev/null
sleep 0.5
sinConexiones=$(rss)
mkfifo "$tmp/mantener"
"$cliente" ociosas "$puerto" 1000 <"$tmp/mantener" >"$tmp/ociosas.out" &
pidOciosas=$!
exec 4>"$tmp/mantener"
for _ in $(seq 200); do grep -q abiertas "$tmp/ociosas.out" 2>/dev/null && break; sleep 0.05; done
sleep 1
conConexiones=$(rss)
exec 4>&-
wait "$pidOciosas" || true
echo "== memoria =="
printf 'RSS sin conexiones: %d KiB; con 1000 ociosas: %d KiB; diferencia %.2f MiB (meta < 16 MiB)\n' \
  "$sinConexiones" "$conConexiones" "$(awk -v a="$conConexiones" -v b="$sinConexiones" 'BEGIN {print (a-b)/1024}')"

sleep 0.5
"$cliente" pedir "$puerto" 10000 4 >/dev/null
sleep 0.5
tras10k=$(rss)
"$cliente" pedir "$puerto" 90000 4 >/dev/null
sleep 0.5
tras100k=$(rss)
printf 'RSS tras 10.000 peticiones: %d KiB; tras 100.000: %d KiB; diferencia %.2f MiB (meta <= 1 MiB)\n' \
  "$tras10k" "$tras100k" "$(awk -v a="$tras100k" -v b="$tras10k" 'BEGIN {print (a-b)/1024}')"
