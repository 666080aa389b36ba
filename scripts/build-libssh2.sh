#!/usr/bin/env bash
# Builds libssh2 1.11.1 (Debian's trixie source package, with its security patches)
# statically with the OpenSSL backend into PREFIX, with this project's own patches
# (scripts/libssh2-patches/*.patch) on top. Debian 12's own libssh2 is 1.10,
# which lacks rsa-sha2 host keys and AES-GCM.
#
# usage: scripts/build-libssh2.sh PREFIX
# The source comes through apt from the same Debian archive this machine already uses
# (scripts/fetch-debian-source.sh), so the system's apt lists are untouched.
set -euo pipefail

prefix=${1:?usage: build-libssh2.sh PREFIX}
version=1.11.1
patches=$(cd "$(dirname "$0")/libssh2-patches" && pwd)
# The stamp names the patches' contents: a PREFIX built before a patch was added
# or changed is built again.
stamp="$version $(cd "$patches" && sha256sum -- *.patch | sha256sum | cut -d' ' -f1)"
if [ -f "$prefix/lib/libssh2.a" ] && grep -q "LIBSSH2_VERSION \"$version\"" "$prefix/include/libssh2.h" 2>/dev/null &&
   [ "$(cat "$prefix/.respaldo-patches" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi

"$(dirname "$0")/apt-install.sh" dpkg-dev libssl-dev zlib1g-dev cmake patch

rm -f "$prefix/.respaldo-patches"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$(dirname "$0")/fetch-debian-source.sh" trixie libssh2 "$version" "$work/src"
for patch_file in "$patches"/*.patch; do
  if ! patch -p1 --batch --forward --quiet -d "$work/src/libssh2" < "$patch_file"; then
    echo "build-libssh2: $(basename "$patch_file") does not apply to libssh2 $version" >&2
    exit 1
  fi
done

cmake -S "$work/src/libssh2" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCRYPTO_BACKEND=OpenSSL \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DENABLE_ZLIB_COMPRESSION=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
cmake --install "$work/build" >/dev/null
echo "$stamp" > "$prefix/.respaldo-patches"
echo "libssh2 $version installed in $prefix"
