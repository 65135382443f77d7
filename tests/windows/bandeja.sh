#!/usr/bin/env bash
# The Win32 tray under Wine (tests/windows/CMakeLists.txt): docks in an XEmbed tray, opens the
# status menu on a left and a right click, and the menu's access keys choose its lines. The
# menu's lines are read back from Wine's own trace of what it draws in the menu's X11 window
# (WINEDEBUG=trace+menu, appended to a file the test empties before each opening): nothing in
# the program reports them. Screenshots go to $2.
set -euo pipefail
programa=$1
capturas=$2
mkdir -p "$capturas"
source "$(dirname "$0")/xvfb_bandeja.sh"

WINEDEBUG=trace+menu wine "$programa" >"$tmp/salida" 2>>"$tmp/traza" &
pids+=($!)
esperar 'grep -q listo "$tmp/salida"' 300 || { echo "FALLA: el programa no arrancó"; cat "$tmp/salida"; exit 1; }
esperar 'punto=$(icono_en_bandeja)' 100 || { echo "FALLA: el ícono no entró en la bandeja"; exit 1; }
read -r x y <<<"$punto"
echo "ícono en la bandeja, centro en $x,$y"
import -window root "$capturas/bandeja.png"

# The lines of the last menu Wine drew, one per line: state and text, "sep" for a separator.
lineas_dibujadas() {
  awk '/draw_menu_item \{/ {
      if ($0 ~ /ID=0x1,/ && n > 0) n = 0
      linea = ($0 ~ /fType=sep/) ? "sep" : "";
      if (match($0, /State=[a-z]+/)) estado = substr($0, RSTART + 6, RLENGTH - 6); else estado = "";
      if (match($0, /Text=L"[^"]*"/)) linea = substr($0, RSTART + 7, RLENGTH - 8);
      if (linea != "sep") linea = (estado == "" ? "-" : estado) " " linea;
      l[++n] = linea }
    END { for (i = 1; i <= n; i++) print l[i] }' "$tmp/traza"
}
esperado="grey Rivivu Quibel ${RQ_VERSION:-1.0.0}
grey Esperando el medidor\\2026
sep
- &Abrir rivivu.tarsen.com
check Abrir al &iniciar sesi\\00f3n
sep
- &Salir"

abrir_y_leer() {  # $1: mouse button
  : >"$tmp/traza"
  xdotool mousemove "$x" "$y" click "$1"
  esperar 'grep -q "&Salir" "$tmp/traza"' 100 || { echo "FALLA: el clic $1 no abrió el menú"; exit 1; }
  sleep 0.3
  local leidas
  leidas=$(lineas_dibujadas | tail -n 7)
  if [[ "$leidas" != "$esperado" ]]; then
    echo "FALLA: el menú (clic $1) no tiene las siete líneas esperadas:"; echo "$leidas"; exit 1
  fi
  echo "clic $1: el menú tiene sus siete líneas"
}

abrir_y_leer 1
import -window root "$capturas/menu.png"
# "A" (the page) is the first access key: chosen from the keyboard, the line's action runs.
xdotool key a
esperar 'grep -q "accion 1" "$tmp/salida"' 50 || { echo "FALLA: la tecla a no abrió la página"; exit 1; }
echo "tecla a: se eligió «Abrir rivivu.tarsen.com»"

abrir_y_leer 3
xdotool key Escape
sleep 0.3
abrir_y_leer 1
xdotool key s
esperar 'grep -q fin "$tmp/salida"' 50 || { echo "FALLA: la tecla s no cerró el programa"; exit 1; }
echo "tecla s: «Salir» terminó el programa"
echo "capturas en $capturas"
