#!/usr/bin/env bash
# Fetches one Debian source package of a given suite and version, checked by apt
# against the archive's signed index, and unpacks it with Debian's patches applied.
#
# usage: scripts/fetch-debian-source.sh SUITE PACKAGE VERSION DEST
#   DEST/PACKAGE is the unpacked source tree afterwards (DEST is created).
#
# The archive is the one this machine's apt already uses; a deb-src entry for
# SUITE is made from that definition in a private apt state folder, so the
# system's own apt lists and sources stay untouched.
set -euo pipefail

suite=${1:?usage: fetch-debian-source.sh SUITE PACKAGE VERSION DEST}
package=${2:?usage: fetch-debian-source.sh SUITE PACKAGE VERSION DEST}
version=${3:?usage: fetch-debian-source.sh SUITE PACKAGE VERSION DEST}
dest=${4:?usage: fetch-debian-source.sh SUITE PACKAGE VERSION DEST}

command -v dpkg-source >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
}

sources=/etc/apt/sources.list.d/debian.sources
uri=$(awk '/^URIs:/ {print $2; exit}' "$sources" 2>/dev/null || true)
keyring=$(awk '/^Signed-By:/ {print $2; exit}' "$sources" 2>/dev/null || true)
if [ -z "$uri" ]; then
  uri=$(awk '$1 == "deb" && $0 ~ /bookworm/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
fi
[ -n "$uri" ] || { echo "fetch-debian-source: no Debian archive found in the apt configuration" >&2; exit 1; }
[ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/lists/partial" "$state/parts" "$state/download"
printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
  "$uri" "$suite" "$keyring" > "$state/parts/$suite-src.sources"
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$state/parts"
          -o "Dir::State::Lists=$state/lists" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -qq
# The suite's index may name a newer release than the archive holds yet (a
# security update is listed before its files reach every mirror): the versions
# that start with VERSION are tried newest first, and the first whose files
# download is taken.
candidates=()
while read -r candidate; do
  [[ $candidate == "$version"* ]] || continue
  place=0
  while [ "$place" -lt ${#candidates[@]} ] && dpkg --compare-versions "${candidates[$place]}" gt "$candidate"; do
    place=$((place + 1))
  done
  candidates=("${candidates[@]:0:$place}" "$candidate" "${candidates[@]:$place}")
done < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$package" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u)
[ ${#candidates[@]} -gt 0 ] || { echo "fetch-debian-source: $suite carries no $package $version" >&2; exit 1; }
fetched=
for candidate in "${candidates[@]}"; do
  if (cd "$state/download" && apt-get "${apt_opts[@]}" source -qq --download-only "$package=$candidate" \
        >/dev/null 2>"$state/apt-errors"); then
    fetched=$candidate; break
  fi
  sed 's/^/    /' "$state/apt-errors" >&2
  echo "fetch-debian-source: $package $candidate, which $suite's index lists, did not download; trying an older one" >&2
  rm -rf "${state:?}/download" && mkdir "$state/download"
done
[ -n "$fetched" ] || { echo "fetch-debian-source: no $package $version of $suite could be downloaded" >&2; exit 1; }
# apt has checked the files against the archive's signed index; dpkg-source unpacks
# them and applies Debian's patches (its own note about the uploader's key is noise here).
rm -rf "${dest:?}/$package"
(cd "$state/download" && dpkg-source -q -x ./*.dsc "$dest/$package" >/dev/null 2>&1)
[ -d "$dest/$package" ] || { echo "fetch-debian-source: unpacking $package failed" >&2; exit 1; }
# dpkg-source leaves a copy of the upstream tarball beside the tree; only the tree is wanted.
rm -f "$dest/${package}_"*
