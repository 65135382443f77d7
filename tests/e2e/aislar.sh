#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only its loopback interface up (as root,
# or through an unprivileged user namespace): the agent under test then binds its fixed port 47823
# (and the page its 8765/8766) without meeting an agent that the developer has running or another
# test's. The tests that run under it hold no lock on those ports, so where no namespace can be
# made this fails, saying why, rather than run the command beside the others on the machine's
# own loopback.
#   aislar.sh COMMAND [ARGUMENTS...]
set -euo pipefail
morir() { echo "aislar.sh: $*" >&2; exit 1; }
command -v unshare >/dev/null || morir "falta unshare (paquete Debian util-linux)"
command -v ip >/dev/null || morir "falta ip (paquete Debian iproute2)"
if [[ $(id -u) -eq 0 ]]; then propio=(unshare --net); else propio=(unshare --map-root-user --net); fi
if ! error=$("${propio[@]}" ip link set lo up 2>&1); then
  morir "no se puede crear un espacio de red propio (${propio[*]}): ${error:-sin detalle}"
fi
exec "${propio[@]}" bash -c 'ip link set lo up && exec "$@"' aislar "$@"
