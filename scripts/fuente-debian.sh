#!/usr/bin/env bash
# Fetches and unpacks the upstream source of a library that Debian ships only for Linux, for the
# builds of other systems (the Windows and macOS backends of hidapi, say), from Debian's own
# source package, at a pinned version, its upstream tarball checked against a SHA-256 kept in
# tools/fuentes-debian.txt. A setup step, never run by the build itself: the build only reads the
# unpacked folder.
#
#   scripts/fuente-debian.sh NAME [DESTINATION]
#
# DESTINATION defaults to build/fuentes; the source ends up in DESTINATION/NAME-UPSTREAM (printed
# on standard output). A folder already unpacked from a checked tarball is kept.
#
# apt runs with a source list and state folders of its own, under DESTINATION/.apt: the source
# entries are this machine's binary entries turned into source ones, so the same mirrors and
# keys are used; the machine's own apt setup is neither read for lists nor written.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
nombre=${1:?"uso: $0 NOMBRE [CARPETA]"}
destino=${2:-$here/build/fuentes}
lista=${RQ_FUENTES_LISTA:-$here/tools/fuentes-debian.txt}  # another list: the script's own tests

linea=$(awk -v n="$nombre" '$1 == n { print; exit }' "$lista")
[[ -n "$linea" ]] || { echo "fuente-debian: $nombre no está en $lista" >&2; exit 2; }
read -r _ version suma <<<"$linea"
upstream=${version%-*}
upstream=${upstream#*:}
tarball="${nombre}_${upstream}.orig.tar.gz"
carpeta="$destino/$nombre-$upstream"

sha() { sha256sum "$1" | cut -d' ' -f1; }

mkdir -p "$destino"
if [[ -f "$carpeta/.verificado" && "$(cat "$carpeta/.verificado")" == "$suma" ]]; then
  echo "$carpeta"
  exit 0
fi

apt="$destino/.apt"
mkdir -p "$apt/fuentes.d" "$apt/listas/partial" "$apt/cache/archives/partial"
: >"$apt/fuentes.list"
rm -f "$apt/fuentes.d/"*
# This machine's entries, as source entries: deb822 files and one-line lists alike.
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] || continue
  sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$apt/fuentes.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f "$f" ]] || continue
  sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" >>"$apt/fuentes.list"
done
opciones=(-o "Dir::Etc::SourceList=$apt/fuentes.list" -o "Dir::Etc::SourceParts=$apt/fuentes.d"
          -o "Dir::State::Lists=$apt/listas" -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=1")
# As root apt would fetch as its own unprivileged user, who may not write these folders.
if ((EUID == 0)); then opciones+=(-o "APT::Sandbox::User=root"); fi

if [[ ! -f "$destino/$tarball" || "$(sha "$destino/$tarball")" != "$suma" ]]; then
  echo "fuente-debian: bajando $nombre $version de Debian" >&2
  apt-get "${opciones[@]}" -qq update
  (cd "$destino" && apt-get "${opciones[@]}" -qq source --download-only "$nombre=$version") >&2
fi
real=$(sha "$destino/$tarball")
if [[ "$real" != "$suma" ]]; then
  echo "fuente-debian: $tarball tiene SHA-256 $real, se esperaba $suma" >&2
  exit 1
fi

# Upstream tarballs name their top folder as they please: unpacked apart, its one folder becomes
# NAME-UPSTREAM.
rm -rf "$carpeta" "$destino/.desempaque"
mkdir "$destino/.desempaque"
tar -xzf "$destino/$tarball" -C "$destino/.desempaque"
arriba=("$destino/.desempaque"/*)
((${#arriba[@]} == 1)) && [[ -d "${arriba[0]}" ]] || { echo "fuente-debian: $tarball no tiene una sola carpeta" >&2; exit 1; }
mv "${arriba[0]}" "$carpeta"
rmdir "$destino/.desempaque"
echo "$suma" >"$carpeta/.verificado"
echo "$carpeta"
