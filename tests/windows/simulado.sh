#!/usr/bin/env bash
# The development agent under Wine, in a network namespace of its own with Xvfb and an XEmbed
# tray: a page at the development origin asks POST /leer and gets the simulated meter's reading,
# its serial number and its records byte for byte.
#   simulado.sh SIMULATED_AGENT.EXE
set -euo pipefail
simulado=$1
source "$(dirname "$0")/xvfb_bandeja.sh"
for herramienta in curl python3; do
  command -v "$herramienta" >/dev/null || { echo "SKIP: falta $herramienta"; exit 77; }
done
falla() { echo "FALLA: $*"; exit 1; }

serie=WINE4821
printf '\x05\x10\x20\x30\x40\x03\x04' >"$tmp/registros.bin"
WINEDEBUG=-all wine "$simulado" --serie "$serie" --registros "$(WINEDEBUG=-all wine winepath -w "$tmp/registros.bin" 2>/dev/null | tr -d '\r')" \
  >"$tmp/salida" 2>&1 &
pids+=($!)
pedir() {
  curl -s --max-time 40 -H 'Origin: http://localhost:8765' -H 'Content-Type: application/json' \
    -d '{"esperar": 30}' http://127.0.0.1:47823/leer
}
esperar 'curl -s -o /dev/null --max-time 2 -H "Origin: http://localhost:8765" http://127.0.0.1:47823/estado' 300 ||
  { cat "$tmp/salida"; falla "el agente de desarrollo no respondió"; }
respuesta=$(pedir)
python3 - "$respuesta" "$serie" "$tmp/registros.bin" <<'PY' || falla "POST /leer: $respuesta"
import json, sys
r = json.loads(sys.argv[1])
assert r["ok"] is True, r
assert r["serie"] == sys.argv[2], r
assert r["registros"] == list(open(sys.argv[3], "rb").read()), r
PY
echo "POST /leer: la lectura simulada llegó entera (serie $serie)"
