#!/usr/bin/env bash
# The chat window with 5,000 contacts on a private X server and session bus:
# start to list, a Search keystroke, clearing the search, idle CPU.
# Usage: flock /tmp/korvane-desktop.lock bench/chat_contacts_ui.sh [BUILD_DIR] [--contacts N] [--rounds R] [--idle-seconds S]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export PYTHONPATH="$here/../tests/support${PYTHONPATH:+:$PYTHONPATH}"
exec bash "$here/../tests/support/with-desktop.sh" /usr/bin/python3 "$here/chat_contacts_ui.py" "$@"
