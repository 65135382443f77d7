#!/usr/bin/env bash
# Makes the Windows installers from programs already built (scripts/package-windows.sh builds
# them first; the tests call this directly):
#   instaladores.sh AGENT.EXE CLOSER.EXE POLICIES_DIR VERSION OUT_DIR PAGE_URL
# writes OUT_DIR/RivivuQuibel-VERSION.msi (per user), OUT_DIR/RivivuQuibel-VERSION-maquina.msi
# (per machine) and OUT_DIR/politicas/, and prints the per-user .msi's path last. Signs the
# programs and the installers when RQ_FIRMA_PFX is set (see scripts/package-windows.sh).
set -euo pipefail
agente=$1 cerrar=$2 politicas=$3 version=$4 salida=$5 pagina=$6
fuente=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ ! "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "La versión «$version» no sirve para un instalador de Windows: tiene que ser N.N.N" >&2
  exit 1
fi
origen="$salida/archivos"
rm -rf "$origen" "$salida/politicas"
mkdir -p "$origen"
cp "$agente" "$origen/rivivu-quibel.exe"
cp "$cerrar" "$origen/rq-cerrar-agente.exe"
cp -r "$politicas" "$salida/politicas"

firmar() {  # FILE: signs it in place, when a certificate is set
  [[ -n "${RQ_FIRMA_PFX:-}" ]] || return 0
  command -v osslsigncode >/dev/null || { echo "Falta osslsigncode para firmar" >&2; exit 1; }
  local sello=()
  [[ -n "${RQ_FIRMA_SELLO:-}" ]] && sello=(-ts "$RQ_FIRMA_SELLO")
  # The password through a pipe: never on a command line, where other users' ps would see it.
  osslsigncode sign -pkcs12 "$RQ_FIRMA_PFX" -readpass <(printf '%s' "${RQ_FIRMA_CLAVE:-}") -h sha256 \
    -n "Rivivu Quibel" -i "$pagina" "${sello[@]}" -in "$1" -out "$1.firmado" >&2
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
     -o "$salida/$nombre.msi" "$fuente/agente.wxs") >&2
  firmar "$salida/$nombre.msi"
done
echo "$salida/RivivuQuibel-$version.msi"
