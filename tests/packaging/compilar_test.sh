#!/usr/bin/env bash
# The agent built the way a packager builds it, from a clean folder: a plain
# `cmake -DCMAKE_BUILD_TYPE=Release` (no preset: warnings are shown, not errors) with Debian's
# own flags from dpkg-buildflags (hardening included, as debhelper would pass them). It must
# build without a warning about our own code: a warning that only the optimiser of a Release
# build sees is either a bug to fix or a false positive to write around. One build: the Release
# type's -O3 -DNDEBUG come after Debian's flags, so it optimises as a plain Release does and adds
# the hardening and _FORTIFY_SOURCE checks on top.
#
#   compilar_test.sh SOURCE_DIR WORK_DIR [-DSETTING=VALUE...]
#
# The settings go to the configure (other tests run the agent built here with a version and a page
# origin of their own); the agent is then WORK_DIR/debian/src/app/rivivu-quibel.
#
# Only the agent target (and the tray module it pulls in) is built; RQ_JOBS sets the parallel
# jobs (default 4).
set -uo pipefail
fuente=$1
trabajo=$2
ajustes=("${@:3}")
jobs=${RQ_JOBS:-4}

morir() { echo "FAIL: $*"; exit 1; }
command -v cmake >/dev/null || morir "cmake is not installed"
command -v dpkg-buildflags >/dev/null || { echo "SKIP: dpkg-buildflags is not installed"; exit 77; }

# compilar NAME [CMAKE ARGS...]: configures WORK_DIR/NAME from scratch and builds the agent;
# fails on a failed build or on any warning that points into the source tree.
compilar() {
  local nombre=$1 carpeta="$trabajo/$1" registro="$trabajo/$1.log" avisos
  shift
  rm -rf "$carpeta"
  mkdir -p "$carpeta" || morir "cannot make $carpeta"
  echo "$nombre: configuring in $carpeta"
  cmake -S "$fuente" -B "$carpeta" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRQ_TESTS=OFF -DRQ_BENCH=OFF "$@" \
    >"$registro" 2>&1 || { cat "$registro"; morir "$nombre: configure failed"; }
  grep -q '^RQ_WERROR:BOOL=OFF$' "$carpeta/CMakeCache.txt" || morir "$nombre: a plain configure turned -Werror on"
  local inicio=$SECONDS
  cmake --build "$carpeta" -j "$jobs" --target rivivu-quibel >>"$registro" 2>&1 \
    || { tail -n 80 "$registro"; morir "$nombre: the build failed"; }
  echo "$nombre: built in $((SECONDS - inicio)) s"
  [[ -x "$carpeta/src/app/rivivu-quibel" ]] || morir "$nombre: no agent binary"
  "$carpeta/src/app/rivivu-quibel" --version | grep -q '^Rivivu Quibel ' || morir "$nombre: --version does not answer"
  avisos=$(grep -E "^$fuente/.*: warning:" "$registro")
  [[ -z "$avisos" ]] || { grep -A12 -E ": warning:" "$registro" | head -n 120; morir "$nombre: warnings in our code: $avisos"; }
}

# Debian's flags; CMake reads no CPPFLAGS, so the preprocessor flags join the compiler's.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
compilar debian \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  "${ajustes[@]}"

echo "Release build with Debian's flags: clean"
