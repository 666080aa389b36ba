#!/usr/bin/env bash
# Builds libssh2 1.11.1 (Debian's trixie source package, with its security patches)
# statically with the OpenSSL backend into PREFIX. Debian 12's own libssh2 is 1.10,
# which lacks rsa-sha2 host keys and AES-GCM.
#
# usage: scripts/build-libssh2.sh PREFIX
# The source comes through apt from the same Debian archive this machine already uses;
# its index is kept in a private apt state folder, so the system's apt lists are untouched.
set -euo pipefail

prefix=${1:?usage: build-libssh2.sh PREFIX}
version=1.11.1
if [ -f "$prefix/lib/libssh2.a" ] && grep -q "LIBSSH2_VERSION \"$version\"" "$prefix/include/libssh2.h" 2>/dev/null; then
  exit 0
fi

need=()
for pkg in dpkg-dev libssl-dev zlib1g-dev cmake; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A deb-src entry for trixie, built from the machine's own Debian source definition.
sources=/etc/apt/sources.list.d/debian.sources
uri=$(awk '/^URIs:/ {print $2; exit}' "$sources" 2>/dev/null || true)
keyring=$(awk '/^Signed-By:/ {print $2; exit}' "$sources" 2>/dev/null || true)
if [ -z "$uri" ]; then
  uri=$(awk '$1 == "deb" && $0 ~ /bookworm/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
fi
[ -n "$uri" ] || { echo "build-libssh2: no Debian archive found in the apt configuration" >&2; exit 1; }
[ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mkdir -p "$work/apt/lists/partial" "$work/parts" "$work/src"
printf 'Types: deb-src\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: %s\n' \
  "$uri" "$keyring" > "$work/parts/trixie-src.sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
          -o "Dir::State::Lists=$work/apt/lists" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -qq
(cd "$work/src" && apt-get "${apt_opts[@]}" source -qq --download-only libssh2 >/dev/null)
ls "$work/src"/libssh2_"$version"-*.dsc >/dev/null 2>&1 || {
  echo "build-libssh2: the archive no longer carries libssh2 $version:" "$work/src"/*.dsc >&2; exit 1; }
# apt has checked the files against the archive's signed index; dpkg-source unpacks
# them and applies Debian's patches (its own note about the uploader's key is noise here).
(cd "$work/src" && dpkg-source -q -x ./*.dsc libssh2 >/dev/null 2>&1)

cmake -S "$work/src/libssh2" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCRYPTO_BACKEND=OpenSSL \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DENABLE_ZLIB_COMPRESSION=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
cmake --install "$work/build" >/dev/null
echo "libssh2 $version installed in $prefix"
