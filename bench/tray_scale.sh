#!/usr/bin/env bash
# The tray's menu at 5 and at 500 + 5,000 networks, on a private X server and
# session bus. Usage: bench/tray_scale.sh [BUILD_DIR]  (needs target tray_scale_probe)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec flock /tmp/korvane-desktop.lock bash "$here/../tests/support/with-desktop.sh" /usr/bin/python3 "$here/tray_scale.py" "$@"
