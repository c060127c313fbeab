#!/usr/bin/env bash
# tray_update on flat menus of changed entries (1,000 and 5,000 unless sizes are given), once with
# a stand-in watcher (the item's exported menu only) and once with none but a
# stand-in legacy tray (the legacy icon's menu is filled too), on a private X
# server and bus. Usage: bench/tray_flat_update.sh BUILD_DIR [SIZE...]  (target tray_flat_update)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${1:-}" != "--inside" ]; then
  exec flock /tmp/korvane-desktop.lock bash "$here/../tests/support/with-desktop.sh" bash "$0" --inside "$@"
fi
probe="$2/bench/tray_flat_update"
sizes=("${@:3}")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 5000)
export NO_AT_BRIDGE=1 PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$here/../tests/support"
watcher='import time; from korvane_testing.desktop_standins import DesktopBus; DesktopBus(); time.sleep(3600)'
for mode in watcher legacy; do
  if [ "$mode" = watcher ]; then
    /usr/bin/python3 -c "$watcher" &
  else
    /usr/bin/python3 -m korvane_testing.xembed_tray > /dev/null &
  fi
  helper=$!
  sleep 1
  for n in "${sizes[@]}"; do
    "$probe" "$n" 2> /dev/null | sed "s/^/$mode /"
  done
  kill "$helper"
  wait "$helper" 2> /dev/null || true
done
