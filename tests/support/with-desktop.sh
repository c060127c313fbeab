#!/usr/bin/env bash
# Runs a command on a private X server and a private D-Bus session bus.
# xvfb-run stays outside dbus-run-session so DISPLAY is set before the bus starts.
set -euo pipefail
# KORVANE_XVFB_FIRST: the first display number to try (xvfb-run's default, 99,
# otherwise); a test that runs beside the others starts elsewhere, so that two
# servers starting at once never pick the same number.
exec xvfb-run -a -n "${KORVANE_XVFB_FIRST:-99}" -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- "$@"
