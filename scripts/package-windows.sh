#!/usr/bin/env bash
# Builds the Windows agent (the `windows` preset, cross-built with MinGW-w64) and makes its
# installers with wixl (packaging/windows/agente.wxs):
#   RivivuQuibel-VERSION.msi          per user, needs no administrator (%LOCALAPPDATA%\Programs)
#   RivivuQuibel-VERSION-maquina.msi  per machine, for IT (%ProgramFiles%, every user's login start)
# and puts beside them the browser policies for managed fleets (politicas/: a .reg file and an
# ADMX template with its Spanish ADML).
#
#   bash scripts/package-windows.sh [BUILD_DIR [-DSETTING=VALUE...]]
#                                     default BUILD_DIR: build/windows-paquete; the settings go to CMake,
#                                     e.g. -DRQ_VERSION=1.0.1 (the installers' version is the agent's)
#
# Signing (Authenticode, osslsigncode), when RQ_FIRMA_PFX names a PKCS#12 file with the
# certificate and its key: the programs and the installers are signed with it. Its password comes
# from RQ_FIRMA_CLAVE (read through a pipe, never put on a command line); RQ_FIRMA_SELLO may name
# an RFC 3161 time-stamping server. None of them belongs in the repository.
#
# The last line on standard output is the full path of the per-user .msi; everything else goes
# to standard error.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build=${1:-build/windows-paquete}
ajustes=("${@:2}")
case "$build" in /*) ;; *) build="$here/$build" ;; esac
jobs=${RQ_JOBS:-$(nproc)}

# The cross compiler, wixl, ImageMagick and osslsigncode are among the test suite's packages, and
# the sources the Windows build compiles (hidapi) come with them.
bash scripts/setup.sh test >&2

cmake --preset windows -B "$build" -DRQ_TESTS=OFF "${ajustes[@]}" >&2
cmake --build "$build" -j "$jobs" --target rivivu-quibel rq-cerrar-agente >&2

version=$(sed -n 's/^RQ_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
pagina=$(sed -n 's/^RQ_PAGINA:[A-Z]*=//p' "$build/CMakeCache.txt")
bash packaging/windows/instaladores.sh "$build/src/app/rivivu-quibel.exe" \
  "$build/packaging/windows/rq-cerrar-agente.exe" "$build/packaging/windows/politicas" "$version" \
  "$build/instaladores" "$pagina"
