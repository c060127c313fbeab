#!/usr/bin/env bash
# korvane-ui in a real xfce4-panel, first start (no application folder yet)
# and second start: each time the panel's watcher lists exactly one item and
# neither the app nor the panel logs a menu-export warning. Skipped (77) when
# xfce4-panel is not installed. Runs inside with-desktop.sh.
#   KORVANE_UI=... KORVANE_STANDIN=... with-desktop.sh bash tray_real_panel_icons.sh PANEL_XML
set -euo pipefail
command -v xfce4-panel > /dev/null || { echo "xfce4-panel not installed: skipped"; exit 77; }
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2> /dev/null || true; wait 2> /dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1 KORVANE_SERVICE_HOME="$work/service"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cp "$1" "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"

command -v xfwm4 > /dev/null && { xfwm4 --compositor=off > /dev/null 2>&1 & }
xfce4-panel --disable-wm-check > "$work/panel.log" 2>&1 &
"$KORVANE_STANDIN" --home "$KORVANE_SERVICE_HOME" --port 0 --webhub-port 0 > "$work/standin.log" 2>&1 &

items() {
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2> /dev/null |
    grep -o "NotificationItem/korvane_ui" | wc -l
}
# Waits up to $2 tenths of a second for the condition in $1.
wait_for() {
  for _ in $(seq "$2"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
wait_for '[ -s "$KORVANE_SERVICE_HOME/korvane.port" ]' 100 || { echo "the stand-in did not start"; exit 1; }
wait_for 'gdbus introspect --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher > /dev/null 2>&1' 150 ||
  { echo "the panel's watcher did not appear"; cat "$work/panel.log"; exit 1; }

for start in first second; do
  [ "$start" = first ] && [ -e "$HOME/Library" ] && { echo "not a first start"; exit 1; }
  "$KORVANE_UI" > "$work/ui-$start.log" 2>&1 &
  ui=$!
  wait_for '[ "$(items)" -ge 1 ]' 150 || { echo "$start start: no item registered"; cat "$work/ui-$start.log"; exit 1; }
  # Registrations made late would show up during these seconds.
  sleep 4
  count="$(items)"
  if [ "$count" != 1 ]; then
    echo "$start start: the panel lists $count items"
    exit 1
  fi
  kill "$ui"
  wait "$ui" || true
  wait_for '[ "$(items)" = 0 ]' 100 || { echo "$start start: the item stayed after the tray ended"; exit 1; }
  if grep -E "already exported|Unable to register|LIBDBUSMENU" "$work/ui-$start.log"; then
    echo "$start start: the tray warned about its exported menu"
    exit 1
  fi
done
if grep -E "LIBDBUSMENU|already exported" "$work/panel.log"; then
  echo "the panel warned about the exported menu"
  exit 1
fi
echo ok
