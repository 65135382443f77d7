#!/usr/bin/env bash
# Builds (or adds to) a signed apt repository from built packages, with apt-ftparchive and gpg:
#
#   bash scripts/repo.sh (--clave KEY_FILE | --llavero GNUPGHOME) [--firmante KEY_ID]
#                        [--suite stable] [--validez 14] DEST PACKAGE.deb...
#
#   --clave KEY_FILE    a file with the signing key (secret, as `gpg --export-secret-keys --armor`
#                       writes it); it is imported into a temporary keyring that is removed again
#   --llavero DIR       or a gpg home folder that holds the signing key
#   --firmante KEY_ID   which key signs, when the keyring holds more than one
#   --suite NAME        the suite (default stable), as the package's source list names it
#   --validez DAYS      how long the signed index is valid (default 14): its Release carries
#                       Valid-Until, after which apt refuses it, so that a mirror or a man in the
#                       middle cannot go on serving an old signed index (with an old version
#                       and its flaws) for ever. Re-sign before that: run this script again (with
#                       no packages it only rewrites the index and its signatures) at least
#                       every DAYS/2 days, once a week with the default, say from a timer.
#
# The packages are copied into DEST/pool/main/ beside those published before; then the index of
# every package in the pool (dists/SUITE/main/binary-ARCH/Packages, .gz), its Release file, and
# its signatures (InRelease, and Release.gpg for older clients) are written again. The public half
# of the key goes to DEST/rivivu-quibel.asc, for the package's build (RQ_CLAVE_REPOSITORIO). The
# secret key never enters DEST. Serve DEST as it is over https.
set -euo pipefail
uso() { echo "uso: $0 (--clave ARCHIVO | --llavero CARPETA) [--firmante ID] [--suite NOMBRE] [--validez DÍAS] DESTINO [PAQUETE.deb...]" >&2; exit 2; }

clave= llavero= firmante= suite=stable validez=14
while (($#)); do
  case "$1" in
    --clave) clave=${2:?}; shift 2 ;;
    --llavero) llavero=${2:?}; shift 2 ;;
    --firmante) firmante=${2:?}; shift 2 ;;
    --suite) suite=${2:?}; shift 2 ;;
    --validez) validez=${2:?}; shift 2 ;;
    --) shift; break ;;
    -*) uso ;;
    *) break ;;
  esac
done
(($# >= 1)) || uso
[[ -n "$clave" || -n "$llavero" ]] || { echo "repo.sh: falta la clave que firma (--clave o --llavero)" >&2; exit 2; }
[[ -z "$clave" || -z "$llavero" ]] || { echo "repo.sh: --clave o --llavero, no las dos" >&2; exit 2; }
[[ "$suite" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "repo.sh: suite inválida: $suite" >&2; exit 2; }
[[ "$validez" =~ ^[1-9][0-9]*$ ]] || { echo "repo.sh: validez inválida (días, 1 o más): $validez" >&2; exit 2; }
destino=$1
shift
for programa in apt-ftparchive gpg dpkg-deb gzip; do
  command -v "$programa" >/dev/null || { echo "repo.sh: falta $programa (paquetes apt-utils, gnupg, dpkg)" >&2; exit 1; }
done
for deb in "$@"; do
  dpkg-deb -f "$deb" Package >/dev/null 2>&1 || { echo "repo.sh: no es un paquete: $deb" >&2; exit 1; }
done

temporal=$(mktemp -d)
trap 'rm -rf "$temporal"' EXIT
if [[ -n "$clave" ]]; then
  llavero="$temporal/gnupg"
  mkdir -m 700 "$llavero"
  gpg --homedir "$llavero" --batch --quiet --import "$clave"
fi
gpg_firma=(gpg --homedir "$llavero" --batch --yes --pinentry-mode loopback --passphrase "" --digest-algo SHA512)
# The key that signs: the given one, or the keyring's only secret key.
huella=$(gpg --homedir "$llavero" --batch --with-colons --list-secret-keys ${firmante:+"$firmante"} | awk -F: '$1 == "fpr" {print $10; exit}')
[[ -n "$huella" ]] || { echo "repo.sh: no hay una clave secreta para firmar en el llavero" >&2; exit 1; }

mkdir -p "$destino/pool/main"
(($#)) && cp -f -- "$@" "$destino/pool/main/"
cd "$destino"
compgen -G 'pool/main/*.deb' >/dev/null || { echo "repo.sh: no hay paquetes en $destino/pool/main" >&2; exit 1; }
arquitecturas=$(for deb in pool/main/*.deb; do dpkg-deb -f "$deb" Architecture; done | sort -u | grep -vx all | tr '\n' ' ')
[[ -n "$arquitecturas" ]] || arquitecturas=$(dpkg --print-architecture)
rm -rf "dists/$suite"
for arq in $arquitecturas; do
  indice="dists/$suite/main/binary-$arq"
  mkdir -p "$indice"
  # Packages of this architecture and those for every architecture.
  apt-ftparchive --arch "$arq" packages pool/main >"$indice/Packages"
  gzip -9n -c "$indice/Packages" >"$indice/Packages.gz"
done
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=Tarsen \
  -o APT::FTPArchive::Release::Label="Rivivu Quibel" \
  -o APT::FTPArchive::Release::Suite="$suite" \
  -o APT::FTPArchive::Release::Codename="$suite" \
  -o APT::FTPArchive::Release::Architectures="$arquitecturas" \
  -o APT::FTPArchive::Release::Components=main \
  -o APT::FTPArchive::Release::Description="Rivivu Quibel" \
  -o APT::FTPArchive::Release::ValidTime=$((validez * 86400)) \
  release "dists/$suite" >"$temporal/Release"
mv "$temporal/Release" "dists/$suite/Release"
"${gpg_firma[@]}" --local-user "$huella" --clearsign --output "dists/$suite/InRelease" "dists/$suite/Release"
"${gpg_firma[@]}" --local-user "$huella" --armor --detach-sign --output "dists/$suite/Release.gpg" "dists/$suite/Release"
gpg --homedir "$llavero" --batch --armor --export "$huella" >rivivu-quibel.asc
echo "repo.sh: $(ls pool/main/*.deb | wc -l) paquete(s) en $destino, suite $suite, firmado por $huella" >&2
