#!/usr/bin/env bash
# Builds the agent and starts it: with its tray icon where there is a display, headless
# (alerts on standard error) where there is none.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh build
cmake --preset agente >/dev/null
cmake --build --preset agente -j "$(nproc)" --target rivivu-quibel
exec build/agente/src/app/rivivu-quibel
