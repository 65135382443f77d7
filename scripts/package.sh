#!/usr/bin/env bash
# Builds the Debian package of the agent: configures a build with the `package` preset (install
# prefix /usr, no tests, no benchmarks) and Debian's own compiler and linker flags (hardening),
# builds the agent, and lets CPack write the .deb with its Depends computed by dpkg-shlibdeps.
#
#   bash scripts/package.sh [BUILD_DIR [-DSETTING=VALUE...]]
#                                           default BUILD_DIR: build/package; the settings go to
#                                           CMake, e.g. the apt repository's address and key:
#                                           -DRQ_REPOSITORIO=https://… -DRQ_CLAVE_REPOSITORIO=clave.asc
#
# The last line on standard output is the full path of the agent's .deb; the managed computers'
# piece, rivivu-quibel-gestionado_VERSION_all.deb, is written beside it. Everything else goes to
# standard error.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
build=${1:-build/package}
ajustes=("${@:2}")
case "$build" in /*) ;; *) build="$here/$build" ;; esac
jobs=${RQ_JOBS:-$(nproc)}

# build-essential brings dpkg-dev (dpkg-shlibdeps, dpkg-buildflags).
bash scripts/setup.sh build >&2

# What a Debian build uses, with every hardening feature on (bindnow and PIE included). CMake
# reads no CPPFLAGS, so the preprocessor flags join the compiler's.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake --preset package -B "$build" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" "${ajustes[@]}" >&2
cmake --build "$build" -j "$jobs" >&2
rm -f "$build"/rivivu-quibel_*.deb "$build"/rivivu-quibel-gestionado_*.deb
(cd "$build" && cpack -G DEB) >&2

shopt -s nullglob
debs=("$build"/rivivu-quibel_*.deb)
if ((${#debs[@]} != 1)); then
  echo "package.sh: se esperaba un .deb en $build y hay ${#debs[@]}" >&2
  exit 1
fi
# The managed computers' piece is built beside it (see packaging/CMakeLists.txt).
gestionados=("$build"/rivivu-quibel-gestionado_*.deb)
if ((${#gestionados[@]} != 1)); then
  echo "package.sh: se esperaba el paquete rivivu-quibel-gestionado en $build y hay ${#gestionados[@]}" >&2
  exit 1
fi
echo "${debs[0]}"
