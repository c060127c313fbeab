#!/usr/bin/env bash
# The native probe in a real xfce4-panel: opens its menu, rebuilds it twice and
# fails if the panel's menu library logged a warning about the exported menu.
# Skipped (77) when xfce4-panel is not installed. Runs inside with-desktop.sh.
#   TRAY_PROBE=... with-desktop.sh bash tray_real_panel.sh PANEL_XML
set -euo pipefail
command -v xfce4-panel > /dev/null || { echo "xfce4-panel not installed: skipped"; exit 77; }
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2> /dev/null || true; wait 2> /dev/null || true; rm -rf "$work"' EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1
mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cp "$1" "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"

command -v xfwm4 > /dev/null && { xfwm4 --compositor=off > /dev/null 2>&1 & }
xfce4-panel --disable-wm-check > "$work/panel.log" 2>&1 &
sleep 3
"$TRAY_PROBE" > "$work/probe.log" 2>&1 &
sleep 3
click() { /usr/bin/python3 "$here/tray_native_click.py" "$1"; }
for round in 1 2; do
  # Open the panel's menu where the icon sits, so the panel holds the menu, then rebuild.
  xdotool mousemove 1155 12 click 1
  sleep 1
  xdotool key Escape
  click Rebuild
  sleep 2
done
click Quit
if grep -E "LIBDBUSMENU|child-display" "$work/panel.log"; then
  echo "the panel warned about the exported menu"
  exit 1
fi
echo ok
