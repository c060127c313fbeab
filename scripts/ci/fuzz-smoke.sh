#!/usr/bin/env bash
# Fuzz smoke stage: builds only the libFuzzer harnesses (clang, ASan, UBSan) in
# build-fuzz and runs each for a fixed short time on its seed corpus. Any crash,
# leak, time-out or broken property fails the stage; the input that did it is
# kept under build-fuzz/fuzz-artifacts/.
#   KORVANE_FUZZ_SECONDS  time per harness (default 20)
#   KORVANE_FUZZ_BUILD    build directory (default <repo>/build-fuzz)
#   KORVANE_FUZZ_ONLY     space-separated harness names to run (default: all)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${KORVANE_FUZZ_BUILD:-$ROOT/build-fuzz}
SECONDS_EACH=${KORVANE_FUZZ_SECONDS:-20}
start=$(date +%s)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
source "$ROOT/scripts/ci/build-flags.sh"
ci_build_flags -O1
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DKORVANE_FUZZ=ON -DKORVANE_BUILD_TESTS=OFF \
  -DKORVANE_BUILD_BENCHMARKS=OFF "${CI_BUILD_FLAGS[@]}" "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j"${KORVANE_JOBS:-2}" --target korvane_fuzzers
built=$(date +%s)

artifacts=$BUILD/fuzz-artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=()
for harness in "$BUILD"/fuzz/*_fuzz; do
  name=$(basename "$harness" _fuzz)
  if [ -n "${KORVANE_FUZZ_ONLY:-}" ] && [[ " $KORVANE_FUZZ_ONLY " != *" $name "* ]]; then continue; fi
  # New inputs go to a scratch directory; the committed seeds stay unchanged.
  mkdir -p "$work/$name"
  log=$work/$name.log
  if "$harness" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$work/$name" "$ROOT/fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz-smoke: $name ok, ${runs:-?} executions"
  else
    failed+=("$name")
    echo "fuzz-smoke: $name FAILED; the end of its output:"
    tail -n 60 "$log"
  fi
done

end=$(date +%s)
echo "fuzz-smoke: build $((built - start)) s, runs $((end - built)) s, total $((end - start)) s"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz-smoke: failed: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
