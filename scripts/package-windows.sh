#!/usr/bin/env bash
# Builds the Windows agent (the `windows` preset, cross-built with MinGW-w64) and makes its
# installers with wixl (packaging/windows/agente.wxs):
#   RivivuQuibel-VERSION.msi          per user, needs no administrator (%LOCALAPPDATA%\Programs)
#   RivivuQuibel-VERSION-maquina.msi  per machine, for IT (%ProgramFiles%, every user's login start)
# and puts beside them the browser policies for managed fleets (politicas/: a .reg file and an
# ADMX template with its Spanish ADML).
#
#   bash scripts/package-windows.sh [BUILD_DIR [-DSETTING=VALUE...]]
#                                     default BUILD_DIR: build/windows; the settings go to CMake,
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
build=${1:-build/windows}
ajustes=("${@:2}")
case "$build" in /*) ;; *) build="$here/$build" ;; esac
jobs=${RQ_JOBS:-$(nproc)}

for herramienta in x86_64-w64-mingw32-g++-posix wixl convert; do
  command -v "$herramienta" >/dev/null || { echo "Falta $herramienta: bash scripts/setup.sh test" >&2; exit 1; }
done

cmake --preset windows -B "$build" -DRQ_TESTS=OFF "${ajustes[@]}" >&2
cmake --build "$build" -j "$jobs" --target rivivu-quibel rq-cerrar-agente >&2

version=$(sed -n 's/^RQ_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ ! "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "La versión «$version» no sirve para un instalador de Windows: tiene que ser N.N.N" >&2
  exit 1
fi

salida="$build/instaladores"
origen="$salida/archivos"
rm -rf "$salida"
mkdir -p "$origen"
cp "$build/src/app/rivivu-quibel.exe" "$build/packaging/windows/rq-cerrar-agente.exe" "$origen/"
cp -r "$build/packaging/windows/politicas" "$salida/"

firmar() {  # FILE: signs it in place, when a certificate is set
  [[ -n "${RQ_FIRMA_PFX:-}" ]] || return 0
  command -v osslsigncode >/dev/null || { echo "Falta osslsigncode para firmar" >&2; exit 1; }
  local sello=()
  [[ -n "${RQ_FIRMA_SELLO:-}" ]] && sello=(-ts "$RQ_FIRMA_SELLO")
  osslsigncode sign -pkcs12 "$RQ_FIRMA_PFX" -readpass <(printf '%s' "${RQ_FIRMA_CLAVE:-}") -h sha256 \
    -n "Rivivu Quibel" -i "$(sed -n 's/^RQ_PAGINA:[A-Z]*=//p' "$build/CMakeCache.txt")" "${sello[@]}" \
    -in "$1" -out "$1.firmado" >&2
  mv "$1.firmado" "$1"
}
firmar "$origen/rivivu-quibel.exe"
firmar "$origen/rq-cerrar-agente.exe"

# The Run value and its marker argument are those of the Windows platform description
# (src/platform/plataforma.cpp, windows()): the agent reads the same value back.
for alcance in maquina usuario; do
  nombre="RivivuQuibel-$version"
  [[ "$alcance" == maquina ]] && nombre+="-maquina"
  # wixl takes source paths relative to where it runs.
  (cd "$origen" && wixl -a x64 -D Alcance="$alcance" -D Version="$version" -D Origen=. \
     -D Marca=--al-iniciar-sesion -D NombreRun="Rivivu Quibel" \
     -o "$salida/$nombre.msi" "$here/packaging/windows/agente.wxs") >&2
  firmar "$salida/$nombre.msi"
done
echo "$salida/RivivuQuibel-$version.msi"
