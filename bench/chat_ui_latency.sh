#!/usr/bin/env bash
# The chat window's send-to-echo latency and its start-up time beside the join
# dialog's, on a private X server and session bus.
# Usage: flock /tmp/korvane-desktop.lock bench/chat_ui_latency.sh [BUILD_DIR] [--messages N] [--starts M]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export PYTHONPATH="$here/../tests/support${PYTHONPATH:+:$PYTHONPATH}"
exec bash "$here/../tests/support/with-desktop.sh" /usr/bin/python3 "$here/chat_ui_latency.py" "$@"
