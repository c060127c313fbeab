#!/usr/bin/env bash
# The tray's start-up and idle memory beside a minimal indicator program, on a
# private X server and session bus. Usage: bench/tray_rest.sh [BUILD_DIR] [RUNS] [--maps]
# (needs the targets korvane-ui, korvane-standin and minimal_indicator)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec flock /tmp/korvane-desktop.lock bash "$here/../tests/support/with-desktop.sh" /usr/bin/python3 "$here/tray_rest.py" "$@"
