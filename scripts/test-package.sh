#!/usr/bin/env bash
# Tests what an operator installs, from the build folder BUILD (default: build,
# built already):
#   1. `cmake --install` into an empty prefix puts the program, the man page,
#      the systemd service and timer (naming the program where it is) and the
#      sample settings in their places, and the installed program runs the
#      demo (scripts/demo.sh) to the end;
#   2. the .deb CPack makes needs no library beyond libc6, libstdc++6,
#      libgcc-s1 and libssl3, installs with dpkg, its program runs the demo,
#      and it removes without a trace.
# Needs root (dpkg, and the demo's login account). scripts/test.sh runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/apt-install.sh dpkg-dev groff-base
failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports the outcome
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
work=$(mktemp -d /tmp/respaldo-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
# demo_runs PROGRAM: the demo with PROGRAM goes as it should; its output shown when not.
demo_runs() {
  env RESPALDO_PROGRAM="$1" scripts/demo.sh >"$work/demo.txt" 2>&1 || { sed 's/^/    /' "$work/demo.txt"; return 1; }
}

echo "== cmake --install into an empty prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/respaldo share/man/man1/respaldo.1 lib/systemd/system/respaldo.service \
            lib/systemd/system/respaldo.timer share/doc/respaldo/examples/respaldo.toml; do
  check "installs $file" test -f "$prefix/$file"
done
check "the service starts the installed program" \
  grep -qx "ExecStart=$prefix/bin/respaldo --config /etc/respaldo/respaldo.toml" "$prefix/lib/systemd/system/respaldo.service"
check "the service gives the account CAP_LEASE" \
  grep -qx "AmbientCapabilities=CAP_LEASE" "$prefix/lib/systemd/system/respaldo.service"
check "the man page formats without a warning (but a long path that cannot be adjusted)" \
  test -z "$(groff -man -Tutf8 -ww -Wbreak -z "$prefix/share/man/man1/respaldo.1" 2>&1)"
check "the man page names the installed sample settings" \
  grep -q "$prefix/share/doc/respaldo/examples/respaldo.toml" "$prefix/share/man/man1/respaldo.1"
if command -v systemd-analyze >/dev/null; then
  check "systemd finds nothing wrong in the units" \
    systemd-analyze verify --man=no "$prefix/lib/systemd/system/respaldo.service" "$prefix/lib/systemd/system/respaldo.timer"
fi
# Only what Debian's base system and libssl3 hold.
unexpected=$(ldd "$prefix/bin/respaldo" | awk '{print $1}' |
             grep -Ev '^(linux-vdso\.so\.1|/lib64/ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|libcrypto\.so\.3)$' || true)
check "the program needs no other library (it needs: ${unexpected:-none else})" test -z "$unexpected"
check "the installed program runs the demo" demo_runs "$prefix/bin/respaldo"

echo "== the .deb"
if dpkg -s respaldo >/dev/null 2>&1 || [ -e /usr/bin/respaldo ]; then
  echo "test-package: respaldo is installed on this machine already; the .deb is not tried" >&2
  exit 1
fi
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/respaldo_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
check "the package depends on nothing but libc6, libstdc++6, libgcc-s1 and libssl3" \
  test -z "$(tr ',' '\n' <<<"$depends" | sed 's/ *(.*//; s/^ *//' | grep -Evx 'libc6|libstdc\+\+6|libgcc-s1|libssl3' || true)"
check "it installs with dpkg" dpkg -i "$deb"
dpkg -L respaldo > "$work/files"
check "its program is /usr/bin/respaldo" test -x /usr/bin/respaldo
check "its man page is respaldo(1)" test -f /usr/share/man/man1/respaldo.1
check "its service starts /usr/bin/respaldo" \
  grep -qx "ExecStart=/usr/bin/respaldo --config /etc/respaldo/respaldo.toml" /usr/lib/systemd/system/respaldo.service
check "its timer is there" test -f /usr/lib/systemd/system/respaldo.timer
check "its program runs the demo" demo_runs /usr/bin/respaldo
check "it removes with dpkg" dpkg --purge respaldo
left=()
while read -r path; do
  # Folders the package shares with others (/usr, /usr/share/man) stay.
  [ -e "$path" ] && ! [ -d "$path" ] && left+=("$path")
done < "$work/files"
check "nothing of it is left (${left[*]:-nothing})" test ${#left[@]} -eq 0
check "its own folders are gone" test ! -e /usr/share/doc/respaldo
check "dpkg knows it no more" bash -c '! dpkg -s respaldo >/dev/null 2>&1'

if [ "$failures" -ne 0 ]; then
  echo "test-package: $failures check(s) failed" >&2
  exit 1
fi
echo "test-package: every check passed"
