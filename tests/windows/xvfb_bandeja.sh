# Sourced by the Windows desktop tests: an X server of the test's own (Xvfb on a free display)
# with an XEmbed tray (trayer), both ended when the test ends; Wine in the build's prefix.
# Skips (exit 77) with the reason when a tool is missing.
for herramienta in Xvfb trayer xdotool xwininfo import wine; do
  command -v "$herramienta" >/dev/null || { echo "SKIP: falta $herramienta (bash scripts/setup.sh test)"; exit 77; }
done
: "${RQ_WINEPREFIX:?names the Wine prefix of the build}"
export WINEPREFIX="$RQ_WINEPREFIX" WINEDLLOVERRIDES="mscoree,mshtml="
tmp=$(mktemp -d)
pids=()
terminar() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  WINEDEBUG=-all wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT
if [[ ! -f "$WINEPREFIX/.hecho" ]]; then
  mkdir -p "$WINEPREFIX"
  WINEDEBUG=-all wineboot --init >/dev/null 2>&1 && WINEDEBUG=-all wineserver --wait && touch "$WINEPREFIX/.hecho"
fi
# A refused first connection to a new Xvfb has been seen: one more try.
for intento in 1 2; do
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>"$tmp/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [[ -s "$tmp/display" ]] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$tmp/display")"
  xdpyinfo >/dev/null 2>&1 && break
done
trayer --edge top --align right --widthtype request --height 32 --transparent false >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xwininfo -root -tree | grep -q '"panel" "trayer"' && break; sleep 0.1; done

# The icon trayer docked, as "X Y" of its centre on the screen: the panel's child window that
# Wine made (Wine's explorer.exe hosts the notification area and makes the icon's X11 window;
# xwininfo gives its size and its absolute place, "WxH+x+y  +X+Y"); fails while there is none.
icono_en_bandeja() {
  local panel linea
  panel=$(xwininfo -root -tree | grep '"panel" "trayer"' | awk '{print $1}' | head -n 1)
  [[ -n "$panel" ]] || return 1
  linea=$(xwininfo -tree -id "$panel" | grep -E '^ +0x[0-9a-f]+ .*"explorer\.exe".* [0-9]+x[0-9]+\+' | head -n 1)
  [[ "$linea" =~ ([0-9]+)x([0-9]+)\+-?[0-9]+\+-?[0-9]+\ +\+(-?[0-9]+)\+(-?[0-9]+) ]] || return 1
  echo "$((BASH_REMATCH[3] + BASH_REMATCH[1] / 2)) $((BASH_REMATCH[4] + BASH_REMATCH[2] / 2))"
}

# Waits up to $2 tenths of a second for command $1 to succeed.
esperar() {
  local i
  for ((i = 0; i < $2; i++)); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
