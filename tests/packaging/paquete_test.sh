#!/usr/bin/env bash
# The Debian package as a user meets it, in two steps that CTest runs in order:
#
#   paquete_test.sh construir SOURCE_DIR WORK_DIR VERSION
#       builds the .deb (scripts/package.sh into WORK_DIR, or takes RQ_DEB), checks its name,
#       version, Depends and contents, validates its AppStream metainfo, and runs lintian (no error, no warning); writes the
#       package's path to WORK_DIR/paquete.ruta.
#   paquete_test.sh instalar SOURCE_DIR WORK_DIR VERSION
#       installs that .deb with apt-get (which pulls its Depends), starts the installed agent
#       headless in a fresh home folder and sees it serve /estado, register its login start,
#       greet the user and log its start; starts it again the way the login start does; upgrades
#       the package under a running agent and sees the same process run the new file; then
#       purges the package and finds none of its files left, and dpkg's list of packages as it
#       was. It changes the machine while it runs, so it runs only when asked for
#       (RQ_PRUEBAS_SISTEMA=1) and as root, and never over the product already there (the
#       package, the managed piece, a rivivu-quibel in /usr/bin): it skips (exit 77) otherwise.
#
# Every wait is bounded, and whatever it starts or installs is stopped and purged on the way out.
set -uo pipefail
modo=$1
fuente=$2
trabajo=$3
version=$4
paquete=rivivu-quibel
etiqueta=com.tarsen.rivivu-quibel
puerto=47823
origen="http://localhost:8765"
ruta_deb="$trabajo/paquete.ruta"

saltar() { echo "SKIP: $*"; exit 77; }
morir() { echo "FAIL: $*"; exit 1; }

# revisar_regla TEXT WHERE: the udev rule's text has one rule for the meter's device that gives
# the seat user access (uaccess) and keeps ModemManager away (ID_MM_DEVICE_IGNORE).
revisar_regla() {
  local linea
  linea=$(grep -v '^[[:space:]]*#' <<<"$1" | grep -iE 'ATTRS?\{idVendor\}=="8e14"' | grep -iE 'ATTRS?\{idProduct\}=="0900"')
  [[ -n "$linea" ]] || morir "$2: no rule names the meter 8e14:0900"
  grep -q 'TAG+="uaccess"' <<<"$linea" || morir "$2: the meter's rule does not tag it uaccess: $linea"
  grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' <<<"$linea" || morir "$2: the meter's rule does not keep ModemManager away: $linea"
}

# contenido_deb DEB: the package's paths, absolute, folders ending in "/".
contenido_deb() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }

construir() {
  local deb depends contenido ruta regla numero lib programa
  for programa in dpkg dpkg-deb dpkg-architecture lintian timeout; do
    command -v "$programa" >/dev/null || saltar "$programa is not installed"
  done
  mkdir -p "$trabajo" || morir "cannot make $trabajo"
  rm -f "$ruta_deb"
  if [[ -n "${RQ_DEB:-}" ]]; then
    deb=$RQ_DEB
  else
    echo "building the package in $trabajo"
    # No apt repository: settings another run left in the build's cache are cleared.
    deb=$(timeout 1200 bash "$fuente/scripts/package.sh" "$trabajo" -DRQ_REPOSITORIO= -DRQ_CLAVE_REPOSITORIO= | tail -n1) \
      || morir "scripts/package.sh failed"
  fi
  [[ -f "$deb" ]] || morir "no package at '$deb'"
  echo "package: $deb ($(stat -c %s "$deb") bytes)"

  [[ "$(dpkg-deb -f "$deb" Package)" == "$paquete" ]] || morir "Package is '$(dpkg-deb -f "$deb" Package)'"
  [[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || morir "Version is '$(dpkg-deb -f "$deb" Version)', the project's is $version"
  [[ "$(basename "$deb")" == "${paquete}_${version}_$(dpkg --print-architecture).deb" ]] || morir "file name $(basename "$deb")"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for lib in libc6 libusb-1.0-0 libqt6widgets6 libqt6svg6 qt6-translations-l10n qt6-wayland; do
    grep -q "\\b$lib\\b" <<<"$depends" || morir "Depends lacks $lib"
  done

  contenido=$(contenido_deb "$deb")
  for ruta in /usr/bin/rivivu-quibel \
              /usr/share/applications/$etiqueta.desktop \
              /usr/share/metainfo/$etiqueta.metainfo.xml \
              /usr/share/icons/hicolor/scalable/apps/$etiqueta.svg \
              /usr/share/icons/hicolor/scalable/status/$paquete-drop-fill.svg \
              /usr/share/icons/hicolor/scalable/status/$paquete-arrow-triangle-2-circlepath.svg \
              /usr/share/icons/hicolor/scalable/status/$paquete-checkmark-circle-fill.svg \
              /usr/share/icons/hicolor/scalable/status/$paquete-exclamationmark-triangle-fill.svg \
              /usr/share/doc/$paquete/copyright \
              /usr/share/doc/$paquete/changelog.gz \
              /usr/share/man/man1/rivivu-quibel.1.gz; do
    grep -qx "$ruta" <<<"$contenido" || morir "the package lacks $ruta"
  done
  # The tray: a module the agent loads from its folder under the multiarch library directory.
  grep -qE "^/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/rivivu-quibel/[^/]+\.so\$" <<<"$contenido" \
    || morir "the package lacks the tray module under /usr/lib/<multiarch>/rivivu-quibel/"
  if grep -v '/$' <<<"$contenido" | grep -qv '^/usr/'; then
    morir "files outside /usr: $(grep -v '/$' <<<"$contenido" | grep -v '^/usr/')"
  fi
  # The udev rule must sort before 73-seat-late.rules, where the uaccess tag is acted upon.
  regla=$(grep -E '^/usr/lib/udev/rules\.d/[^/]+\.rules$' <<<"$contenido")
  [[ -n "$regla" ]] || morir "the package has no udev rule under /usr/lib/udev/rules.d/"
  numero=$(basename "$regla" | grep -oE '^[0-9]+')
  [[ -n "$numero" && "$numero" -lt 73 ]] || morir "udev rule $regla does not sort before 73-seat-late.rules"
  revisar_regla "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$regla")" "the packaged rule $regla"

  # Software centres: the metainfo validates, and so does the package's whole tree (which also
  # finds the desktop entry the metainfo launches and its icon).
  local arbol
  command -v appstreamcli >/dev/null || saltar "appstreamcli is not installed (Debian package appstream)"
  arbol=$(mktemp -d) || morir "no temporary folder"
  dpkg-deb -x "$deb" "$arbol" || morir "cannot unpack $deb"
  appstreamcli validate --no-net "$arbol/usr/share/metainfo/$etiqueta.metainfo.xml" \
    || { rm -rf "$arbol"; morir "appstreamcli validate rejects the metainfo"; }
  appstreamcli validate-tree --no-net "$arbol" || { rm -rf "$arbol"; morir "appstreamcli validate-tree rejects the package's tree"; }
  grep -qxF "  <launchable type=\"desktop-id\">$etiqueta.desktop</launchable>" "$arbol/usr/share/metainfo/$etiqueta.metainfo.xml" \
    || { rm -rf "$arbol"; morir "the metainfo does not launch $etiqueta.desktop"; }
  # The menu entry as Debian 12's own validator reads it.
  command -v desktop-file-validate >/dev/null || { rm -rf "$arbol"; saltar "desktop-file-validate is not installed (Debian package desktop-file-utils)"; }
  salida=$(desktop-file-validate "$arbol/usr/share/applications/$etiqueta.desktop" 2>&1) \
    || { rm -rf "$arbol"; morir "desktop-file-validate rejects the menu entry: $salida"; }
  [[ -z "$salida" ]] || { rm -rf "$arbol"; morir "desktop-file-validate warns about the menu entry: $salida"; }
  rm -rf "$arbol"

  local salida estado
  salida=$(lintian --fail-on error,warning --display-info "$deb" 2>&1)
  estado=$?
  echo "lintian:"
  grep -v '^running with root privileges' <<<"$salida"
  ((estado == 0)) || morir "lintian reports errors or warnings"
  echo "$deb" >"$ruta_deb" || morir "cannot write $ruta_deb"
  echo "package: built and lint-clean"
}

if [[ "$modo" == construir ]]; then
  construir
  exit 0
fi
[[ "$modo" == instalar ]] || morir "unknown step '$modo' (construir or instalar)"

[[ "${RQ_PRUEBAS_SISTEMA:-}" == 1 ]] \
  || saltar "it installs and purges the package on this machine: RQ_PRUEBAS_SISTEMA=1 runs it"
((EUID == 0)) || saltar "installing the package needs root"
for programa in apt-get dpkg dpkg-deb dpkg-query timeout; do
  command -v "$programa" >/dev/null || saltar "$programa is not installed"
done
[[ -f "$ruta_deb" ]] || morir "no package was built (the construir step writes $ruta_deb)"
deb=$(cat "$ruta_deb")
[[ -f "$deb" ]] || morir "no package at '$deb'"
# The product already on the machine is the user's: this test neither replaces nor purges it.
for otro in "$paquete" "$paquete-gestionado"; do
  estado_previo=$(dpkg-query -W -f='${Status}' "$otro" 2>/dev/null || true)
  case "$estado_previo" in
    "" | *not-installed) ;;
    *) saltar "$otro is already on this machine ($estado_previo); remove it with 'dpkg -P $otro' to run this test" ;;
  esac
done
[[ -e /usr/bin/rivivu-quibel ]] && saltar "/usr/bin/rivivu-quibel is already there (not from the package)"
# What dpkg knows before: the same list must be there after the purge.
paquetes_antes=$(dpkg-query -W -f='${Package} ${Version} ${Status}\n' | grep -v ' not-installed$' | sort)
contenido=$(contenido_deb "$deb")
regla=$(grep -E '^/usr/lib/udev/rules\.d/[^/]+\.rules$' <<<"$contenido")

casa=$(mktemp -d /tmp/rq-paquete-XXXXXX)
mkdir -m 700 "$casa/run"
pids=()
instalado=0
# Every agent this run started, found by the home folder it was given (a shell between the test
# and the agent must not let one slip away).
nuestros() {
  local p
  for p in /proc/[0-9]*; do
    [[ "$(readlink "$p/exe" 2>/dev/null)" == /usr/bin/rivivu-quibel* ]] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "HOME=$casa" && echo "${p#/proc/}"
  done
}
limpiar() {
  local pid
  local mas
  mapfile -t mas < <(nuestros)
  pids+=("${mas[@]}")
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    timeout 5 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -KILL "$pid" 2>/dev/null
  done
  if ((instalado)); then
    DEBIAN_FRONTEND=noninteractive timeout 300 dpkg -P "$paquete" >/dev/null 2>&1
  fi
  rm -rf "$casa"
}
trap limpiar EXIT

# GET /estado with the development origin; prints the whole answer (head and body).
pedir_estado() {
  timeout 5 bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET /estado HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nOrigin: %s\r\nConnection: close\r\n\r\n" "$1" "$2" >&3
    cat <&3' _ "$puerto" "$origen" 2>/dev/null
}

# puerto_libre: true when nothing accepts connections on the port.
puerto_libre() { ! timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$puerto" 2>/dev/null; }
# esperar_puerto_libre: another program's run may hold the port for a moment; 60 s at most.
esperar_puerto_libre() {
  local fin=$((SECONDS + 60))
  until puerto_libre; do
    ((SECONDS < fin)) || morir "something else keeps 127.0.0.1:$puerto busy; stop it first"
    sleep 0.5
  done
}

# --- install ---
echo "installing"
DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -qq -o DPkg::Lock::Timeout=120 "$deb" \
  || morir "apt-get install failed"
instalado=1
[[ "$(dpkg-query -W -f='${Status}' "$paquete")" == "install ok installed" ]] || morir "not installed after apt-get"
[[ -x /usr/bin/rivivu-quibel ]] || morir "/usr/bin/rivivu-quibel is not there"
revisar_regla "$(cat "$regla")" "the installed rule $regla"
entrada=/usr/share/applications/$etiqueta.desktop
grep -q '^NoDisplay' "$entrada" && morir "the menu entry is hidden (NoDisplay)"
grep -qx 'Exec=rivivu-quibel' "$entrada" || morir "the menu entry does not start rivivu-quibel"
grep -qx "Icon=$etiqueta" "$entrada" || morir "the menu entry's icon is not $etiqueta"

# --- start it by hand, headless, in a fresh home ---
# arrancar NAME COMMAND...: starts the command with a clean environment (no display, no XDG
# folders of the caller, no XPC_SERVICE_NAME; system folders of its own, so that a login entry
# installed for every user is not seen), its output in $casa/NAME.out and .err.
arrancar() {
  local nombre=$1
  shift
  env -i PATH=/usr/bin:/bin HOME="$casa" XDG_RUNTIME_DIR="$casa/run" XDG_CONFIG_DIRS="$casa/etc-xdg" LANG=C.UTF-8 \
    "$@" >"$casa/$nombre.out" 2>"$casa/$nombre.err" </dev/null &
  pids+=($!)
  pid=$!
}
# esperar_estado NAME: waits (30 s at most) until /estado answers 200 with ok and our version.
esperar_estado() {
  local nombre=$1 respuesta fin=$((SECONDS + 30))
  while ((SECONDS < fin)); do
    kill -0 "$pid" 2>/dev/null || morir "$nombre: the agent ended before answering: $(cat "$casa/$nombre.err")"
    respuesta=$(pedir_estado | tr -d '\r')
    if [[ -n "$respuesta" ]]; then
      head -n1 <<<"$respuesta" | grep -q '^HTTP/1.1 200' || morir "$nombre: /estado answered: $respuesta"
      grep -qE '"ok" *: *true' <<<"$respuesta" || morir "$nombre: /estado body: $respuesta"
      grep -qE "\"version\" *: *\"$version\"" <<<"$respuesta" || morir "$nombre: /estado version: $respuesta"
      grep -qi "^access-control-allow-origin: $origen\$" <<<"$respuesta" || morir "$nombre: origin not echoed: $respuesta"
      echo "$nombre: /estado: $(tail -n1 <<<"$respuesta")"
      return 0
    fi
    sleep 0.2
  done
  morir "$nombre: no answer on 127.0.0.1:$puerto within 30 s; stderr: $(cat "$casa/$nombre.err")"
}
# detener: stops the last agent started, 5 s at most.
detener() {
  kill -TERM "$pid" 2>/dev/null
  timeout 5 tail --pid="$pid" -f /dev/null || { kill -KILL "$pid"; morir "the agent did not stop on SIGTERM"; }
  [[ -z "$(nuestros)" ]] || morir "an agent is still running after its start was stopped: $(nuestros)"
}

autostart="$casa/.config/autostart/$etiqueta.desktop"
log="$casa/.local/state/rivivu-quibel/RivivuQuibel.log"
bienvenida="Rivivu Quibel está funcionando"
mover="Instalá Rivivu Quibel"

esperar_puerto_libre
arrancar a-mano /usr/bin/rivivu-quibel
esperar_estado a-mano
# The login start and the welcome come last in the startup; wait for both, 15 s at most.
fin=$((SECONDS + 15))
until [[ -f "$autostart" ]] && grep -qF "$bienvenida" "$casa/a-mano.err"; do
  ((SECONDS < fin)) || morir "no login start or no welcome within 15 s; stderr: $(cat "$casa/a-mano.err")"
  kill -0 "$pid" 2>/dev/null || morir "the agent ended: $(cat "$casa/a-mano.err")"
  sleep 0.2
done
grep -qF "$mover" "$casa/a-mano.err" && morir "the installed agent asks to be installed: $(cat "$casa/a-mano.err")"
grep -qF "Aplicaciones" "$casa/a-mano.err" && morir "the installed agent speaks of a macOS folder: $(cat "$casa/a-mano.err")"
echo "a-mano: stderr: $(head -n1 "$casa/a-mano.err")"
exec_linea=$(grep '^Exec=' "$autostart" | head -n1)
grep -qF "XPC_SERVICE_NAME=$etiqueta" <<<"$exec_linea" || morir "autostart Exec lacks the label: $exec_linea"
grep -qF "/usr/bin/rivivu-quibel" <<<"$exec_linea" || morir "autostart Exec lacks the installed path: $exec_linea"
echo "autostart: $exec_linea"
# The entry the agent wrote is valid, and names the installed program for the session to test.
grep -qx "TryExec=/usr/bin/rivivu-quibel" "$autostart" || morir "autostart entry lacks TryExec=/usr/bin/rivivu-quibel: $(cat "$autostart")"
if command -v desktop-file-validate >/dev/null; then
  salida=$(desktop-file-validate "$autostart" 2>&1) || morir "desktop-file-validate rejects the autostart entry: $salida"
  [[ -z "$salida" ]] || morir "desktop-file-validate warns about the autostart entry: $salida"
fi
grep -qE "^[0-9T:-]+Z  inicio de Rivivu Quibel $version\$" "$log" || morir "no start line in $log: $(cat "$log" 2>/dev/null)"
echo "log: $(grep 'inicio de Rivivu Quibel' "$log" | tail -n1)"
detener

# --- start it again the way the login start does: the entry's Exec line, through a shell ---
esperar_puerto_libre
arrancar al-iniciar-sesion /bin/sh -c "exec ${exec_linea#Exec=}"
esperar_estado al-iniciar-sesion
[[ $(grep -c "inicio de Rivivu Quibel $version" "$log") -ge 2 ]] || morir "the login start logged no start line"
detener
grep -qF "$bienvenida" "$casa/al-iniciar-sesion.err" && morir "the login start greeted the user: $(cat "$casa/al-iniciar-sesion.err")"

# --- an upgrade while it runs: dpkg replaces the executable and the postinst touches the stamp;
# the same process runs the new file, without a new login (the built package repacked with a
# higher version: same program, so the log names the version twice) ---
esperar_puerto_libre
arrancar actualizado /usr/bin/rivivu-quibel
esperar_estado actualizado
siguiente="$casa/siguiente"
dpkg-deb -R "$deb" "$siguiente" || morir "dpkg-deb -R $deb"
sed -i "s/^Version: .*/Version: ${version}+1/" "$siguiente/DEBIAN/control"
dpkg-deb --root-owner-group -b "$siguiente" "$casa/siguiente.deb" >/dev/null || morir "dpkg-deb -b"
DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -qq -o DPkg::Lock::Timeout=120 "$casa/siguiente.deb" \
  || morir "apt-get install of the repacked package failed"
linea_actualizado="actualizado sin cerrar la sesión de la versión $version a la $version"
fin=$((SECONDS + 20))
until grep -qF "$linea_actualizado" "$log"; do
  ((SECONDS < fin)) || morir "the running agent did not take the upgrade within 20 s: $(tail -n5 "$log")"
  kill -0 "$pid" 2>/dev/null || morir "the agent ended during the upgrade: $(cat "$casa/actualizado.err")"
  sleep 0.2
done
[[ "$(readlink "/proc/$pid/exe")" == /usr/bin/rivivu-quibel ]] || morir "the process runs $(readlink "/proc/$pid/exe"), not the new file"
esperar_estado actualizado
echo "actualizado: $(grep -F "$linea_actualizado" "$log" | tail -n1)"
detener

# --- with a display: the installed agent loads its tray module from the package's folder ---
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$casa/pantalla" >"$casa/xvfb.err" 2>&1 &
  pids+=($!)
  xvfb=$!
  fin=$((SECONDS + 15))
  until [[ -s "$casa/pantalla" ]]; do
    ((SECONDS < fin)) || morir "Xvfb gave no display within 15 s: $(cat "$casa/xvfb.err")"
    kill -0 "$xvfb" 2>/dev/null || morir "Xvfb ended: $(cat "$casa/xvfb.err")"
    sleep 0.1
  done
  pantalla=":$(head -n1 "$casa/pantalla")"
  esperar_puerto_libre
  arrancar con-pantalla env DISPLAY="$pantalla" /usr/bin/rivivu-quibel
  esperar_estado con-pantalla
  modulo=$(grep -oE '/usr/lib/[^ ]+/rivivu-quibel/[^ /]+\.so$' "/proc/$pid/maps" | head -n1)
  [[ -n "$modulo" ]] || morir "with a display the agent did not load its tray module; stderr: $(cat "$casa/con-pantalla.err")"
  grep -qxF "$modulo" <<<"$contenido" || morir "the tray module $modulo is not the package's"
  echo "con-pantalla: tray module $modulo"
  detener
  kill -TERM "$xvfb"
  timeout 5 tail --pid="$xvfb" -f /dev/null || kill -KILL "$xvfb"
else
  echo "no Xvfb: the run with a display is left out"
fi

# --- remove ---
archivos=$(grep -v '/$' <<<"$contenido")
carpetas=$(grep '/$' <<<"$contenido" | sed 's|/$||')
echo "purging"
DEBIAN_FRONTEND=noninteractive timeout 300 apt-get purge -y -qq -o DPkg::Lock::Timeout=120 "$paquete" \
  || morir "apt-get purge failed"
instalado=0
[[ -z "$(dpkg-query -W -f='${Status}' "$paquete" 2>/dev/null | grep -v not-installed)" ]] || morir "still known to dpkg after purge"
paquetes_despues=$(dpkg-query -W -f='${Package} ${Version} ${Status}\n' | grep -v ' not-installed$' | sort)
[[ "$paquetes_despues" == "$paquetes_antes" ]] \
  || morir "dpkg's packages changed: $(diff <(echo "$paquetes_antes") <(echo "$paquetes_despues"))"
while read -r f; do
  [[ -e "$f" || -L "$f" ]] && morir "left behind after purge: $f"
done <<<"$archivos"
# A folder of the package may stay only when another package owns it or it holds others' files.
while read -r d; do
  [[ -d "$d" ]] || continue
  dpkg-query -S "$d" >/dev/null 2>&1 && continue
  [[ -n "$(ls -A "$d")" ]] && continue
  morir "empty folder left behind after purge: $d"
done <<<"$carpetas"
# The user's own files stay, as per-user files do.
[[ -f "$autostart" && -f "$log" ]] || morir "the purge removed the user's own files"
# The autostart entry left behind starts nothing: its TryExec is gone, so GLib (the desktops'
# autostart) gives no application for it.
if /usr/bin/python3 -c 'import gi' 2>/dev/null; then
  quedo=$(/usr/bin/python3 -c '
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
try:
    print("arranca" if Gio.DesktopAppInfo.new_from_filename(sys.argv[1]) else "ignorada")
except TypeError:
    print("ignorada")' "$autostart")
  [[ "$quedo" == ignorada ]] || morir "after purge the autostart entry still starts something: $(cat "$autostart")"
  echo "autostart after purge: ignored"
fi

echo "package: built, lint-clean, installed, ran, purged"
