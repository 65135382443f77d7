#!/usr/bin/env bash
# The client's declarations: rivivu.d.ts must be what tsc makes of rivivu.js's JSDoc today, and a
# page's TypeScript (test/uso.ts) must compile against it.
#   bash examples/rivivu/test/tipos.sh [TSC]        (default: tsc from the PATH, Debian's node-typescript)
set -euo pipefail
aqui="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tsc="${1:-tsc}"
command -v "$tsc" >/dev/null || { echo "tipos.sh: falta tsc (paquete Debian node-typescript)" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

opciones=(--target es2022 --module es2022 --lib es2022,dom)
"$tsc" --declaration --allowJs --emitDeclarationOnly "${opciones[@]}" --outDir "$tmp" "$aqui/rivivu.js"
if ! diff -u "$aqui/rivivu.d.ts" "$tmp/rivivu.d.ts"; then
  echo "tipos.sh: rivivu.d.ts no es lo que tsc genera de rivivu.js; regeneralo con: (cd examples/rivivu && npm run tipos)" >&2
  exit 1
fi
# The module's own JSDoc, checked strictly, and the page's usage against the declarations.
"$tsc" --noEmit --allowJs --checkJs --strict "${opciones[@]}" "$aqui/rivivu.js"
"$tsc" --noEmit --strict --moduleResolution node "${opciones[@]}" "$aqui/test/uso.ts"
echo "tipos.sh: rivivu.d.ts al día; test/uso.ts compila ($("$tsc" --version))"
