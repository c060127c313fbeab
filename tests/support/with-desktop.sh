#!/usr/bin/env bash
# Runs a command on a private X server and a private D-Bus session bus.
# xvfb-run stays outside dbus-run-session so DISPLAY is set before the bus starts.
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- "$@"
