#!/usr/bin/env bash
# The real rivivu-quibel.exe under Wine, in a network namespace of its own (tests/e2e/aislar.sh),
# with Xvfb and an XEmbed tray, started from the per-user install folder of the test's own Wine
# prefix: it serves GET /estado to the development origin with its CORS headers and refuses
# another origin; it writes the Run value and shows its welcome; a second start answers with
# its alert, exits 0 and leaves the first serving with its alert in front; the icon docks, its
# menu has the seven lines (read from Wine's trace of what it draws) and "Abrir al iniciar
# sesión" turns the Run value off and on; the log is at %LOCALAPPDATA%\Rivivu Quibel; "Salir"
# ends it with 0. Screenshots go to $2.
# Explorer's TaskbarCreated broadcast, as when it restarts: the agent adds its icon again.
#   agente.sh AGENT.EXE CAPTURES_DIR BROADCASTER.EXE
set -euo pipefail
agente=$1
capturas=$2
difundir=$3
mkdir -p "$capturas"
source "$(dirname "$0")/xvfb_bandeja.sh"
command -v curl >/dev/null || { echo "SKIP: falta curl"; exit 77; }

falla() { echo "FALLA: $*"; [[ -f "$tmp/traza" ]] && grep -v ':menu:' "$tmp/traza" | tail -n 5; exit 1; }

usuario=$(WINEDEBUG=-all wine cmd /c 'echo %USERNAME%' 2>/dev/null | tr -d '\r')
locales="$WINEPREFIX/drive_c/users/$usuario/AppData/Local"
instalada="$locales/Programs/Rivivu Quibel"
exe_win="C:\\users\\$usuario\\AppData\\Local\\Programs\\Rivivu Quibel\\rivivu-quibel.exe"
run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
mkdir -p "$instalada"
cp "$agente" "$instalada/rivivu-quibel.exe"
rm -rf "$locales/Rivivu Quibel"
WINEDEBUG=-all wine reg delete "$run" /v "Rivivu Quibel" /f >/dev/null 2>&1 || true

valor_run() { WINEDEBUG=-all wine reg query "$run" /v "Rivivu Quibel" 2>/dev/null | tr -d '\r' | grep 'REG_SZ' || true; }
estado() {  # ORIGIN: headers and body of GET /estado
  curl -s -i --max-time 5 -H "Origin: $1" http://127.0.0.1:47823/estado | tr -d '\r'
}
ventanas_alerta() { xdotool search --onlyvisible --name '^Rivivu Quibel$' 2>/dev/null || true; }

# --- The first start, by hand, from the install folder ------------------------------------------
WINEDEBUG=trace+menu,trace+systray wine "$exe_win" >"$tmp/salida1" 2>>"$tmp/traza" &
primero=$!
pids+=("$primero")
esperar 'estado http://localhost:8765 | grep -q "^HTTP/1.1 200"' 300 || falla "el agente no respondió en 127.0.0.1:47823"
respuesta=$(estado http://localhost:8765)
grep -q '^Access-Control-Allow-Origin: http://localhost:8765$' <<<"$respuesta" || falla "sin CORS para el origen de desarrollo: $respuesta"
grep -q '"estado"' <<<"$respuesta" || falla "GET /estado sin estado: $respuesta"
estado https://otro.example | grep -q '^HTTP/1.1 403' || falla "un origen ajeno no recibió 403"
echo "GET /estado: 200 con CORS para http://localhost:8765; 403 para otro origen"

esperar '[[ -n "$(ventanas_alerta)" ]]' 100 || falla "no apareció la bienvenida"
bienvenida=$(ventanas_alerta | head -n 1)
[[ -n "$(valor_run)" ]] || falla "no se escribió el valor Run al arrancar desde la carpeta instalada"
grep -qF -- '--al-iniciar-sesion' <<<"$(valor_run)" || falla "el valor Run no lleva la marca: $(valor_run)"
echo "valor Run: $(valor_run | sed 's/^ *//')"
registro="$locales/Rivivu Quibel/RivivuQuibel.log"
esperar '[[ -f "$registro" ]] && grep -q "inicio de Rivivu Quibel ${RQ_VERSION}" "$registro"' 50 ||
  falla "no está el registro en %LOCALAPPDATA%\\Rivivu Quibel\\RivivuQuibel.log"
echo "registro: $(head -n 1 "$registro")"
import -window root "$capturas/bienvenida.png"

# --- A second start: its alert, exit 0, the first one untouched -----------------------------------
WINEDEBUG=-all wine "$exe_win" >"$tmp/salida2" 2>&1 &
segundo=$!
pids+=("$segundo")
esperar '[[ $(ventanas_alerta | wc -l) -ge 2 ]]' 150 || falla "la segunda apertura no mostró su aviso"
import -window root "$capturas/segunda.png"
for ventana in $(ventanas_alerta); do
  [[ "$ventana" == "$bienvenida" ]] && continue
  xdotool windowfocus --sync "$ventana" key Return
done
codigo=0
wait "$segundo" || codigo=$?
[[ $codigo -eq 0 ]] || falla "la segunda apertura terminó con $codigo"
estado http://localhost:8765 | grep -q '^HTTP/1.1 200' || falla "el primero dejó de atender tras la segunda apertura"
ventanas_alerta | grep -qx "$bienvenida" || falla "la bienvenida del primero desapareció"
echo "segunda apertura: aviso, salida 0; el primero sigue atendiendo con su bienvenida"
xdotool windowfocus --sync "$bienvenida" key Return
esperar '[[ -z "$(ventanas_alerta)" ]]' 50 || falla "la bienvenida no se cerró"

# --- The icon and its menu -----------------------------------------------------------------------
esperar 'punto=$(icono_en_bandeja)' 100 || falla "el ícono no entró en la bandeja"
read -r x y <<<"$punto"
import -window root "$capturas/bandeja.png"

# The last menu Wine drew, one line each: state and text, "sep" for a separator.
lineas_dibujadas() {
  awk '/draw_menu_item \{/ {
      linea = ($0 ~ /fType=sep/) ? "sep" : "";
      if (match($0, /State=[a-z]+/)) estado = substr($0, RSTART + 6, RLENGTH - 6); else estado = "";
      if (match($0, /Text=L"[^"]*"/)) linea = substr($0, RSTART + 7, RLENGTH - 8);
      if (linea != "sep") linea = (estado == "" ? "-" : estado) " " linea;
      print linea }' "$tmp/traza" | tail -n 7
}
abrir_menu() {  # the check mark expected on the login line ("check" or "-")
  : >"$tmp/traza"
  xdotool mousemove "$x" "$y" click 1
  esperar 'grep -q "&Salir" "$tmp/traza"' 100 || falla "el clic no abrió el menú"
  sleep 0.3
  local leidas
  leidas=$(lineas_dibujadas)
  local esperado="grey Rivivu Quibel ${RQ_VERSION}
@ESTADO@
sep
- &Abrir ${RQ_HOST}
$1 Abrir al &iniciar sesi\\00f3n
sep
- &Salir"
  # The state line is the reader's message, inactive.
  local estado_leido
  estado_leido=$(sed -n 2p <<<"$leidas")
  [[ "$estado_leido" == grey\ ?* ]] || falla "la línea de estado no es una línea inactiva con texto: $estado_leido"
  [[ "$leidas" == "${esperado/@ESTADO@/$estado_leido}" ]] || falla "el menú no tiene las siete líneas esperadas:
$leidas"
}
abrir_menu check
import -window root "$capturas/menu.png"
echo "menú: siete líneas, versión y estado inactivos, «Abrir al iniciar sesión» marcada"
xdotool key i
esperar '[[ -z "$(valor_run)" ]]' 50 || falla "«Abrir al iniciar sesión» no quitó el valor Run"
abrir_menu -
xdotool key i
esperar '[[ -n "$(valor_run)" ]]' 50 || falla "«Abrir al iniciar sesión» no volvió a escribir el valor Run"
echo "«Abrir al iniciar sesión»: quita el valor Run y lo vuelve a escribir"

# --- Explorer restarted: it broadcasts TaskbarCreated, and every program adds its icon again --------
# (Wine's explorer, once restarted, hosts no XEmbed tray any more, so the broadcast is sent with
# Explorer running: the agent's new NIM_ADD shows in Wine's trace of Shell_NotifyIconW.)
agregados() { grep -a -c 'Shell_NotifyIconW dwMessage = 0,' "$tmp/traza" || true; }
antes=$(agregados)
WINEDEBUG=-all wine "$difundir"
esperar '[[ $(agregados) -gt $antes ]]' 50 || falla "con TaskbarCreated el agente no volvió a agregar su ícono"
esperar 'punto=$(icono_en_bandeja)' 50 || falla "tras TaskbarCreated el ícono no está en la bandeja"
read -r x y <<<"$punto"
echo "TaskbarCreated: el agente vuelve a agregar su ícono, que sigue en la bandeja"

abrir_menu check
xdotool key s
codigo=0
wait "$primero" || codigo=$?
[[ $codigo -eq 0 ]] || falla "«Salir» terminó con $codigo"
echo "«Salir»: terminó con 0"
echo "capturas en $capturas"
