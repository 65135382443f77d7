#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only its loopback interface up, when the
# machine allows it (root, or unprivileged user namespaces): the agent under test then binds its
# fixed port 47823 (and the page its 8765/8766) without meeting an agent that the developer has
# running. Where it is not allowed, runs the command as it is.
#   aislar.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if command -v unshare >/dev/null && command -v ip >/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then propio=(unshare --net); else propio=(unshare --map-root-user --net); fi
  if "${propio[@]}" ip link set lo up 2>/dev/null; then
    exec "${propio[@]}" bash -c 'ip link set lo up && exec "$@"' aislar "$@"
  fi
fi
exec "$@"
