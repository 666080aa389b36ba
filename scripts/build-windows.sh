#!/usr/bin/env bash
# Cross-builds respaldo.exe for 64-bit Windows on Debian 12 with mingw-w64, and
# the test binary that runs under wine64.
#
# usage: scripts/build-windows.sh [BUILD_DIR]      (default: build-win)
#
# Installs what it needs with apt-get and takes these from the dependency cache
# (scripts/deps-cache.sh), building each first where the cache lacks it for
# its present recipe (versions and Debian suites: scripts/deps-versions.sh):
#   - OpenSSL (libcrypto) from Debian's source package: the crypto backend, as
#     on Linux (scripts/build-openssl.sh),
#   - libssh2 from Debian's source package, against that OpenSSL, with this
#     project's patches (scripts/build-libssh2.sh, the recipe Linux uses too),
#   - utf8proc (Unicode case folding and normalisation of names) from Debian's
#     source package, the version Linux builds use (scripts/build-utf8proc.sh),
#   - GoogleTest from the sources Debian's googletest package ships
#     (scripts/build-googletest.sh);
# and copies toml++'s headers from Debian's libtomlplusplus-dev.
# Then BUILD_DIR/respaldo.exe, linked statically: it needs no DLL beyond
# Windows' own. scripts/test-windows.sh runs its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-win}
case $build in /*) ;; *) build=$root/$build ;; esac
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)

packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 cmake make dpkg-dev perl patch
          googletest libtomlplusplus-dev openssh-server openssh-client netcat-openbsd iproute2)
"$root/scripts/apt-install.sh" "${packages[@]}"

. scripts/deps-cache.sh
dep_ensure openssl-mingw64 "OpenSSL $openssl_version without TLS (Debian $openssl_suite's source package)" \
  scripts/build-openssl.sh
openssl=$(dep_entry openssl-mingw64)
dep_ensure libssh2-mingw64 \
  "libssh2 $libssh2_version (Debian $libssh2_suite's source package, with scripts/libssh2-patches), OpenSSL backend" \
  scripts/build-libssh2.sh --mingw64 "$openssl"
dep_ensure utf8proc-mingw64 "utf8proc $utf8proc_version (Debian $utf8proc_suite's source package)" \
  scripts/build-utf8proc.sh
dep_ensure googletest-mingw64 "GoogleTest (Debian's googletest sources)" scripts/build-googletest.sh

# What this script kept in the build folder before the cache held the libraries.
rm -rf "$build/deps" "$build/deps-src" "$build/deps-build"
# toml++ is used header-only in this build; the headers are the same for every
# target. They are copied again only when Debian's have changed, so that an
# unchanged copy does not make everything compile again.
toml=$build/tomlplusplus
if ! diff -rq /usr/include/toml++ "$toml/include/toml++" >/dev/null 2>&1; then
  rm -rf "$toml"
  mkdir -p "$toml/include"
  cp -r /usr/include/toml++ "$toml/include/"
fi

# Every library's prefix. The toolchain file searches only these and the mingw
# sysroot; CMake's FindOpenSSL finds libcrypto in its own (for respaldo, and
# again through libssh2's CMake package), where only its static libraries are.
prefixes="$openssl;$(dep_entry libssh2-mingw64);$(dep_entry utf8proc-mingw64);$(dep_entry googletest-mingw64);$toml"
# CMake keeps where it found each library; a build folder configured with
# other entries (another recipe) is configured afresh, so that none of them
# is linked from an entry of another recipe.
configured_with=$build/.respaldo-deps
if [ "$(cat "$configured_with" 2>/dev/null)" != "$prefixes" ]; then
  rm -f "$build/CMakeCache.txt"
fi

echo "== respaldo.exe and the tests"
# As the native builds: what this machine compiled before comes from ccache.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# RESPALDO_SYSTEM_LIBSSH2 takes libssh2 from its CMake package, the way a
# native Windows build takes it from vcpkg.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DRESPALDO_DEPS_PREFIX="$prefixes" \
  -DCMAKE_PREFIX_PATH="$prefixes" -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRESPALDO_SYSTEM_LIBSSH2=ON -DRESPALDO_WERROR=ON \
  ${launcher[@]+"${launcher[@]}"} >/dev/null
echo "$prefixes" > "$configured_with"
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
