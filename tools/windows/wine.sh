#!/usr/bin/env bash
# Runs a Windows program of the build under Wine: CMake's emulator for the cross build's tests
# (gtest's listing and every test command). The Wine prefix is the build's own (RQ_WINEPREFIX,
# else the folder "wine" beside the CMakeCache.txt found upwards from the working directory), so
# nothing of the user's ~/.wine is touched; the first run makes it, once, under a lock, while
# tests started in parallel wait. Wine's own chatter is silenced; the program's output and exit
# status are passed on.
set -euo pipefail
if [[ -z "${RQ_WINEPREFIX:-}" ]]; then
  dir=$PWD
  while [[ "$dir" != / && ! -f "$dir/CMakeCache.txt" ]]; do dir=$(dirname "$dir"); done
  [[ -f "$dir/CMakeCache.txt" ]] || { echo "wine.sh: no build folder above $PWD (set RQ_WINEPREFIX)" >&2; exit 2; }
  RQ_WINEPREFIX="$dir/wine"
fi
# No Mono or Gecko offer when the prefix is made: nothing here uses .NET or HTML.
export WINEPREFIX="$RQ_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [[ ! -f "$WINEPREFIX/.hecho" ]]; then
  mkdir -p "$WINEPREFIX"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ ! -f "$WINEPREFIX/.hecho" ]]; then
    wineboot --init >/dev/null 2>&1
    wineserver --wait
    touch "$WINEPREFIX/.hecho"
  fi
  exec 9>&-
fi
exec wine "$@"
