#!/usr/bin/env bash
# The ThreadSanitizer stage: the libraries that run threads, built with
# -fsanitize=thread, and the GTK-free tests that drive those threads: the
# client's polling thread and its syncs, the hub worker and its direct sends,
# the contact probes, and the chat window's background jobs handed back to
# its user-interface thread. Processes with GLib/GTK main loops stay out:
# those libraries are not instrumented and would only report themselves.
# Any report fails the stage, including one from a child such as the
# stand-in (also built with TSan): reports go to files that are checked at
# the end. Nothing is suppressed.
set -euo pipefail
cd "$(dirname "$0")/../.."

start=$(date +%s)
dir=${KORVANE_TSAN_DIR:-build-tsan}
# The test executables of this stage; every test they register runs.
executables=(serviceclient_http_tests chat_hub_delivery_tests chat_contacts_state_tests chat_window_threads_test
  chat_history_tests)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
source scripts/ci/build-flags.sh
ci_build_flags -O1
cmake -S . -B "$dir" -DKORVANE_TSAN=ON -DKORVANE_BUILD_BENCHMARKS=OFF "${CI_BUILD_FLAGS[@]}" "${launcher[@]}" >/dev/null

# TSan maps its shadow memory at fixed addresses; with the wide mmap
# randomisation of newer kernels a randomised layout can collide with it and
# the program dies with "unexpected memory mapping". Without address-space
# randomisation (setarch -R, inherited by every child) the layout always fits.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

# gtest_discover_tests runs each executable while building, so the build too
# runs without randomisation.
"${norandom[@]}" cmake --build "$dir" -j"$(nproc)" --target "${executables[@]}" korvane-standin

# The tests of exactly these executables, by their number in ctest's list.
numbers=$(ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, os, sys
wanted = set(sys.argv[1:])
tests = json.load(sys.stdin)["tests"]
picked = [str(i + 1) for i, t in enumerate(tests)
          if t.get("command") and os.path.basename(t["command"][0]) in wanted]
print(",".join(picked))
' "${executables[@]}")
if [ -z "$numbers" ]; then
  echo "tsan: no tests found for ${executables[*]}" >&2
  exit 1
fi

reports=$(cd "$dir" && pwd)/tsan-reports
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$reports/report"
status=0
"${norandom[@]}" ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 600 -I "0,0,0,$numbers" || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  for f in "$reports"/report.*; do
    echo "---- $f"
    cat "$f"
  done
  echo "tsan: ThreadSanitizer reported the above" >&2
  status=1
fi

echo "tsan: stage took $(( $(date +%s) - start )) s"
exit $status
