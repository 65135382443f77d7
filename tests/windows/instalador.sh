#!/usr/bin/env bash
# The Windows installers under Wine, in a network namespace and a Wine prefix of the test's own,
# with the real agent: signed with a test certificate made here, and their signatures verified;
# the per-user MSI installs (files, Start menu shortcut, Run value) and starts the agent, which
# serves; a second MSI of a higher version upgrades over the running agent, which closes when
# idle and comes back as the new one without a welcome; uninstalling removes all of it but the
# log. The machine-wide MSI installs under Program Files with the login start of every user (and
# starts nothing: the agent runs as each user, from their sign-in), and
# the fleet policies import into the registry listing the page's origin only.
#   instalador.sh AGENT.EXE CLOSER.EXE POLICIES_DIR VERSION PAGE_URL
set -euo pipefail
agente=$1 cerrar=$2 politicas=$3 version=$4 pagina=$5
fuente=$(cd "$(dirname "$0")/../.." && pwd)
# A prefix made anew each run: installed products from an earlier run that stopped half-way
# would hold the components and the values this one checks.
[[ -n "${RQ_WINEPREFIX:-}" && "$RQ_WINEPREFIX" == */wine-instalador ]] && rm -rf "$RQ_WINEPREFIX"
source "$(dirname "$0")/xvfb_bandeja.sh"
for herramienta in curl wixl msiinfo osslsigncode openssl xmllint python3; do
  command -v "$herramienta" >/dev/null || { echo "SKIP: falta $herramienta (bash scripts/setup.sh test)"; exit 77; }
done
falla() {
  echo "FALLA: $*"
  [[ -n "${registro:-}" && -f "$registro" ]] && tail -n 8 "$registro"
  exit 1
}
w() { WINEDEBUG=-all wine "$@" 2>/dev/null | tr -d '\r'; }
# msiexec takes a Windows path (a Unix one reads as its switches, and it shows its usage box);
# its output goes to no pipe, which the agent it starts would inherit and hold open.
msi() { WINEDEBUG=-all wine msiexec "$1" "$(w winepath -w "$2")" /qn >/dev/null 2>&1; }

# --- Two signed versions of the installers ----------------------------------------------------------
IFS=. read -r mayor menor parche <<<"$version"
nueva="$mayor.$menor.$((parche + 1))"
clave=$(openssl rand -hex 16)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/clave.pem" -out "$tmp/cert.pem" -days 2 \
  -subj "/CN=Rivivu Quibel (prueba)" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$tmp/clave.pem" -in "$tmp/cert.pem" -out "$tmp/firma.pfx" -passout "pass:$clave"
for v in "$version" "$nueva"; do
  RQ_FIRMA_PFX="$tmp/firma.pfx" RQ_FIRMA_CLAVE="$clave" \
    bash "$fuente/packaging/windows/instaladores.sh" "$agente" "$cerrar" "$politicas" "$v" "$tmp/$v" "$pagina" \
    >/dev/null 2>"$tmp/firmas-$v.log" || { cat "$tmp/firmas-$v.log"; falla "no se hicieron los instaladores $v"; }
done
for archivo in "$tmp/$version/archivos/rivivu-quibel.exe" "$tmp/$version/archivos/rq-cerrar-agente.exe" \
               "$tmp/$version/RivivuQuibel-$version.msi" "$tmp/$version/RivivuQuibel-$version-maquina.msi"; do
  osslsigncode verify -CAfile "$tmp/cert.pem" -in "$archivo" >"$tmp/verificacion" 2>&1 ||
    { cat "$tmp/verificacion"; falla "la firma de $(basename "$archivo") no se verificó"; }
done
grep -q "Signature verification: ok" "$tmp/verificacion" || falla "osslsigncode no dijo ok"
echo "firmas: el agente, el paso de cierre y los dos instaladores verifican con el certificado de prueba"

# --- Per user: install, upgrade over the running agent, uninstall -----------------------------------
usuario=$(w cmd /c 'echo %USERNAME%')
locales="$WINEPREFIX/drive_c/users/$usuario/AppData/Local"
instalada="$locales/Programs/Rivivu Quibel"
registro="$locales/Rivivu Quibel/RivivuQuibel.log"
acceso="$WINEPREFIX/drive_c/users/$usuario/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Rivivu Quibel.lnk"
run='Software\Microsoft\Windows\CurrentVersion\Run'
rm -rf "$locales/Rivivu Quibel"
ventanas_alerta() { xdotool search --onlyvisible --name '^Rivivu Quibel$' 2>/dev/null || true; }
atiende() { curl -s -o /dev/null -w '%{http_code}' --max-time 3 -H 'Origin: http://localhost:8765' http://127.0.0.1:47823/estado | grep -q 200; }
# The agent's process other than $1 (none: any).
proceso_agente() { pgrep -f 'Rivivu Quibel.rivivu-quibel.exe' | grep -vx "${1:-}" | head -n 1 || true; }

msi /i "$tmp/$version/RivivuQuibel-$version.msi" || falla "no se instaló la versión $version"
[[ -f "$instalada/rivivu-quibel.exe" && -f "$instalada/rq-cerrar-agente.exe" ]] || falla "faltan los programas en $instalada"
[[ -f "$acceso" ]] || falla "falta el acceso del menú Inicio"
grep -qF -- '--al-iniciar-sesion' <<<"$(w reg query "HKCU\\$run" /v "Rivivu Quibel")" || falla "falta el valor Run"
esperar atiende 300 || falla "el instalador no dejó el agente funcionando"
esperar '[[ -n "$(ventanas_alerta)" ]]' 100 || falla "la primera instalación no mostró la bienvenida"
xdotool windowfocus --sync "$(ventanas_alerta | head -n 1)" key Return
esperar '[[ -z "$(ventanas_alerta)" ]]' 50 || falla "la bienvenida no se cerró"
viejo=$(proceso_agente)
echo "instalación por usuario: archivos, acceso, valor Run; el agente atiende (proceso $viejo)"

msi /i "$tmp/$nueva/RivivuQuibel-$nueva.msi" || falla "no se actualizó a $nueva"
esperar 'atiende && [[ -n "$(proceso_agente "$viejo")" ]]' 300 ||
  falla "tras actualizar no atiende un agente nuevo"
sleep 1
[[ -z "$(ventanas_alerta)" ]] || falla "el agente actualizado mostró una bienvenida"
[[ $(grep -c "inicio de Rivivu Quibel" "$registro") -eq 2 ]] || falla "el registro no tiene los dos inicios"
grep -q "se pidió cerrar el agente" "$registro" || falla "el registro no dice que se pidió cerrar"
# (Read whole before grep: a grep that stops early would cut wine's output, and pipefail fail it.)
desinstalables="$(w reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s || true)
$(w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s || true)"
grep -q "DisplayVersion.*$nueva" <<<"$desinstalables" || falla "Windows no registra la versión $nueva"
echo "actualización a $nueva sobre el agente en marcha: se cerró libre y volvió la nueva sin bienvenida"
import -window root "$tmp/actualizada.png"

msi /x "$tmp/$nueva/RivivuQuibel-$nueva.msi" || falla "no se desinstaló"
esperar '! atiende' 100 || falla "el agente sigue atendiendo tras desinstalar"
[[ ! -e "$instalada" ]] || falla "quedó la carpeta $instalada"
[[ ! -e "$acceso" ]] || falla "quedó el acceso del menú Inicio"
! grep -q REG_SZ <<<"$(w reg query "HKCU\\$run" /v "Rivivu Quibel" || true)" || falla "quedó el valor Run"
[[ -f "$registro" ]] || falla "la desinstalación se llevó el registro del usuario"
echo "desinstalación: no queda nada de lo instalado; queda el registro del usuario"

# --- Per machine ------------------------------------------------------------------------------------
msi /i "$tmp/$version/RivivuQuibel-$version-maquina.msi" || falla "no se instaló el de máquina"
[[ -f "$WINEPREFIX/drive_c/Program Files/Rivivu Quibel/rivivu-quibel.exe" ]] || falla "no está en Program Files"
grep -qF 'Program Files\Rivivu Quibel\rivivu-quibel.exe" --al-iniciar-sesion' <<<"$(w reg query "HKLM\\$run" /v "Rivivu Quibel")" ||
  falla "falta el valor Run de la máquina"
sleep 2
! atiende || falla "el instalador de máquina arrancó el agente (debe arrancar con la sesión de cada usuario)"
msi /x "$tmp/$version/RivivuQuibel-$version-maquina.msi" || falla "no se desinstaló el de máquina"
[[ ! -e "$WINEPREFIX/drive_c/Program Files/Rivivu Quibel" ]] || falla "quedó la carpeta en Program Files"
echo "instalación por máquina: Program Files y el valor Run de la máquina, sin arrancar nada; se desinstala entera"

# --- The fleet policies ---------------------------------------------------------------------------------
w regedit /S "$(w winepath -w "$politicas/RivivuQuibel.reg")" >/dev/null
for navegador in 'Google\Chrome' 'Microsoft\Edge'; do
  for politica in LoopbackNetworkAllowedForUrls LocalNetworkAccessAllowedForUrls; do
    valores=$(w reg query "HKLM\\SOFTWARE\\Policies\\$navegador\\$politica" | grep REG_SZ || true)
    [[ "$(sed 's/^ *//' <<<"$valores")" == "1    REG_SZ    $pagina" ]] || falla "$navegador $politica: «$valores»"
  done
done
xmllint --noout "$politicas/RivivuQuibel.admx" "$politicas/es-ES/RivivuQuibel.adml"
python3 "$(dirname "$0")/politicas.py" "$politicas" "$pagina"
echo "políticas: el .reg deja solo el origen de la página en Chrome y Edge; la ADMX y su ADML concuerdan"
