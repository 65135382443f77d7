#!/usr/bin/env bash
# Updates through apt, end to end, without touching the machine's own apt state:
#   repositorio_test.sh SOURCE_DIR WORK_DIR [PACKAGE_BUILD_DIR]
# A signing key made for the test; the packages built with the repository's address and that key
# (so the agent's package carries its source list and keyring); scripts/repo.sh publishes them,
# served over loopback (run it inside tests/e2e/aislar.sh, whose private network namespace keeps
# the port its own); apt in a throwaway root (-o Dir=…, with a copy of the machine's dpkg status so
# the agent's dependencies count as there, less the product should the machine have it) reads the
# package's own source list: update checks the signature, the package downloads with its index's
# hash checked; then 1.0.1, made by repacking the built package, is published and the upgrade
# takes it. A Release file altered after signing is refused. dpkg --root into a throwaway root:
# installed, removed (its source list and key stay together, and apt update against the
# repository still works), purged (nothing left); the index carries Valid-Until. Skips (77)
# without the tools.
# PACKAGE_BUILD_DIR, when given and configured, is a build scripts/package.sh made (the other
# package test's): it is configured again with the repository's settings and packed into WORK_DIR,
# which builds nothing again; without it the package is built here.
set -uo pipefail
fuente=$1
trabajo=$2
arbol=${3:-}
puerto=8780
direccion="http://127.0.0.1:$puerto"
saltar() { echo "SKIP: $*"; exit 77; }
morir() { echo "FAIL: $*"; exit 1; }

for programa in apt-get apt-ftparchive gpg dpkg-deb python3 timeout; do
  command -v "$programa" >/dev/null || saltar "$programa is not installed"
done
rm -rf "$trabajo"
mkdir -p "$trabajo" || morir "cannot make $trabajo"
servidor=
limpiar() { [[ -n "$servidor" ]] && kill "$servidor" 2>/dev/null; }
trap limpiar EXIT

# --- a key for this test only ---
export GNUPGHOME="$trabajo/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --pinentry-mode loopback --passphrase "" \
  --quick-generate-key "Rivivu Quibel (prueba) <prueba@rivivu.test>" ed25519 sign never || morir "gpg cannot make a key"
gpg --batch --armor --export >"$trabajo/publica.asc"
gpg --batch --armor --pinentry-mode loopback --passphrase "" --export-secret-keys >"$trabajo/secreta.asc"
# The repository is built from the key file alone: the test's keyring goes away first.
rm -rf "$GNUPGHOME"
unset GNUPGHOME

# --- the packages, built for that repository ---
echo "building the packages for $direccion"
repositorio=(-DRQ_REPOSITORIO="$direccion" -DRQ_CLAVE_REPOSITORIO="$trabajo/publica.asc")
if [[ -n "$arbol" && -f "$arbol/CMakeCache.txt" ]]; then
  # The same build with the repository's settings (which change only what is packed), packed
  # into this test's folder; the build's own packages stay as they are.
  mkdir -p "$trabajo/paquete"
  { cmake -S "$fuente" -B "$arbol" "${repositorio[@]}" && cmake --build "$arbol" &&
    (cd "$arbol" && cpack -G DEB -B "$trabajo/paquete"); } >"$trabajo/paquete.log" 2>&1 \
    || morir "packing $arbol for the repository failed: $(tail -n 40 "$trabajo/paquete.log")"
  # And back as scripts/package.sh left it, for the other tests that use it.
  cmake -S "$fuente" -B "$arbol" -DRQ_REPOSITORIO= -DRQ_CLAVE_REPOSITORIO= >>"$trabajo/paquete.log" 2>&1 \
    || morir "configuring $arbol back failed: $(tail -n 40 "$trabajo/paquete.log")"
  deb=$(ls "$trabajo/paquete"/rivivu-quibel_*.deb 2>/dev/null)
  [[ $(wc -l <<<"$deb") == 1 && -f "$deb" ]] || morir "cpack made no single package in $trabajo/paquete: '$deb'"
else
  deb=$(timeout 1200 bash "$fuente/scripts/package.sh" "$trabajo/paquete" "${repositorio[@]}" | tail -n1) \
    || morir "scripts/package.sh failed"
fi
version=$(dpkg-deb -f "$deb" Version)
contenido=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
lista=/etc/apt/sources.list.d/rivivu-quibel.sources
llavero=/etc/apt/keyrings/rivivu-quibel.asc
for ruta in "$lista" "$llavero"; do
  grep -qx "$ruta" <<<"$contenido" || morir "the package lacks $ruta"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx "$ruta" || morir "$ruta is not a conffile"
done
lintian --fail-on error,warning "$deb" 2>&1 | grep -v '^running with root' ; ((PIPESTATUS[0] == 0)) || morir "lintian"

# --- the repository, served on loopback ---
repo="$trabajo/repo"
bash "$fuente/scripts/repo.sh" --clave "$trabajo/secreta.asc" "$repo" "$deb" || morir "repo.sh failed"
grep -rq "PRIVATE KEY" "$repo" && morir "the secret key ended up in the repository"
cmp -s <(gpg --dearmor <"$repo/rivivu-quibel.asc" 2>/dev/null) <(gpg --dearmor <"$trabajo/publica.asc") \
  || morir "the repository's public key is not the signing key"
python3 -m http.server "$puerto" --bind 127.0.0.1 --directory "$repo" >"$trabajo/http.log" 2>&1 &
servidor=$!
for _ in $(seq 100); do
  timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$puerto" 2>/dev/null && break
  sleep 0.1
done

# --- apt in a throwaway root, with the package's own source list and keyring ---
raiz="$trabajo/raiz"
mkdir -p "$raiz"/etc/apt/{apt.conf.d,preferences.d,sources.list.d,trusted.gpg.d} "$raiz"/var/lib/apt/lists/partial \
  "$raiz"/var/cache/apt/archives/partial "$raiz"/var/lib/dpkg "$raiz"/var/log/apt "$raiz"/etc/apt/keyrings
# Without the product itself, should this machine have it installed: the throwaway root starts
# from none, whatever the machine holds.
awk -v RS= -v ORS='\n\n' '!/^Package: rivivu-quibel(-gestionado)?\n/' /var/lib/dpkg/status >"$raiz/var/lib/dpkg/status"
grep -q '^Package: rivivu-quibel' "$raiz/var/lib/dpkg/status" && morir "the throwaway root still lists rivivu-quibel"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$llavero" >"$raiz$llavero"
# The same list, its Signed-By pointed into the throwaway root (apt takes that path as it is).
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/apt/sources.list.d/rivivu-quibel.sources \
  | sed "s|^Signed-By: /|Signed-By: $raiz/|" >"$raiz/etc/apt/sources.list.d/rivivu-quibel.sources"
grep -qx "URIs: $direccion" "$raiz/etc/apt/sources.list.d/rivivu-quibel.sources" || morir "the source list does not name $direccion"
apt_raiz() {
  timeout 120 apt-get -o Dir="$raiz" -o Dir::State::status="$raiz/var/lib/dpkg/status" \
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root -o Acquire::Languages=none -q "$@"
}
apt_raiz update >"$trabajo/update.log" 2>&1 || morir "apt-get update: $(cat "$trabajo/update.log")"
grep -qE '^(W|E):' "$trabajo/update.log" && morir "apt-get update warned: $(cat "$trabajo/update.log")"
# The signed index expires, so an old one cannot be replayed for ever: 14 days by default.
hasta=$(sed -n 's/^Valid-Until: //p' "$repo"/dists/stable/Release)
[[ -n "$hasta" ]] || morir "the Release has no Valid-Until"
dias=$(( ($(date -u -d "$hasta" +%s) - $(date -u +%s)) / 86400 ))
((dias >= 13 && dias <= 14)) || morir "Valid-Until is $dias days away, not 14: $hasta"
apt_raiz -s install rivivu-quibel | grep -q "^Inst rivivu-quibel ($version " || morir "apt would not install $version"
apt_raiz -y --download-only install rivivu-quibel >"$trabajo/install.log" 2>&1 || morir "apt-get install: $(cat "$trabajo/install.log")"
descargado="$raiz/var/cache/apt/archives/rivivu-quibel_${version}_$(dpkg --print-architecture).deb"
cmp -s "$descargado" "$deb" || morir "the downloaded package is not the published one"
echo "installed from the repository: $(basename "$descargado")"

# Now it counts as installed in the throwaway root.
{ echo; dpkg-deb -f "$deb" | sed '/^Package:/a Status: install ok installed'; } >>"$raiz/var/lib/dpkg/status"
apt_raiz -s upgrade | grep -q '^Inst rivivu-quibel' && morir "an upgrade before anything new was published"

# --- 1.0.1, the built package repacked, published; the upgrade takes it ---
nueva="${version%.*}.$(( ${version##*.} + 1 ))"
rm -rf "$trabajo/repack"
dpkg-deb -R "$deb" "$trabajo/repack" || morir "dpkg-deb -R"
sed -i "s/^Version: .*/Version: $nueva/" "$trabajo/repack/DEBIAN/control"
siguiente="$trabajo/rivivu-quibel_${nueva}_$(dpkg --print-architecture).deb"
dpkg-deb --root-owner-group -b "$trabajo/repack" "$siguiente" >/dev/null || morir "dpkg-deb -b"
# The test's server answers apt's If-Modified-Since by the files' times, to the second: published
# within the same second as the first index, the new one would be "not modified" to apt.
publicado=$(stat -c %Y "$repo/dists/stable/InRelease")
while (($(date +%s) <= publicado)); do sleep 0.1; done
bash "$fuente/scripts/repo.sh" --clave "$trabajo/secreta.asc" "$repo" "$siguiente" || morir "repo.sh failed for $nueva"
apt_raiz update >"$trabajo/update.log" 2>&1 || morir "apt-get update after $nueva: $(cat "$trabajo/update.log")"
apt_raiz -s upgrade | grep -q "^Inst rivivu-quibel \[$version\] ($nueva " \
  || morir "the upgrade does not take $nueva: $(apt_raiz -s upgrade)"
apt_raiz -y --download-only upgrade >"$trabajo/upgrade.log" 2>&1 || morir "apt-get upgrade: $(cat "$trabajo/upgrade.log")"
cmp -s "$raiz/var/cache/apt/archives/$(basename "$siguiente")" "$siguiente" || morir "the upgrade did not download $nueva"
echo "upgrade from the repository: $version -> $nueva"

# --- dpkg into a throwaway root of its own: install, remove, apt still updates, purge ---
# The package's own maintainer scripts run outside a chroot (DPKG_ROOT tells them the root), with
# a stand-in udevadm that finds no udev, so nothing reaches this machine's udev or dpkg state.
suelo="$trabajo/suelo"
rm -rf "$suelo"
mkdir -p "$suelo"/var/lib/dpkg/{info,updates,triggers} "$suelo"/var/log "$trabajo/bin"
: >"$suelo/var/lib/dpkg/status"
printf '#!/bin/sh\nexit 1\n' >"$trabajo/bin/udevadm"
chmod +x "$trabajo/bin/udevadm"
dpkg_suelo() {
  PATH="$trabajo/bin:$PATH" timeout 120 dpkg --root="$suelo" --log="$suelo/var/log/dpkg.log" \
    --force-script-chrootless --force-depends --force-not-root "$@"
}
# apt against the repository, reading the source list the package left in that root (its
# Signed-By pointed into the root, as above); nothing else.
apt_suelo_update() {
  local fuentes="$trabajo/fuentes-suelo"
  rm -rf "$fuentes" && mkdir -p "$fuentes"
  [[ -f "$suelo$lista" ]] && sed "s|^Signed-By: /|Signed-By: $suelo/|" "$suelo$lista" >"$fuentes/rivivu-quibel.sources"
  rm -rf "$raiz/var/lib/apt/lists"/*_dists_* 2>/dev/null
  apt_raiz -o Dir::Etc::sourceparts="$fuentes" -o Dir::Etc::sourcelist=/dev/null update
}
dpkg_suelo -i "$deb" >"$trabajo/suelo-install.log" 2>&1 || morir "dpkg --root -i: $(cat "$trabajo/suelo-install.log")"
for ruta in "$lista" "$llavero"; do [[ -f "$suelo$ruta" ]] || morir "dpkg --root -i did not install $ruta"; done
apt_suelo_update >"$trabajo/suelo-update.log" 2>&1 || morir "apt-get update with the installed list: $(cat "$trabajo/suelo-update.log")"
dpkg_suelo -r rivivu-quibel >"$trabajo/suelo-remove.log" 2>&1 || morir "dpkg --root -r: $(cat "$trabajo/suelo-remove.log")"
[[ -e "$suelo/usr/bin/rivivu-quibel" ]] && morir "remove left the executable"
for ruta in "$lista" "$llavero"; do [[ -f "$suelo$ruta" ]] || morir "remove took $ruta and kept the other"; done
apt_suelo_update >"$trabajo/suelo-update.log" 2>&1 || morir "apt-get update after remove: $(cat "$trabajo/suelo-update.log")"
grep -qE '^(W|E):' "$trabajo/suelo-update.log" && morir "apt-get update after remove warned: $(cat "$trabajo/suelo-update.log")"
dpkg_suelo -P rivivu-quibel >"$trabajo/suelo-purge.log" 2>&1 || morir "dpkg --root -P: $(cat "$trabajo/suelo-purge.log")"
quedan=$(cd "$suelo" && find . -path ./var -prune -o \( -type f -o -type l \) -print)
[[ -z "$quedan" ]] || morir "purge left: $quedan"
grep -q '^Package: rivivu-quibel$' "$suelo/var/lib/dpkg/status" && morir "purge left the package in dpkg's status"
echo "dpkg --root: installed, removed (list and key kept together, apt update works), purged (nothing left)"

# --- a Release file altered after signing is refused ---
rm -rf "$raiz/var/lib/apt/lists"/*_dists_* 2>/dev/null
for indice in "$repo"/dists/*/InRelease "$repo"/dists/*/Release; do
  sed -i 's/^Label: Rivivu Quibel$/Label: Rivivu Quibel alterado/' "$indice"
done
if apt_raiz update >"$trabajo/alterado.log" 2>&1 && ! grep -qE '^(W|E):' "$trabajo/alterado.log"; then
  morir "apt-get update took a Release file altered after signing: $(cat "$trabajo/alterado.log")"
fi
grep -qiE 'BADSIG|signatures were invalid|not signed' "$trabajo/alterado.log" \
  || morir "apt-get update failed, but not for the signature: $(cat "$trabajo/alterado.log")"
apt_raiz -s upgrade | grep -q '^Inst rivivu-quibel' && morir "the altered repository is still used"
echo "altered Release: refused ($(grep -m1 -oiE 'BADSIG|signatures were invalid|not signed' "$trabajo/alterado.log"))"
echo "repository: signed, installed from, upgraded from, tampering refused"
