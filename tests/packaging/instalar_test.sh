#!/usr/bin/env bash
# `cmake --install` as a packager or a user runs it into a staging folder and a prefix of their
# own: instalar_test.sh BUILD_DIR
# Every file of every component (the managed piece's browser policies and system login entry
# included) must land under DESTDIR joined with the prefix, the configuration files under the
# prefix's etc; nothing anywhere else, so nothing reaches the machine's own /etc.
set -uo pipefail
construccion=$1
morir() { echo "FAIL: $*"; exit 1; }

trabajo=$(mktemp -d)
trap 'rm -rf "$trabajo"' EXIT
destino="$trabajo/destino"
prefijo="$trabajo/prefijo"
DESTDIR="$destino" cmake --install "$construccion" --prefix "$prefijo" >"$trabajo/salida" 2>&1 \
  || morir "cmake --install failed: $(cat "$trabajo/salida")"

fuera=$(cd "$destino" && find . \( -type f -o -type l \) | sed 's|^\.||' | grep -v "^$prefijo/" || true)
[[ -z "$fuera" ]] || morir "installed outside DESTDIR + prefix:
$fuera"
# What the install says it wrote, every line, must be inside too (an absolute destination
# without DESTDIR in front would show here).
grep -E '^-- (Installing|Up-to-date):' "$trabajo/salida" | grep -v -- " $destino$prefijo/" \
  && morir "the install wrote elsewhere (lines above)"
etiqueta=com.tarsen.rivivu-quibel
for archivo in etc/xdg/autostart/$etiqueta.desktop etc/opt/chrome/policies/managed/$etiqueta.json \
                etc/chromium/policies/managed/$etiqueta.json bin/rivivu-quibel; do
  [[ -f "$destino$prefijo/$archivo" ]] || morir "no $archivo under the prefix"
done
echo "install into DESTDIR + prefix: $(cd "$destino$prefijo" && find . -type f | wc -l) files, none outside"
