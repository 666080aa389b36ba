# shellcheck shell=bash
# The cache of the libraries this project builds itself (scripts/deps-versions.sh),
# kept outside any clone so that every clone and build folder on the machine
# shares them: $RESPALDO_DEPS_CACHE, by default /var/cache/respaldo-deps.
# Sourced by the scripts that build (scripts/install-deps.sh,
# scripts/build-windows.sh); scripts/deps-entry.sh prints an entry's folder.
#
# Each library is one entry, NAME-KEY/, an installation prefix of its own.
# KEY is the first 16 hex digits of the SHA-256 of what decides what is
# built: the recipe (the scripts that build it, this one included), libssh2's
# patches, the cross-build's toolchain file, the version and Debian suite, and
# the key of the library it is built on. A changed recipe or version names
# another entry, which is built afresh; an entry is never changed once it is
# there, and one no recipe names any more is merely left unused (the whole
# cache may be deleted whenever no build runs).
#
# An entry appears whole or not at all: the recipe installs it (DESTDIR) into
# a hidden folder beside it, which is renamed into place only once the build
# succeeded, and a lock keeps two builds of the same entry apart. What an
# interrupted build left is removed by the next build of that entry.
#
# NAME is one of
#   libssh2-linux       libssh2 on this machine's OpenSSL, for the Linux build
#   openssl-mingw64     OpenSSL's libcrypto for 64-bit Windows
#   libssh2-mingw64     libssh2 on openssl-mingw64
#   utf8proc-mingw64    utf8proc for 64-bit Windows
#   googletest-mingw64  GoogleTest for 64-bit Windows

deps_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$deps_root/scripts/deps-versions.sh"
deps_cache=$(realpath -m -- "${RESPALDO_DEPS_CACHE:-/var/cache/respaldo-deps}")

# dep_inputs NAME: the files of NAME's recipe, relative to the repository.
dep_inputs() (
  cd "$deps_root"
  shopt -s nullglob
  export LC_ALL=C  # the patches in a fixed order
  local cross=cmake/mingw-w64-x86_64.cmake  # the cross build's toolchain file
  case $1 in
    libssh2-linux)
      echo scripts/build-libssh2.sh scripts/libssh2-patches/*.patch scripts/fetch-debian-source.sh;;
    openssl-mingw64)
      echo scripts/build-openssl.sh scripts/fetch-debian-source.sh $cross;;
    libssh2-mingw64)
      echo scripts/build-libssh2.sh scripts/libssh2-patches/*.patch scripts/fetch-debian-source.sh $cross;;
    utf8proc-mingw64)
      echo scripts/build-utf8proc.sh scripts/fetch-debian-source.sh $cross;;
    googletest-mingw64)
      echo scripts/build-googletest.sh $cross;;
    *)
      echo "deps-cache: no library is called $1" >&2
      exit 1;;
  esac
  echo scripts/deps-cache.sh
)

# dep_key_text NAME: the text whose hash is NAME's key.
dep_key_text() {
  local name=$1 inputs
  inputs=$(dep_inputs "$name") || return 1
  echo "$name"
  case $name in
    libssh2-*) echo "libssh2 $libssh2_version from $libssh2_suite";;
    openssl-*) echo "openssl $openssl_version from $openssl_suite";;
    utf8proc-*) echo "utf8proc $utf8proc_version from $utf8proc_suite";;
    googletest-*)
      # The sources are the installed package's: its own version is part of them.
      echo "googletest $googletest_version, package $(dpkg-query -W -f '${Version}' googletest 2>/dev/null || echo none)";;
  esac
  if [ "$name" = libssh2-mingw64 ]; then
    local openssl_key
    openssl_key=$(dep_key openssl-mingw64) || return 1
    echo "on openssl-mingw64-$openssl_key"
  fi
  # shellcheck disable=SC2086 # one word per file
  (cd "$deps_root" && sha256sum -- $inputs)
}

# dep_key NAME: the first 16 hex digits of the hash of NAME's key text.
dep_key() {
  local text
  text=$(dep_key_text "$1") || return 1
  printf '%s\n' "$text" | sha256sum | cut -c1-16
}

# dep_entry NAME: the folder NAME's entry has for the present recipe, whether
# or not it is built.
dep_entry() {
  local key
  key=$(dep_key "$1") || return 1
  echo "$deps_cache/$1-$key"
}

# dep_ensure NAME DESCRIPTION COMMAND...: builds NAME's entry unless the cache
# holds it, by running COMMAND... ENTRY with DESTDIR set to the hidden folder.
dep_ensure() {
  local name=$1 description=$2 entry
  shift 2
  entry=$(dep_entry "$name") || return 1
  if [ -d "$entry" ]; then
    echo "== $description: $entry, built before"
    return 0
  fi
  mkdir -p "$deps_cache" || {
    echo "deps-cache: cannot create $deps_cache (RESPALDO_DEPS_CACHE names another folder)" >&2
    return 1
  }
  echo "== $description: building $entry"
  (
    set -euo pipefail
    base=$deps_cache/.${entry##*/}
    exec 9>"$base.lock"
    flock 9
    [ -d "$entry" ] && exit 0  # another run built it meanwhile
    rm -rf "$base".partial.*
    partial=$(mktemp -d "$base.partial.XXXXXX")
    trap 'rm -rf "$partial"' EXIT
    DESTDIR=$partial "$@" "$entry"
    if ! [ -d "$partial$entry" ]; then
      echo "deps-cache: $* installed nothing into $entry" >&2
      exit 1
    fi
    dep_key_text "$name" > "$partial$entry/respaldo-deps-key.txt"
    mv -T "$partial$entry" "$entry"
  )
}
