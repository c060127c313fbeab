"""Clicks the entry with the given label in the probe's exported menu, found
on the session bus without a watcher of our own (a real panel owns it).

    /usr/bin/python3 tray_native_click.py LABEL
"""

import sys
import time

from gi.repository import Gio, GLib

PATH = "/org/ayatana/NotificationItem/korvane_ui/Menu"


def find(node, label):
    ident, props, children = node
    if props.get("label") == label:
        return ident
    for child in children:
        found = find(child, label)
        if found is not None:
            return found
    return None


def main(label):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        names = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "ListNames", None, None, 0, -1, None).unpack()[0]
        for name in (n for n in names if n.startswith(":")):
            try:
                layout = bus.call_sync(name, PATH, "com.canonical.dbusmenu", "GetLayout",
                                       GLib.Variant("(iias)", (0, -1, [])), None, 0, 2000, None).unpack()
            except GLib.Error:
                continue
            ident = find(layout[1], label)
            if ident is not None:
                bus.call_sync(name, PATH, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)),
                              None, 0, 5000, None)
                return
        time.sleep(0.1)
    sys.exit("no menu entry %r" % label)


if __name__ == "__main__":
    main(sys.argv[1])
