#!/usr/bin/env bash
# Installs, with apt-get, those of the named Debian packages that are missing.
# When every one is installed already, as on a machine that ran this before,
# apt is not run at all: no package lists are fetched.
# usage: scripts/apt-install.sh PACKAGE...
set -euo pipefail
missing=()
for pkg in "$@"; do
  # Installed, not merely known to dpkg (a removed package whose settings
  # files stay is known too).
  [ "$(dpkg-query -W -f '${db:Status-Status}' "$pkg" 2>/dev/null)" = installed ] || missing+=("$pkg")
done
[ ${#missing[@]} -gt 0 ] || exit 0
echo "Installing ${missing[*]}" >&2
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
