#!/usr/bin/env bash
# Turns the built "Rivivu Quibel.app" into a release on a Mac: self-contained, signed from the
# inside out with the hardened runtime, notarised and stapled.
#
#   scripts/macos/publicar.sh desplegar APP     copies Qt's frameworks and plugins into the bundle
#   scripts/macos/publicar.sh firmar APP        signs every nested item, then the bundle
#   scripts/macos/publicar.sh notarizar APP     submits a zip to Apple, waits, staples the ticket
#   scripts/macos/publicar.sh verificar APP     plutil -lint, codesign --verify, Gatekeeper's view
#   scripts/macos/publicar.sh todo APP          the four, in that order
#
# Settings, never kept in the repository:
#   RQ_IDENTIDAD       the signing identity ("Developer ID Application: … (TEAMID)"), or "-" for
#                      an ad-hoc signature (CI without certificates: verifiable, not notarisable)
#   RQ_PERFIL_NOTARIO  the keychain profile stored with `xcrun notarytool store-credentials`
#   RQ_MACDEPLOYQT     macdeployqt to use (default: the one on PATH, else Homebrew's qt@6)
#
# Why not `codesign --deep`: it signs nested code with the outer item's options and entitlements
# and in no defined order; Apple asks for each nested item to be signed on its own, innermost
# first, so that every signature seals code that is already signed.
set -euo pipefail

aqui=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
derechos="$aqui/packaging/macos/entitlements.plist"

uso() {
  echo "uso: $0 {desplegar|firmar|notarizar|verificar|todo} RUTA/Rivivu Quibel.app" >&2
  exit 2
}

falla() {
  echo "publicar.sh: $*" >&2
  exit 1
}

(($# == 2)) || uso
paso=$1
app=${2%/}
[[ -d "$app/Contents/MacOS" ]] || falla "'$app' no es un paquete de aplicación (falta Contents/MacOS)"

desplegar() {
  local herramienta=${RQ_MACDEPLOYQT:-}
  if [[ -z "$herramienta" ]]; then
    if command -v macdeployqt >/dev/null; then
      herramienta=macdeployqt
    elif command -v brew >/dev/null && [[ -x "$(brew --prefix qt@6)/bin/macdeployqt" ]]; then
      herramienta="$(brew --prefix qt@6)/bin/macdeployqt"
    else
      falla "no encuentro macdeployqt (RQ_MACDEPLOYQT)"
    fi
  fi
  # Qt's frameworks, the platform and SVG image plugins, and the dylibs they and the agent link
  # (libusb) are copied in and their load paths rewritten to the bundle.
  "$herramienta" "$app" -verbose=1
  if otool -L "$app/Contents/MacOS/"* | grep -E '/(opt/homebrew|usr/local)/' >&2; then
    falla "el paquete todavía enlaza bibliotecas de fuera de él"
  fi
}

# Every piece of code inside the bundle, innermost first: loose libraries and plugins, then the
# frameworks (each signed as a whole), then helper executables. The bundle itself comes last.
piezas_anidadas() {
  local contenido="$app/Contents"
  {
    find "$contenido" -type f \( -name '*.dylib' -o -name '*.so' \) ! -path '*.framework/*'
    find "$contenido" -type d -name '*.framework' -prune
    find "$contenido/MacOS" -type f -perm -u+x ! -name "$(plutil_leer CFBundleExecutable)"
  } | awk '{ print length($0) "\t" $0 }' | sort -rn -s | cut -f2-
}

plutil_leer() {
  # The bundle's own Info.plist names its main executable.
  if command -v plutil >/dev/null; then
    plutil -extract "$1" raw -o - "$app/Contents/Info.plist"
  else
    python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1],"rb"))[sys.argv[2]])' \
      "$app/Contents/Info.plist" "$1"
  fi
}

firmar() {
  [[ -n "${RQ_IDENTIDAD:-}" ]] || falla "falta RQ_IDENTIDAD (la identidad de firma, o - para una firma ad hoc)"
  local opciones=(--force --options runtime --sign "$RQ_IDENTIDAD")
  # A secure timestamp is required for notarisation; an ad-hoc signature cannot carry one.
  [[ "$RQ_IDENTIDAD" == - ]] || opciones+=(--timestamp)
  local pieza
  while IFS= read -r pieza; do
    [[ -n "$pieza" ]] || continue
    codesign "${opciones[@]}" "$pieza"
  done < <(piezas_anidadas)
  # Only the app itself carries the entitlements (an empty set: see docs/macos.md).
  codesign "${opciones[@]}" --entitlements "$derechos" "$app"
}

notarizar() {
  [[ -n "${RQ_PERFIL_NOTARIO:-}" ]] || falla "falta RQ_PERFIL_NOTARIO (el perfil guardado con notarytool store-credentials)"
  local zip
  zip="$(mktemp -d)/RivivuQuibel.zip"
  ditto -c -k --keepParent "$app" "$zip"
  xcrun notarytool submit "$zip" --keychain-profile "$RQ_PERFIL_NOTARIO" --wait
  xcrun stapler staple "$app"
  rm -f "$zip"
}

verificar() {
  plutil -lint "$app/Contents/Info.plist" "$derechos"
  codesign --verify --strict --deep --verbose=2 "$app"
  # Gatekeeper accepts only a notarised Developer ID signature; an ad-hoc one is checked above only.
  if [[ "${RQ_IDENTIDAD:-}" != - ]]; then
    spctl --assess --type execute --verbose "$app"
  fi
}

case "$paso" in
  desplegar) desplegar ;;
  firmar) firmar ;;
  notarizar) notarizar ;;
  verificar) verificar ;;
  todo)
    desplegar
    firmar
    notarizar
    verificar
    ;;
  *) uso ;;
esac
