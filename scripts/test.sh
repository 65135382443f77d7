#!/usr/bin/env bash
# Builds and runs the whole test suite: the plain build and a 60-second soak run of its agent, then
# the clang build with its thread-safety analysis, then again under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer (each in its own build folder), then the HID
# transport's build and tests, then the Windows build with its tests under Wine, then the fuzzing
# run. Any failure or sanitizer report fails the run. Nothing is installed but what the suite needs
# (scripts/setup.sh); RQ_PRUEBAS_SISTEMA=1 adds the test that installs and purges the agent's own
# package on this machine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh test

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

etapa() { printf '\n=== %s ===\n' "$*"; }

for preset in default clang asan tsan; do
  etapa "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  etapa "tests $preset"
  if [[ "$preset" == default ]]; then
    ctest --preset "$preset" -j "$jobs"
    # The agent on the emulated meter through plug / read / unplug cycles under load: nothing lost,
    # no wrong answer (bench/soak/soak.py; longer runs by hand).
    etapa "soak default (60 s)"
    bash tests/e2e/aislar.sh python3 bench/soak/soak.py --segundos 60
  else
    # The integration runs start the installed-style binaries and browsers; they run once, above.
    ctest --preset "$preset" -j "$jobs" -LE integration
  fi
done

# The HID transport on Linux (RQ_HIDAPI): a second build of only what its tests need, the agent
# built with it, the emulated meter and the transport table through hidapi.
etapa "build hid"
cmake --preset hid >/dev/null
cmake --build --preset hid -j "$jobs" --target rivivu-quibel rq-medidor-emulado meter_hid_emulado_test
etapa "tests hid"
ctest --preset hid -j "$jobs" -L meter_hid_emulado

# Windows: the same sources cross-built with MinGW-w64, their unit tests run under Wine. Lean on
# purpose (no sanitizers, Release), so that the stage stays within minutes on two cores.
etapa "windows"
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || ! command -v wine >/dev/null 2>&1; then
  echo "SKIPPED (77): windows: falta el compilador cruzado MinGW-w64 (posix) o Wine; bash scripts/setup.sh test los instala"
else
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  ctest --preset windows -j "$jobs"
fi

if [[ -f scripts/fuzz.sh ]]; then
  etapa "fuzzing"
  bash scripts/fuzz.sh
fi
etapa "all passed"
