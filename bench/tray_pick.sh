#!/usr/bin/env bash
# A setting pick to its check mark at 5 and at 500 networks, on a private X
# server and session bus. Usage: bench/tray_pick.sh [BUILD_DIR] [ROUNDS]
# (needs the targets korvane-ui and korvane-standin)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec flock /tmp/korvane-desktop.lock bash "$here/../tests/support/with-desktop.sh" /usr/bin/python3 "$here/tray_pick.py" "$@"
