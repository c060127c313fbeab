#!/usr/bin/env bash
# The project's test command: install packages, then run every stage:
#   plain       check the sources' format; configure, build and run every test
#   sanitizers  the same with AddressSanitizer and UBSan, built with clang
#   threads     the threaded libraries and their tests under ThreadSanitizer
#   fuzz        every libFuzzer harness for a short fixed time
# Every stage runs even when an earlier one failed, so one CI run shows all
# failures; the command fails if any stage did. Stage times are printed last.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

source scripts/ci/build-flags.sh
jobs=$(nproc)
#   run_suite DIR LEVEL [CMAKE-OPTION...]
run_suite() {
  local dir=$1 level=$2; shift 2
  ci_build_flags "$level"
  cmake -S . -B "$dir" "${CI_BUILD_FLAGS[@]}" -DKORVANE_BUILD_BENCHMARKS=OFF "$@"
  cmake --build "$dir" -j"$jobs"
  # A failing test gets one more run: the desktop tests share two cores with the
  # sanitizer builds' heavy tests, and a rare start-up flake must not hide the rest.
  # Every failure still prints its output.
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:2
}

# An unformatted file fails the stage, after the build and the tests have run.
run_plain_suite() {
  local format=0
  bash scripts/ci/format-check.sh || format=$?
  run_suite build -O2
  return "$format"
}

# Built with clang: the plain stage already covers gcc, and clang builds this
# template-heavy code with both sanitizers in two thirds of gcc's time.
run_asan_suite() {
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -O1 -DKORVANE_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
}

times=()
failed=()
stage() {
  local name=$1; shift
  local began rc
  began=$(date +%s)
  echo "==== stage $name"
  # Not as an if condition: there bash would ignore errexit inside the stage.
  set +e
  (set -e; "$@")
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then
    times+=("$name $(( $(date +%s) - began )) s")
  else
    times+=("$name $(( $(date +%s) - began )) s, FAILED")
    failed+=("$name")
  fi
}

stage plain run_plain_suite
stage sanitizers run_asan_suite
stage threads bash scripts/ci/tsan.sh
stage fuzz bash scripts/ci/fuzz-smoke.sh

echo "==== stage times"
printf '  %s\n' "${times[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
