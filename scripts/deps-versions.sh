# shellcheck shell=bash
# The versions of the libraries this project builds itself, and the Debian
# suite whose source package each comes from: the one place they are named.
# Sourced by the build scripts (scripts/deps-cache.sh and the recipes).
#
# A version is a prefix of Debian's version: the newest release of the suite
# that starts with it is taken (scripts/fetch-debian-source.sh). Changing one
# changes the cache key of that library and of what is built on it, so the
# next build makes them anew.

# libssh2, for Linux and Windows: Debian 12's own is 1.10, which lacks rsa-sha2
# host keys and AES-GCM.
libssh2_version=1.11.1
libssh2_suite=trixie

# OpenSSL's libcrypto, for Windows (Linux uses the system's).
openssl_version=3.5
openssl_suite=trixie

# utf8proc, for Windows: the version Debian 12's libutf8proc-dev gives Linux.
utf8proc_version=2.8
utf8proc_suite=bookworm

# GoogleTest, for Windows: built from the sources that this machine's own
# googletest package installs in /usr/src/googletest (Debian 12's), so its
# version is checked rather than chosen.
googletest_version=1.12.1
