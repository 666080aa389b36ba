#!/usr/bin/env bash
# Builds utf8proc (Unicode case folding and normalisation of names; the version
# and Debian suite in scripts/deps-versions.sh, from Debian's source package:
# the version Linux builds use) statically for 64-bit Windows with mingw-w64
# into PREFIX.
#
# usage: scripts/build-utf8proc.sh PREFIX
#
# With DESTDIR set it installs below DESTDIR, for use from PREFIX: that is how
# scripts/build-windows.sh puts it in the dependency cache
# (scripts/deps-cache.sh), which builds it only once per recipe.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
. "$scripts/deps-versions.sh"
prefix=$(realpath -m -- "${1:?usage: build-utf8proc.sh PREFIX}")

"$scripts/apt-install.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev cmake make

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$scripts/fetch-debian-source.sh" "$utf8proc_suite" utf8proc "$utf8proc_version" "$work/src"
cmake -S "$work/src/utf8proc" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$scripts/../cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
  -DUTF8PROC_ENABLE_TESTING=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
# cmake --install installs below $DESTDIR when it is set.
cmake --install "$work/build" >/dev/null
[ -n "${DESTDIR:-}" ] || echo "utf8proc $utf8proc_version (mingw64) installed in $prefix"
