#!/usr/bin/env bash
# Installs the browser drivers (playwright-core, puppeteer-core), exactly as locked in package-lock.json, into a folder of the build:
#   bash tests/e2e/instalar.sh [DESTINO]      (default: build/e2e-npm)
# Nothing is installed into the source tree. Does nothing when DESTINO already holds this lock's
# install. Only the drivers come from npm: the browsers are Debian's chromium and firefox-esr.
set -euo pipefail
aqui="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
destino="${1:-$aqui/../../build/e2e-npm}"
mkdir -p "$destino"
destino="$(cd "$destino" && pwd)"
# npm's cache in the build folder too, not in the user's home.
export npm_config_cache="$destino/.cache-npm"

if [[ -f "$destino/node_modules/playwright-core/package.json" && -f "$destino/node_modules/puppeteer-core/package.json" ]] &&
   cmp -s "$aqui/package-lock.json" "$destino/.instalado.lock"; then
  exit 0
fi
command -v npm >/dev/null || { echo "instalar.sh: falta npm (paquete Debian npm)" >&2; exit 1; }

# A registry that cannot be reached (no network, a proxy that refuses) skips the browser tests,
# exit status 77, at once: npm itself would retry for over a minute and then fail.
registro="$(npm config get registry)"
if ! timeout 15 node -e 'fetch(process.argv[1], { method: "HEAD", signal: AbortSignal.timeout(10000) })
    .then(() => process.exit(0), () => process.exit(1))' "$registro"; then
  echo "instalar.sh: no se llega al registro de npm ($registro): se saltean las pruebas con el navegador" >&2
  exit 77
fi

cp "$aqui/package.json" "$aqui/package-lock.json" "$destino/"
# No download of the drivers' own browsers, no install scripts, no audit: the tests run Debian's browsers.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 timeout 300 npm ci --prefix "$destino" --ignore-scripts --no-audit --no-fund --loglevel=error
cp "$aqui/package-lock.json" "$destino/.instalado.lock"
