#!/usr/bin/env bash
# Idle CPU time and memory of the tray beside a minimal AppIndicator program,
# on a private X server and session bus. Usage: bench/tray_idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec bash "$here/../tests/support/with-desktop.sh" /usr/bin/python3 "$here/tray_idle.py" "$@"
