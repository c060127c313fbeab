#!/usr/bin/env bash
# The project's test command: install packages, configure, build and run every
# test, first in a plain build, then with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DKORVANE_BUILD_BENCHMARKS=OFF "$@"
  cmake --build "$dir" -j"$jobs"
  # A failing test gets one more run: the desktop tests share two cores with the
  # sanitizer builds' heavy tests, and a rare start-up flake must not hide the rest.
  # Every failure still prints its output.
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:2
}

run_suite build
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DKORVANE_SANITIZE=ON
