#!/usr/bin/env bash
# Cross-builds respaldo.exe for 64-bit Windows on Debian 12 with mingw-w64, and
# the test binary that runs under wine64.
#
# usage: scripts/build-windows.sh [BUILD_DIR]      (default: build-win)
#
# Installs what it needs with apt-get, then builds into BUILD_DIR/deps, once:
#   - mbedTLS 2.28 from Debian 12's own source package (the crypto backend:
#     libssh2's WinCNG backend cannot complete a key exchange under wine),
#   - libssh2 1.11.1 from Debian trixie's source package,
#   - GoogleTest from the sources Debian's googletest package ships,
#   - toml++'s headers, copied from Debian's libtomlplusplus-dev.
# Then BUILD_DIR/respaldo.exe, linked statically: it needs no DLL beyond
# Windows' own. scripts/test-windows.sh runs its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-win}
case $build in /*) ;; *) build=$root/$build ;; esac
deps=$build/deps
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)

packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 cmake make dpkg-dev
          googletest libtomlplusplus-dev openssh-server openssh-client netcat-openbsd iproute2)
"$root/scripts/apt-install.sh" "${packages[@]}"

mkdir -p "$deps"
sources=$build/deps-src
cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DRESPALDO_DEPS_PREFIX="$deps" -DCMAKE_INSTALL_PREFIX="$deps"
       -DCMAKE_BUILD_TYPE=Release)

# Each dependency is built once per build folder; its stamp names what was built.
built() { [ -f "$deps/.built-$1" ]; }
mark_built() { touch "$deps/.built-$1"; }

if ! built mbedtls-2.28; then
  echo "== mbedTLS 2.28 (Debian 12's source package)"
  scripts/fetch-debian-source.sh bookworm mbedtls 2.28 "$sources"
  cmake -S "$sources/mbedtls" -B "$build/deps-build/mbedtls" "${cross[@]}" \
    -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF -DMBEDTLS_FATAL_WARNINGS=OFF \
    -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF >/dev/null
  cmake --build "$build/deps-build/mbedtls" -j"$jobs" >/dev/null
  cmake --install "$build/deps-build/mbedtls" >/dev/null
  mark_built mbedtls-2.28
fi

if ! built libssh2-1.11.1; then
  echo "== libssh2 1.11.1 (Debian trixie's source package), mbedTLS backend"
  scripts/fetch-debian-source.sh trixie libssh2 1.11.1 "$sources"
  cmake -S "$sources/libssh2" -B "$build/deps-build/libssh2" "${cross[@]}" -DCRYPTO_BACKEND=mbedTLS \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DENABLE_ZLIB_COMPRESSION=OFF >/dev/null
  cmake --build "$build/deps-build/libssh2" -j"$jobs" >/dev/null
  cmake --install "$build/deps-build/libssh2" >/dev/null
  mark_built libssh2-1.11.1
fi

if ! built googletest; then
  echo "== GoogleTest (Debian's googletest sources)"
  cmake -S /usr/src/googletest -B "$build/deps-build/googletest" "${cross[@]}" \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$build/deps-build/googletest" -j"$jobs" >/dev/null
  cmake --install "$build/deps-build/googletest" >/dev/null
  mark_built googletest
fi

# toml++ is used header-only in this build; the headers are the same for every target.
rm -rf "$deps/include/toml++"
mkdir -p "$deps/include"
cp -r /usr/include/toml++ "$deps/include/"

rm -rf "$sources" "$build/deps-build"

echo "== respaldo.exe and the tests"
# RESPALDO_SYSTEM_LIBSSH2 takes libssh2 from its CMake package, the way a
# native Windows build takes it from vcpkg.
cmake -S . -B "$build" "${cross[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRESPALDO_SYSTEM_LIBSSH2=ON \
  -DRESPALDO_WERROR=ON -DCMAKE_PREFIX_PATH="$deps" >/dev/null
cmake --build "$build" -j"$jobs"

# Nothing but Windows' own DLLs may be needed.
allowed='^(KERNEL32|ADVAPI32|WS2_32|msvcrt|USER32|bcrypt|CRYPT32|ntdll|SHELL32|api-ms-win-.*)\.dll$'
for exe in "$build/respaldo.exe" "$build/respaldo_tests.exe"; do
  while read -r dll; do
    if ! [[ $dll =~ $allowed ]]; then
      echo "build-windows: $(basename "$exe") needs $dll, which Windows does not ship" >&2
      exit 1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}')
done
echo "Built $build/respaldo.exe ($(x86_64-w64-mingw32-objdump -p "$build/respaldo.exe" | awk '/DLL Name:/ {printf "%s ", $3}'))"
