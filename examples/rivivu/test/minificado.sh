#!/usr/bin/env bash
# The client's minified build (dist/rivivu.min.js and its source map): esbuild, exactly as locked
# in package-lock.json, installed into a folder of the build (nothing into the source tree), must
# make the checked-in files from rivivu.js today, and the client's tests must pass on the build.
#   bash examples/rivivu/test/minificado.sh DESTINO
# Exit status 77 (skipped) when the npm registry cannot be reached.
set -euo pipefail
aqui="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
destino="${1:?falta la carpeta donde instalar esbuild}"
mkdir -p "$destino"
destino="$(cd "$destino" && pwd)"

if ! [[ -x "$destino/node_modules/.bin/esbuild" ]] || ! cmp -s "$aqui/package-lock.json" "$destino/.instalado.lock"; then
  command -v npm >/dev/null || { echo "minificado.sh: falta npm (paquete Debian npm)" >&2; exit 1; }
  registro="$(npm config get registry)"
  if ! timeout 15 node -e 'fetch(process.argv[1], { method: "HEAD", signal: AbortSignal.timeout(10000) })
      .then(() => process.exit(0), () => process.exit(1))' "$registro"; then
    echo "minificado.sh: no se llega al registro de npm ($registro): se saltea" >&2
    exit 77
  fi
  cp "$aqui/package.json" "$aqui/package-lock.json" "$destino/"
  # esbuild's binary comes in its platform's package (an optional dependency); no install scripts.
  timeout 300 npm ci --prefix "$destino" --ignore-scripts --no-audit --no-fund --loglevel=error
  cp "$aqui/package-lock.json" "$destino/.instalado.lock"
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/dist"
# The same command as `npm run minificar`, run from the package's folder so that the source map
# names ../rivivu.js as the checked-in one does.
comando="$(node -p 'require(process.argv[1]).scripts.minificar' "$aqui/package.json")"
(cd "$aqui" && PATH="$destino/node_modules/.bin:$PATH" ${comando/--outfile=dist\//--outfile=$tmp\/dist\/})
for f in rivivu.min.js rivivu.min.js.map; do
  # The map names its source relative to itself; the temporary one sits elsewhere.
  if ! diff -q <(sed "s|\"[^\"]*rivivu\\.js\"|\"../rivivu.js\"|" "$tmp/dist/$f") <(sed "s|\"[^\"]*rivivu\\.js\"|\"../rivivu.js\"|" "$aqui/dist/$f") >/dev/null; then
    echo "minificado.sh: dist/$f no es lo que esbuild hace de rivivu.js; regeneralo con: (cd examples/rivivu && npm run minificar)" >&2
    exit 1
  fi
done
echo "minificado.sh: dist/ al día ($("$destino/node_modules/.bin/esbuild" --version), $(wc -c < "$aqui/dist/rivivu.min.js") bytes de $(wc -c < "$aqui/rivivu.js"))"
(cd "$aqui" && RIVIVU_MODULO=dist/rivivu.min.js node --test test/cliente.test.mjs)
