#!/usr/bin/env bash
# Builds OpenSSL's libcrypto (the version and Debian suite in
# scripts/deps-versions.sh, from Debian's source package) statically for 64-bit
# Windows with mingw-w64 into PREFIX: the crypto backend of the Windows build,
# as on Linux (libssh2's WinCNG backend cannot complete a key exchange under
# wine).
#
# usage: scripts/build-openssl.sh PREFIX
#
# With DESTDIR set it installs below DESTDIR, for use from PREFIX: that is how
# scripts/build-windows.sh puts it in the dependency cache
# (scripts/deps-cache.sh), which builds it only once per recipe.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
. "$scripts/deps-versions.sh"
prefix=$(realpath -m -- "${1:?usage: build-openssl.sh PREFIX}")

"$scripts/apt-install.sh" g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev perl make

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Source and build in sibling folders, as OpenSSL compiles the source files'
# names, relative to the build folder, into the library.
"$scripts/fetch-debian-source.sh" "$openssl_suite" openssl "$openssl_version" "$work/deps-src"

# Static, and only what libssh2 uses: no TLS, no programs, tests or manuals.
# No configuration file is read at start (no-autoload-config), and OpenSSL
# has no way to load a DLL (no-dso, no-module, no-engine): a statically linked
# OpenSSL would otherwise look for openssl.cnf, which can name modules to load,
# in a folder fixed at build time that any Windows user may be able to create.
# -O2, as Debian builds it, compiles a fifth faster than OpenSSL's own -O3;
# its hot paths (AES, SHA, the curves) are assembler either way.
mkdir -p "$work/deps-build/openssl"
# OpenSSL's Makefile sets DESTDIR itself, so it is handed on explicitly.
if ! (cd "$work/deps-build/openssl" &&
      perl "$work/deps-src/openssl/Configure" mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix \
        --prefix="$prefix" --libdir=lib --release CFLAGS=-O2 \
        no-shared no-module no-dso no-engine no-legacy no-autoload-config no-ui-console \
        no-apps no-tests no-docs no-async no-comp \
        no-ssl no-tls no-dtls no-quic no-srtp no-psk no-ssl-trace no-nextprotoneg \
        no-ct no-ocsp no-cms no-cmp no-ts no-http no-srp \
        no-dsa no-ec2m no-gost no-sm2 no-sm3 no-sm4 no-aria no-camellia no-idea no-seed \
        no-md4 no-mdc2 no-rc2 no-whirlpool no-siphash no-scrypt no-argon2 \
        no-ml-dsa no-ml-kem no-slh-dsa &&
      make -j"$(nproc)" build_libs && make install_dev DESTDIR="${DESTDIR:-}") > "$work/build.log" 2>&1; then
  log=$(mktemp /tmp/respaldo-openssl-build.XXXXXX.log)
  cp "$work/build.log" "$log"
  tail -40 "$log" >&2
  echo "build-openssl: building OpenSSL failed (whole log: $log)" >&2
  exit 1
fi
[ -n "${DESTDIR:-}" ] || echo "OpenSSL $openssl_version (libcrypto, mingw64) installed in $prefix"
