#!/usr/bin/env bash
# Cross-builds respaldo.exe for 64-bit Windows on Debian 12 with mingw-w64, and
# the test binary that runs under wine64.
#
# usage: scripts/build-windows.sh [BUILD_DIR]      (default: build-win)
#
# Installs what it needs with apt-get, then builds into BUILD_DIR/deps, once:
#   - OpenSSL 3.5 (libcrypto) from Debian trixie's source package: the crypto
#     backend, as on Linux (libssh2's WinCNG backend cannot complete a key
#     exchange under wine),
#   - libssh2 1.11.1 from Debian trixie's source package, against that OpenSSL,
#     with this project's patches (scripts/libssh2-patches/*.patch),
#   - utf8proc 2.8 (Unicode case folding and normalisation of names) from
#     Debian bookworm's source package, the version Linux builds use,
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

packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 cmake make dpkg-dev perl patch
          googletest libtomlplusplus-dev openssh-server openssh-client netcat-openbsd iproute2)
"$root/scripts/apt-install.sh" "${packages[@]}"

sources=$build/deps-src
cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DRESPALDO_DEPS_PREFIX="$deps" -DCMAKE_INSTALL_PREFIX="$deps"
       -DCMAKE_BUILD_TYPE=Release)
# CMake's FindOpenSSL finds it for libssh2, and again through libssh2's CMake
# package for respaldo; only its static libraries are there to find.
openssl=(-DOPENSSL_ROOT_DIR="$deps" -DOPENSSL_USE_STATIC_LIBS=ON)

# Each dependency is built once per build folder; its stamp names what was built.
# libssh2's names its patches by their hash, so a change to them rebuilds it.
libssh2_patches=$(cd scripts/libssh2-patches && sha256sum -- *.patch | sha256sum | cut -c1-16)
libssh2_stamp=libssh2-1.11.1-openssl-patched-$libssh2_patches
stamps=(openssl-3.5 "$libssh2_stamp" utf8proc-2.8 googletest)
built() { [ -f "$deps/.built-$1" ]; }
mark_built() { touch "$deps/.built-$1"; }

# A stamp this script does not write means the folder holds what an earlier
# version of it built (libssh2 on mbedTLS, another OpenSSL): it is started over,
# so that no library is linked against headers or libraries of another.
if [ -d "$deps" ]; then
  for stamp in "$deps"/.built-*; do
    [ -e "$stamp" ] || continue
    if ! [[ " ${stamps[*]} " == *" ${stamp#"$deps"/.built-} "* ]]; then
      echo "== $deps was built with ${stamp#"$deps"/.built-}: building it anew"
      rm -rf "$deps"
      break
    fi
  done
fi
mkdir -p "$deps"

if ! built openssl-3.5; then
  echo "== OpenSSL 3.5 without TLS (Debian trixie's source package)"
  scripts/fetch-debian-source.sh trixie openssl 3.5 "$sources"
  # Static, and only what libssh2 uses: no TLS, no programs, tests or manuals.
  # No configuration file is read at start (no-autoload-config), and OpenSSL
  # has no way to load a DLL (no-dso, no-module, no-engine): a statically linked
  # OpenSSL would otherwise look for openssl.cnf, which can name modules to load,
  # in a folder fixed at build time that any Windows user may be able to create.
  # -O2, as Debian builds it, compiles a fifth faster than OpenSSL's own -O3;
  # its hot paths (AES, SHA, the curves) are assembler either way.
  openssl_build=$build/deps-build/openssl
  mkdir -p "$openssl_build"
  if ! (cd "$openssl_build" &&
        perl "$sources/openssl/Configure" mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix \
          --prefix="$deps" --libdir=lib --release CFLAGS=-O2 \
          no-shared no-module no-dso no-engine no-legacy no-autoload-config no-ui-console \
          no-apps no-tests no-docs no-async no-comp \
          no-ssl no-tls no-dtls no-quic no-srtp no-psk no-ssl-trace no-nextprotoneg \
          no-ct no-ocsp no-cms no-cmp no-ts no-http no-srp \
          no-dsa no-ec2m no-gost no-sm2 no-sm3 no-sm4 no-aria no-camellia no-idea no-seed \
          no-md4 no-mdc2 no-rc2 no-whirlpool no-siphash no-scrypt no-argon2 \
          no-ml-dsa no-ml-kem no-slh-dsa &&
        make -j"$jobs" build_libs && make install_dev) > "$build/deps-build/openssl.log" 2>&1; then
    tail -40 "$build/deps-build/openssl.log" >&2
    echo "build-windows: building OpenSSL failed (whole log: $build/deps-build/openssl.log)" >&2
    exit 1
  fi
  mark_built openssl-3.5
fi

if ! built "$libssh2_stamp"; then
  echo "== libssh2 1.11.1 (Debian trixie's source package, with scripts/libssh2-patches), OpenSSL backend"
  scripts/fetch-debian-source.sh trixie libssh2 1.11.1 "$sources"
  for patch_file in scripts/libssh2-patches/*.patch; do
    if ! patch -p1 --batch --forward --quiet -d "$sources/libssh2" < "$patch_file"; then
      echo "build-windows: $(basename "$patch_file") does not apply to libssh2 1.11.1" >&2
      exit 1
    fi
  done
  # Its warning that it finds no libcrypto DLL is expected: there is none, the
  # library is linked in.
  cmake -S "$sources/libssh2" -B "$build/deps-build/libssh2" "${cross[@]}" "${openssl[@]}" -DCRYPTO_BACKEND=OpenSSL \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DENABLE_ZLIB_COMPRESSION=OFF >/dev/null
  cmake --build "$build/deps-build/libssh2" -j"$jobs" >/dev/null
  cmake --install "$build/deps-build/libssh2" >/dev/null
  mark_built "$libssh2_stamp"
fi

if ! built utf8proc-2.8; then
  echo "== utf8proc 2.8 (Debian bookworm's source package)"
  scripts/fetch-debian-source.sh bookworm utf8proc 2.8 "$sources"
  cmake -S "$sources/utf8proc" -B "$build/deps-build/utf8proc" "${cross[@]}" -DBUILD_SHARED_LIBS=OFF \
    -DUTF8PROC_ENABLE_TESTING=OFF >/dev/null
  cmake --build "$build/deps-build/utf8proc" -j"$jobs" >/dev/null
  cmake --install "$build/deps-build/utf8proc" >/dev/null
  mark_built utf8proc-2.8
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
cmake -S . -B "$build" "${cross[@]}" "${openssl[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRESPALDO_SYSTEM_LIBSSH2=ON \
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
