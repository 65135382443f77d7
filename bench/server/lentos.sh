#!/usr/bin/env bash
# Slow peers against the service (printed figures, not a pass/fail test): thousands of
# connections that send one byte of a request every 2 s, opened again whenever the service
# closes them, while GET /estado with the page's origin is asked every 20 ms. Every 2 s it prints
# the status latency, the slow peers open, and the service's descriptors and resident memory.
# Loopback only; stops by itself.
# Environment: RQ_BENCH_DIR (build folder, default build/server-bench), RQ_BENCH_PUERTO (47992),
# RQ_BENCH_LENTOS (3000 peers), RQ_BENCH_SEGUNDOS (30).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

dir=${RQ_BENCH_DIR:-build/server-bench}
puerto=${RQ_BENCH_PUERTO:-47992}
lentos=${RQ_BENCH_LENTOS:-3000}
segundos=${RQ_BENCH_SEGUNDOS:-30}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=OFF -DRQ_GUI=OFF >/dev/null
cmake --build "$dir" --target rq_bench_servidor rq_bench_cliente -j 6 >/dev/null

tmp=$(mktemp -d)
"$dir/bench/server/rq_bench_servidor" "$puerto" >"$tmp/servidor.out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do grep -q escuchando "$tmp/servidor.out" 2>/dev/null && break; sleep 0.05; done
grep -q escuchando "$tmp/servidor.out" || { echo "el servicio no arrancó" >&2; exit 1; }

echo "servicio: $(ls /proc/$pid/fd | wc -l) descriptores, $(awk '/VmRSS/ {print $2}' /proc/$pid/status) kB en reposo"
echo "$lentos pares lentos durante $segundos s (límite para recibir un pedido: 10 s):"
"$dir/bench/server/rq_bench_cliente" lentos "$puerto" "$lentos" "$segundos" "$pid"
