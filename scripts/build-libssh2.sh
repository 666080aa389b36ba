#!/usr/bin/env bash
# Builds libssh2 (the version and Debian suite in scripts/deps-versions.sh,
# Debian's source package, with its security patches) statically with the
# OpenSSL backend into PREFIX, with this project's own patches
# (scripts/libssh2-patches/*.patch) on top. Debian 12's own libssh2 is 1.10,
# which lacks rsa-sha2 host keys and AES-GCM. The one recipe for both builds:
#
# usage: scripts/build-libssh2.sh PREFIX
#          for Linux, on this machine's OpenSSL
#        scripts/build-libssh2.sh --mingw64 OPENSSL_PREFIX PREFIX
#          for 64-bit Windows with mingw-w64, on the static OpenSSL in
#          OPENSSL_PREFIX (scripts/build-openssl.sh)
#
# With DESTDIR set it installs below DESTDIR, for use from PREFIX: that is how
# scripts/install-deps.sh and scripts/build-windows.sh put it in the
# dependency cache (scripts/deps-cache.sh), which builds it only once per
# recipe. The source comes through apt from the same Debian archive this
# machine already uses (scripts/fetch-debian-source.sh), so the system's apt
# lists are untouched.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
. "$scripts/deps-versions.sh"
usage="usage: build-libssh2.sh [--mingw64 OPENSSL_PREFIX] PREFIX"

target=linux
if [ "${1:-}" = --mingw64 ]; then
  target=mingw64
  openssl_prefix=$(realpath -m -- "${2:?$usage}")
  shift 2
fi
prefix=$(realpath -m -- "${1:?$usage}")

if [ "$target" = linux ]; then
  "$scripts/apt-install.sh" dpkg-dev libssl-dev zlib1g-dev cmake patch
  # Position-independent, so that it links into any program.
  platform=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
else
  "$scripts/apt-install.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev cmake make patch
  # CMake's FindOpenSSL finds it, with only its static libraries there to find.
  # Its warning that it finds no libcrypto DLL is expected: there is none, the
  # library is linked in.
  platform=(-DCMAKE_TOOLCHAIN_FILE="$scripts/../cmake/mingw-w64-x86_64.cmake"
            -DRESPALDO_DEPS_PREFIX="$openssl_prefix"
            -DOPENSSL_ROOT_DIR="$openssl_prefix" -DOPENSSL_USE_STATIC_LIBS=ON)
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$scripts/fetch-debian-source.sh" "$libssh2_suite" libssh2 "$libssh2_version" "$work/src"
for patch_file in "$scripts"/libssh2-patches/*.patch; do
  if ! patch -p1 --batch --forward --quiet -d "$work/src/libssh2" < "$patch_file"; then
    echo "build-libssh2: $(basename "$patch_file") does not apply to libssh2 $libssh2_version" >&2
    exit 1
  fi
done

cmake -S "$work/src/libssh2" -B "$work/build" "${platform[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCRYPTO_BACKEND=OpenSSL \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DENABLE_ZLIB_COMPRESSION=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
# cmake --install installs below $DESTDIR when it is set.
cmake --install "$work/build" >/dev/null
[ -n "${DESTDIR:-}" ] || echo "libssh2 $libssh2_version ($target) installed in $prefix"
