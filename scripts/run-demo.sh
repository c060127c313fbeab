#!/usr/bin/env bash
# The README's run command. Builds when needed, starts korvane-standin with
# its demo world in a temporary service directory, then korvane-ui pointed at
# it through KORVANE_SERVICE_HOME (HOME stays as it is). The stand-in stops
# when korvane-ui exits. Extra arguments go to korvane-ui.
#   KORVANE_BUILD_DIR   build directory (default: build)
#   KORVANE_DEMO_PORT / KORVANE_DEMO_WEBHUB_PORT   ports (default 9993 / 9994,
#                       free ones when those are taken)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KORVANE_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -DKORVANE_BUILD_BENCHMARKS=OFF
fi
cmake --build "$build" --target korvane-ui korvane-standin -j"$(nproc)"

demo=$(mktemp -d /tmp/korvane-demo-XXXXXX)
home="$demo/service"
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ] && kill -0 "$standin_pid" 2>/dev/null; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts the stand-in and waits until it has written its port file.
start_standin() {
  rm -rf "$home"
  "$build/korvane-standin" --home "$home" --port "$1" --webhub-port "$2" >"$demo/standin.log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$home/korvane.port" ] && return 0
    kill -0 "$standin_pid" 2>/dev/null || break
    sleep 0.05
  done
  wait "$standin_pid" 2>/dev/null || true
  standin_pid=""
  return 1
}

if ! start_standin "${KORVANE_DEMO_PORT:-9993}" "${KORVANE_DEMO_WEBHUB_PORT:-9994}"; then
  echo "run-demo: ports taken ($(tail -n 1 "$demo/standin.log")); using free ones"
  start_standin 0 0 || { cat "$demo/standin.log"; exit 1; }
fi
port=$(cat "$home/korvane.port")
echo "run-demo: stand-in service with the demo world: $(head -n 1 "$demo/standin.log")"
echo "run-demo: service directory $home"

set +e
KORVANE_SERVICE_HOME="$home" "$build/korvane-ui" "$@"
status=$?
set -e

if [ "$status" -eq 2 ]; then
  # This build has no tray yet: keep the world up for exploring by hand.
  cat <<MSG
run-demo: korvane-ui is not available in this build; the stand-in keeps running.
  Explore it, for example:
    curl -H "X-OD7-Auth: \$(cat '$home/authtoken.secret')" http://127.0.0.1:$port/network
  Press Ctrl-C to stop.
MSG
  wait "$standin_pid" || true
  standin_pid=""
  exit 0
fi
exit "$status"
