#!/usr/bin/env bash
# The managed computers' piece as IT meets it, from the package the construir step built:
#   gestionado_test.sh WORK_DIR VERSION PAGE_ORIGIN MOBILECONFIG
# rivivu-quibel-gestionado_VERSION_all.deb beside the agent's package: its control fields, exactly
# the files it should install (all conffiles), each browser's policy naming the page's origin only,
# the system's login start entry as the desktops read it (desktop-file-validate, GLib), lintian
# clean; and the macOS configuration profile read back by plistlib.
set -uo pipefail
trabajo=$1
version=$2
pagina=$3
perfil=$4
etiqueta=com.tarsen.rivivu-quibel
saltar() { echo "SKIP: $*"; exit 77; }
morir() { echo "FAIL: $*"; exit 1; }

for programa in dpkg-deb lintian desktop-file-validate; do
  command -v "$programa" >/dev/null || saltar "$programa is not installed"
done
# Debian's Python, where python3-gi lives (another python3 may come first in PATH).
py=/usr/bin/python3
"$py" -c 'import gi' 2>/dev/null || saltar "python3-gi is not installed"

[[ -f "$trabajo/paquete.ruta" ]] || morir "no package was built (the construir step writes $trabajo/paquete.ruta)"
deb="$(dirname "$(cat "$trabajo/paquete.ruta")")/rivivu-quibel-gestionado_${version}_all.deb"
[[ -f "$deb" ]] || morir "no managed piece at $deb"

campo() { dpkg-deb -f "$deb" "$1"; }
[[ "$(campo Package)" == rivivu-quibel-gestionado ]] || morir "Package is '$(campo Package)'"
[[ "$(campo Version)" == "$version" ]] || morir "Version is '$(campo Version)'"
[[ "$(campo Architecture)" == all ]] || morir "Architecture is '$(campo Architecture)'"
# The agent of this version or a later one (an update of the agent alone keeps the piece), never
# an earlier one: the relation as dpkg itself weighs it.
[[ "$(campo Depends)" =~ ^rivivu-quibel\ \(([<>=]+)\ ([^\)]+)\)$ ]] || morir "Depends is '$(campo Depends)'"
relacion=${BASH_REMATCH[1]}
requerida=${BASH_REMATCH[2]}
for agente in "$version" "$version+1" "$version.1" 99:0; do
  dpkg --compare-versions "$agente" "$relacion" "$requerida" || morir "Depends '$(campo Depends)' refuses agent $agente"
done
for agente in 0.0.1 "$version~1"; do
  dpkg --compare-versions "$agente" "$relacion" "$requerida" && morir "Depends '$(campo Depends)' accepts agent $agente"
done

politicas=(/etc/opt/chrome/policies/managed /etc/chromium/policies/managed
           /etc/chromium-browser/policies/managed /etc/opt/edge/policies/managed)
esperados=()
for carpeta in "${politicas[@]}"; do esperados+=("$carpeta/$etiqueta.json"); done
entrada=/etc/xdg/autostart/$etiqueta.desktop
esperados+=("$entrada")
configuracion=("${esperados[@]}")
esperados+=(/usr/share/doc/rivivu-quibel-gestionado/copyright /usr/share/doc/rivivu-quibel-gestionado/changelog.gz
            /usr/share/lintian/overrides/rivivu-quibel-gestionado)
archivos=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort)
[[ "$archivos" == "$(printf '%s\n' "${esperados[@]}" | sort)" ]] || morir "the package's files are:
$archivos"
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | sort)
[[ "$conffiles" == "$(printf '%s\n' "${configuracion[@]}" | sort)" ]] || morir "conffiles: $conffiles"

arbol=$(mktemp -d)
trap 'rm -rf "$arbol"' EXIT
dpkg-deb -x "$deb" "$arbol" || morir "cannot unpack $deb"
for carpeta in "${politicas[@]}"; do
  "$py" - "$arbol$carpeta/$etiqueta.json" "$pagina" <<'PY' || morir "the policy in $carpeta"
import json, sys
politica = json.load(open(sys.argv[1]))
esperada = {"LoopbackNetworkAllowedForUrls": [sys.argv[2]], "LocalNetworkAccessAllowedForUrls": [sys.argv[2]]}
if politica != esperada:
    sys.exit(f"{sys.argv[1]}: {politica}")
PY
done
desktop-file-validate "$arbol$entrada" || morir "desktop-file-validate rejects $entrada"
"$py" - "$arbol$entrada" "$etiqueta" <<'PY' || morir "GLib's reading of $entrada"
import sys
import gi
from gi.repository import GLib
entrada = GLib.KeyFile()
entrada.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
grupo = "Desktop Entry"
ok, argv = GLib.shell_parse_argv(entrada.get_string(grupo, "Exec"))
if argv != ["/usr/bin/rivivu-quibel", "--al-iniciar-sesion"]:
    sys.exit(f"Exec: {argv}")
if "Hidden" in entrada.get_keys(grupo)[0] and entrada.get_boolean(grupo, "Hidden"):
    sys.exit("the system's entry is hidden")
if not entrada.get_boolean(grupo, "X-GNOME-Autostart-enabled"):
    sys.exit("the system's entry is turned off")
PY

salida=$(lintian --fail-on error,warning "$deb" 2>&1)
estado=$?
grep -v '^running with root privileges' <<<"$salida"
((estado == 0)) || morir "lintian reports errors or warnings"

# macOS: the same keys for Google Chrome in a configuration profile.
"$py" - "$perfil" "$pagina" "$etiqueta" <<'PY' || morir "the configuration profile $perfil"
import plistlib, sys, uuid
with open(sys.argv[1], "rb") as f:
    perfil = plistlib.load(f)
pagina, etiqueta = sys.argv[2], sys.argv[3]
assert perfil["PayloadType"] == "Configuration", perfil["PayloadType"]
assert perfil["PayloadVersion"] == 1 and perfil["PayloadIdentifier"].startswith(etiqueta)
[chrome] = perfil["PayloadContent"]
assert chrome["PayloadType"] == "com.google.Chrome", chrome["PayloadType"]
assert chrome["LoopbackNetworkAllowedForUrls"] == [pagina], chrome
assert chrome["LocalNetworkAccessAllowedForUrls"] == [pagina], chrome
uuids = {str(uuid.UUID(perfil["PayloadUUID"])), str(uuid.UUID(chrome["PayloadUUID"]))}
assert len(uuids) == 2, "the profile and its payload need distinct UUIDs"
assert perfil["PayloadIdentifier"] != chrome["PayloadIdentifier"]
PY
echo "managed piece: $(basename "$deb"): ${#esperados[@]} files, policies for $pagina, login start for every user"
