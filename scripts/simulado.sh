#!/usr/bin/env bash
# Builds the development agent (the agent over a simulated meter) and starts it, for the page's
# developers. Its options go after the command, e.g.
#   bash scripts/simulado.sh --origen http://localhost:3000 --serie ABC123
# (bash scripts/simulado.sh --help lists them all).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh build
cmake --preset agente >/dev/null
cmake --build --preset agente -j "$(nproc)" --target rivivu-quibel-simulado
exec build/agente/tools/simulado/rivivu-quibel-simulado "$@"
