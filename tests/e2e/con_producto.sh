#!/usr/bin/env bash
# Runs a command on this machine as it would be with the product installed, without installing
# anything: in a mount namespace of its own (root only), dpkg's status lists rivivu-quibel and
# rivivu-quibel-gestionado as installed, /usr/bin shows a rivivu-quibel (a read-only overlay) and
# /etc/xdg/autostart holds the managed piece's login entry for every user, beside the machine's own
# entries. What the command writes there goes nowhere: the namespace ends with it. For checking
# that the suite skips or isolates itself where the product is there:
#   bash tests/e2e/con_producto.sh ctest --preset default -L integration
set -euo pipefail
((EUID == 0)) || { echo "con_producto.sh: hace falta root (espacios de montaje)" >&2; exit 2; }
(($# > 0)) || { echo "uso: $0 ORDEN [ARGUMENTOS...]" >&2; exit 2; }
# Mounted over, never made: making it would write to the machine's /etc.
[[ -d /etc/xdg/autostart ]] || { echo "con_producto.sh: no hay /etc/xdg/autostart donde montar" >&2; exit 2; }
falso=$(mktemp -d /tmp/rq-con-producto-XXXXXX)
trap 'rm -rf "$falso"' EXIT
version=1.0.0
{
  cat /var/lib/dpkg/status
  for paquete in rivivu-quibel rivivu-quibel-gestionado; do
    printf 'Package: %s\nStatus: install ok installed\nPriority: optional\nSection: utils\nMaintainer: prueba\nArchitecture: %s\nVersion: %s\nDescription: instalado de mentira\n\n' \
      "$paquete" "$([[ $paquete == *gestionado ]] && echo all || dpkg --print-architecture)" "$version"
  done
} >"$falso/status"
mkdir -p "$falso/bin" "$falso/autostart"
printf '#!/bin/sh\nexit 0\n' >"$falso/bin/rivivu-quibel"
chmod 755 "$falso/bin/rivivu-quibel"
cp -a /etc/xdg/autostart/. "$falso/autostart/"
printf '[Desktop Entry]\nType=Application\nName=Rivivu Quibel\nExec=env XPC_SERVICE_NAME=com.tarsen.rivivu-quibel /usr/bin/rivivu-quibel\nTryExec=/usr/bin/rivivu-quibel\nNoDisplay=true\n' \
  >"$falso/autostart/com.tarsen.rivivu-quibel.desktop"
exec unshare --mount --propagation private bash -c '
  set -e
  mount --bind "$1/status" /var/lib/dpkg/status
  mount -t overlay rq-con-producto -o "lowerdir=$1/bin:/usr/bin" /usr/bin
  mount --bind "$1/autostart" /etc/xdg/autostart
  shift
  "$@"' con-producto "$falso" "$@"
