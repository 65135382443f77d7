#!/usr/bin/env bash
# The package's maintainer scripts, run as dpkg runs them, against a stand-in udevadm that writes
# down its calls: with udev running they reload the rules and replay the meter's events; with
# udev absent (no udevadm, or no udev daemon answering, as in a container) they do nothing and
# succeed; for the other actions dpkg passes they touch nothing.
#   mantenedor_test.sh PACKAGING_SOURCE_DIR
set -uo pipefail
scripts="$1/debian"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fallos=0
falla() { echo "FAIL: $*"; fallos=$((fallos + 1)); }

mkdir -p "$tmp/con-udev" "$tmp/sin-demonio" "$tmp/vacio"
# touch is essential on every Debian system; the scripts may count on it.
for caso in con-udev sin-demonio vacio; do ln -s "$(command -v touch)" "$tmp/$caso/touch"; done
# A udevadm whose daemon answers, and one whose daemon does not (the ping fails as the real one
# does when /run/udev/control is missing).
for caso in con-udev sin-demonio; do
  ping=0
  [[ "$caso" == sin-demonio ]] && ping=1
  cat >"$tmp/$caso/udevadm" <<EOF
#!/bin/sh
echo "\$*" >>"$tmp/$caso/llamadas"
case "\$*" in *--ping*) exit $ping ;; esac
exit 0
EOF
  chmod +x "$tmp/$caso/udevadm"
done

# correr SCRIPT PATH ARGS...: runs the script with only PATH (and what sh needs) in its environment.
correr() {
  local script=$1 ruta=$2
  shift 2
  env -i PATH="$ruta" DPKG_ROOT="$tmp/raiz" /bin/sh -e "$scripts/$script" "$@" </dev/null
}

# The package's stamp, in the root dpkg names: configure gives it a new time, same content.
sello="$tmp/raiz/usr/lib/rivivu-quibel/actualizado"
mkdir -p "$(dirname "$sello")"
echo 1.0.0 >"$sello"
touch -d '2001-01-01' "$sello"
correr postinst "$tmp/vacio" configure 0.9.0 || falla "postinst configure with the stamp exited $?"
[[ "$(cat "$sello")" == 1.0.0 ]] || falla "postinst changed the stamp's content: $(cat "$sello")"
(( $(stat -c %Y "$sello") > $(date -d '2001-01-02' +%s) )) || falla "postinst configure did not renew the stamp's time"
touch -d '2001-01-01' "$sello"
correr postinst "$tmp/vacio" abort-upgrade 1.0.0 || falla "postinst abort-upgrade exited $?"
(( $(stat -c %Y "$sello") < $(date -d '2001-01-02' +%s) )) || falla "postinst abort-upgrade renewed the stamp"
rm -f "$sello"
correr postinst "$tmp/vacio" configure 0.9.0 || falla "postinst configure without the stamp exited $?"
[[ ! -e "$sello" ]] || falla "postinst made a stamp the package did not install"

for script in postinst postrm; do
  [[ -x "$scripts/$script" ]] || falla "$script is not executable"
  head -n1 "$scripts/$script" | grep -qx '#!/bin/sh' || falla "$script does not start with #!/bin/sh"
  # The action after which udev must reread the rules: install (configure) or removal (remove).
  accion=configure
  [[ "$script" == postrm ]] && accion=remove

  rm -f "$tmp"/*/llamadas
  correr "$script" "$tmp/con-udev" "$accion" || falla "$script $accion with udev exited $?"
  llamadas=$(cat "$tmp/con-udev/llamadas" 2>/dev/null)
  grep -q -- '^control .*--reload-rules' <<<"$llamadas" || falla "$script $accion did not reload the rules: $llamadas"
  disparo=$(grep -- '^trigger ' <<<"$llamadas")
  for parte in '--subsystem-match=usb' '--attr-match=idVendor=8e14' '--attr-match=idProduct=0900'; do
    grep -q -- "$parte" <<<"$disparo" || falla "$script $accion: trigger lacks $parte: '$disparo'"
  done
  # The rules are read again before the devices are replayed.
  [[ "$(grep -n -- '--reload-rules' <<<"$llamadas" | cut -d: -f1)" -lt \
     "$(grep -n -- '^trigger' <<<"$llamadas" | cut -d: -f1)" ]] 2>/dev/null \
    || falla "$script $accion: trigger came before the reload: $llamadas"

  correr "$script" "$tmp/sin-demonio" "$accion" || falla "$script $accion without a udev daemon exited $?"
  if grep -qv -- '--ping' "$tmp/sin-demonio/llamadas" 2>/dev/null; then
    falla "$script $accion without a udev daemon still called: $(cat "$tmp/sin-demonio/llamadas")"
  fi

  correr "$script" "$tmp/vacio" "$accion" || falla "$script $accion without udevadm exited $?"

  # Actions that must leave udev alone: an aborted upgrade, a purge after the removal, an upgrade.
  for otra in abort-upgrade purge upgrade; do
    [[ "$script" == postinst && "$otra" != abort-upgrade ]] && continue
    rm -f "$tmp/con-udev/llamadas"
    correr "$script" "$tmp/con-udev" "$otra" 1.0.0 || falla "$script $otra exited $?"
    [[ ! -e "$tmp/con-udev/llamadas" ]] || falla "$script $otra called udevadm: $(cat "$tmp/con-udev/llamadas")"
  done
done

if ((fallos)); then
  echo "$fallos failure(s)"
  exit 1
fi
echo "maintainer scripts: all checks passed"
