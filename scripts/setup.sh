#!/usr/bin/env bash
# Installs the Debian packages the project needs, idempotently, from tools/debian-packages.txt.
#   scripts/setup.sh build   packages to build and run the agent
#   scripts/setup.sh test    those plus everything the test suite uses
# Only missing packages are installed; apt-get update runs once, and only when something is
# missing. A line may name a command as third field: when that command is already on PATH (a
# Node.js that ships its own npm, say) the package is not needed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
want=${1:-test}
case "$want" in build|test) ;; *) echo "uso: $0 [build|test]" >&2; exit 2 ;; esac

missing=()
while read -r name purpose command _; do
  [[ -z "${name:-}" || "$name" == \#* ]] && continue
  [[ "$want" == build && "$purpose" != build ]] && continue
  if [[ -n "${command:-}" ]] && command -v "$command" >/dev/null 2>&1; then continue; fi
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$name")
done < "$here/tools/debian-packages.txt"

if ((${#missing[@]} > 0)); then
  sudo=()
  if ((EUID != 0)); then sudo=(sudo); fi
  echo "Instalando paquetes de Debian: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Another apt run (unattended-upgrades, a second setup) may hold the package manager's locks:
  # wait for it rather than fail. apt-get waits for dpkg's lock itself (DPkg::Lock::Timeout); the
  # lists' lock of `update` it does not wait for, so that one is tried again while it is held.
  espera=${RQ_ESPERA_APT:-600}
  fin=$((SECONDS + espera))
  until salida=$("${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$espera" update -qq 2>&1); do
    if ! grep -q 'Could not get lock' <<<"$salida" || ((SECONDS >= fin)); then
      echo "$salida" >&2
      exit 1
    fi
    echo "Otro apt está usando la lista de paquetes; espero…" >&2
    sleep 5
  done
  [[ -z "$salida" ]] || echo "$salida" >&2
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout="$espera" "${missing[@]}" >/dev/null
fi

# The upstream sources that the Windows and macOS builds compile (tools/fuentes-debian.txt), into
# build/fuentes: pinned, checked, fetched once. Only the test suite (which builds for Windows)
# and those builds need them.
if [[ "$want" == test ]]; then
  while read -r name _; do
    [[ -z "${name:-}" || "$name" == \#* ]] && continue
    bash "$here/scripts/fuente-debian.sh" "$name" >/dev/null
  done < "$here/tools/fuentes-debian.txt"
fi
