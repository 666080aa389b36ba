#!/usr/bin/env bash
# Builds GoogleTest (without gMock) for 64-bit Windows with mingw-w64 into
# PREFIX, from the sources Debian's googletest package installs in
# /usr/src/googletest; the package's version must be the one in
# scripts/deps-versions.sh.
#
# usage: scripts/build-googletest.sh PREFIX
#
# With DESTDIR set it installs below DESTDIR, for use from PREFIX: that is how
# scripts/build-windows.sh puts it in the dependency cache
# (scripts/deps-cache.sh), which builds it only once per recipe.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
. "$scripts/deps-versions.sh"
prefix=$(realpath -m -- "${1:?usage: build-googletest.sh PREFIX}")

"$scripts/apt-install.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest cmake make
installed=$(dpkg-query -W -f '${Version}' googletest)
if [[ $installed != "$googletest_version"* ]]; then
  echo "build-googletest: the googletest package is $installed, not $googletest_version (scripts/deps-versions.sh)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S /usr/src/googletest -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$scripts/../cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
# cmake --install installs below $DESTDIR when it is set.
cmake --install "$work/build" >/dev/null
[ -n "${DESTDIR:-}" ] || echo "GoogleTest $installed (mingw64) installed in $prefix"
