#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz, clang) and runs the HTTP target for a fixed time
# from the seed corpus in fuzz/corpus/. Any crash, sanitizer report, leak or time-out fails the
# run. Prints the executions per second and the coverage reached.
#   RQ_FUZZ_DIR      build folder (default: the preset's, build/fuzz)
#   RQ_FUZZ_SEGUNDOS how long to run (default 60)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

dir=${RQ_FUZZ_DIR:-build/fuzz}
segundos=${RQ_FUZZ_SEGUNDOS:-60}

cmake --preset fuzz -B "$dir" >/dev/null
cmake --build "$dir" --target rq_fuzz_http -j "$(nproc)"

trabajo=$(mktemp -d)
trap 'rm -rf "$trabajo"' EXIT
mkdir -p "$trabajo/corpus" "$dir/hallazgos"
log="$trabajo/fuzz.log"

# New inputs go to the scratch corpus; the seeds in the repository stay as they are.
set +e
"$dir/fuzz/rq_fuzz_http" "$trabajo/corpus" fuzz/corpus \
  -max_total_time="$segundos" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$dir/hallazgos/" >"$log" 2>&1
estado=$?
set -e

grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || tail -n 20 "$log"
ejecuciones=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
porSegundo=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
cobertura=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
echo "fuzz rq_fuzz_http: ${segundos} s, ${ejecuciones:-?} ejecuciones, ${porSegundo:-?} por segundo, ${cobertura:-cobertura desconocida}"

if ((estado != 0)); then
  echo "El fuzzer encontró un problema (código $estado); entradas en $dir/hallazgos/:" >&2
  grep -E 'ERROR|SUMMARY|==[0-9]+==|deadly signal|Test unit written' "$log" | head -n 40 >&2 || tail -n 60 "$log" >&2
  exit 1
fi
