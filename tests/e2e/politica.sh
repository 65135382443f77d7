#!/usr/bin/env bash
# Runs a command with a private, empty /etc/chromium: in a mount namespace of its own (root, or an
# unprivileged user namespace), a tmpfs over /etc/chromium, so that the policy files the command
# writes there reach only the Chromium it starts and the machine's own browser is untouched.
# Skips (exit 77) where no mount namespace can be made.
#   politica.sh COMMAND [ARGUMENTS...]
set -euo pipefail
command -v unshare >/dev/null || { echo "SKIP: unshare is not installed"; exit 77; }
# The tmpfs needs the folder to mount on; making it would write to the machine's /etc.
[[ -d /etc/chromium ]] || { echo "SKIP: /etc/chromium is not there (Debian package chromium)"; exit 77; }
if [[ $(id -u) -eq 0 ]]; then propio=(unshare --mount --propagation private); else propio=(unshare --map-root-user --mount --propagation private); fi
"${propio[@]}" true 2>/dev/null || { echo "SKIP: no mount namespace can be made here"; exit 77; }
exec "${propio[@]}" bash -c 'mount -t tmpfs -o mode=755 rq-politicas /etc/chromium && exec "$@"' politica "$@"
