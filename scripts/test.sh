#!/usr/bin/env bash
# Builds respaldo with warnings as errors and runs every test, tries what an
# operator installs (scripts/test-package.sh), then builds it again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test there too.
# The tests start their own OpenSSH servers on loopback; the ones that need the
# test account (root) are skipped, with the reason, when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DRESPALDO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

echo "== build with warnings as errors, and every test"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== what an operator installs: cmake --install, and the .deb"
scripts/test-package.sh build
echo "== the same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DRESPALDO_SANITIZE=ON
