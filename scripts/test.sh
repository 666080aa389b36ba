#!/usr/bin/env bash
# Builds respaldo with warnings as errors and runs every test, tries what an
# operator installs (scripts/test-package.sh), then builds it again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test there too.
# The tests start their own OpenSSH servers on loopback; the ones that need the
# test account (root) are skipped, with the reason, when not run as root.
#
# With --quick it builds the same way and runs only the unit tests (ctest -L
# unit): no servers, no root, no apt, no sanitizer build. The libraries must
# be there already (scripts/install-deps.sh, run once as root).
#
# usage: scripts/test.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
quick=no
case ${1:-} in
  "") ;;
  --quick) quick=yes;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2;;
esac

jobs=$(nproc)
# Where ccache is installed, what this machine compiled before is taken from
# its cache (in the account's home) instead of being compiled again.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
run_suite() {
  local dir=$1 label=$2; shift 2
  cmake -S . -B "$dir" -DRESPALDO_WERROR=ON ${launcher[@]+"${launcher[@]}"} "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300 ${label:+-L "$label"})
}

if [ "$quick" = yes ]; then
  echo "== build with warnings as errors, and the unit tests"
  run_suite build unit -DCMAKE_BUILD_TYPE=RelWithDebInfo
  exit 0
fi

scripts/install-deps.sh
echo "== build with warnings as errors, and every test"
run_suite build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== what an operator installs: cmake --install, and the .deb"
scripts/test-package.sh build
echo "== the same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "" -DCMAKE_BUILD_TYPE=Debug -DRESPALDO_SANITIZE=ON
