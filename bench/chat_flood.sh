#!/usr/bin/env bash
# The chat window under a flood of incoming messages, on a private X server and
# session bus: answer gaps, time to show one more message, memory.
# Usage: flock /tmp/korvane-desktop.lock bench/chat_flood.sh [BUILD_DIR] [--cap SECONDS] [--only a|b]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export PYTHONPATH="$here/../tests/support${PYTHONPATH:+:$PYTHONPATH}"
exec bash "$here/../tests/support/with-desktop.sh" /usr/bin/python3 "$here/chat_flood.py" "$@"
