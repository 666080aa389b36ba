#!/usr/bin/env bash
# Installs what building and testing respaldo needs on Debian 12, and makes
# sure the dependency cache (scripts/deps-cache.sh) holds libssh2 built with
# the present recipe (scripts/build-libssh2.sh, scripts/deps-versions.sh),
# where CMake finds it. Safe to run again: what is there is not built again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config libgtest-dev libtomlplusplus-dev libutf8proc-dev libssl-dev zlib1g-dev dpkg-dev
          openssh-server openssh-client)
# The tests' servers may keep their files on exFAT (names compared without
# case) or on a FUSE file system of the tests' own that compares names after
# Unicode normalisation: exfat-fuse on a loop device, fusepy under Debian's
# python3, and fuse3 for fusermount3 (it stands in for the fuse exfat-fuse
# asks for). losetup comes with mount.
packages+=(fuse3 exfat-fuse exfatprogs python3 python3-fusepy mount)
packages+=(proftpd-core proftpd-mod-crypto python3-asyncssh rclone)  # the other SFTP servers the tests start on loopback
packages+=(ccache)  # a build on a machine that built before compiles only what changed
proftpd_was_installed=$(dpkg -s proftpd-core >/dev/null 2>&1 && echo yes || echo no)
scripts/apt-install.sh "${packages[@]}"
# Installing proftpd-core starts proftpd as the system's FTP server on port 21
# (unless a policy-rc.d forbids it); the tests start their own. One this run
# installed is stopped and kept from starting at boot.
if [ "$proftpd_was_installed" = no ]; then
  # Neither is the tests' concern if it fails (no init system in a container).
  /etc/init.d/proftpd stop >/dev/null 2>&1 || true
  if command -v systemctl >/dev/null; then systemctl disable proftpd.service >/dev/null 2>&1 || true
  else update-rc.d proftpd disable >/dev/null 2>&1 || true; fi
fi
# The package starts no server here; the tests start their own. sshd wants this folder.
mkdir -p /run/sshd
. scripts/deps-cache.sh
dep_ensure libssh2-linux \
  "libssh2 $libssh2_version (Debian $libssh2_suite's source package, with scripts/libssh2-patches)" \
  scripts/build-libssh2.sh
