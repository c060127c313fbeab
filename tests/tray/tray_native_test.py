"""The native tray layer seen from a panel: the exported menu of a fixed probe
menu, picks, greyed entries, check marks, and a refill in place that keeps
what did not change and never tells a panel a submenu lost its children.

    with-desktop.sh /usr/bin/python3 tray_native_test.py   (TRAY_PROBE = probe path)
"""

import os
import subprocess
import sys
import tempfile
import time

from gi.repository import GLib

from korvane_testing import wait_until
from korvane_testing.dbusmenu import TrayMenu
from korvane_testing.desktop_standins import DesktopBus


def expected(g):
    return (["Enabled %d" % g, "Greyed %d (grey)" % g, "Checked %d [x]" % g, "Option" + (" [x]" if g % 2 == 0 else ""),
            "---", "---", "> Sub__menu [x]", "  Cut", "  > Nested %d" % g, "    Deep %d" % g]
            + (["> Gone [x]", "  > Inner", "    Innermost"] if g == 1 else []) + ["---", "Rebuild", "Quit"])


class PanelView:
    """What a panel's menu library holds: the layout it last read, refreshed
    after each LayoutUpdated by an answer that arrives after any signal sent
    with it. Notes each signal that takes "children-display" from an entry the
    panel holds with children; such a panel warns "The child-display variable
    is set to '(null)' but there's a menu, odd?" for it."""

    def __init__(self, bus, sender, path):
        self.bus, self.sender, self.path = bus, sender, path
        self.faults = []
        self.with_children = self._read()
        self.handles = [bus.signal_subscribe(sender, "com.canonical.dbusmenu", name, path, None, 0, callback)
                        for name, callback in (("LayoutUpdated", self._on_layout),
                                               ("ItemsPropertiesUpdated", self._on_properties))]

    def _ids(self, node):
        ident, props, children = node
        out = {ident} if children else set()
        for child in children:
            out |= self._ids(child)
        return out

    def _read(self):
        reply = self.bus.call_sync(self.sender, self.path, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None)
        return self._ids(reply.unpack()[1])

    def _on_layout(self, *unused):
        def done(bus, result):
            self.with_children = self._ids(bus.call_finish(result).unpack()[1])
        self.bus.call(self.sender, self.path, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None, done)

    def _on_properties(self, conn, sender, path, iface, signal, params):
        _, removed = params.unpack()
        self.faults.extend(ident for ident, names in removed
                           if "children-display" in names and ident in self.with_children)

    def watch(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            GLib.MainContext.default().iteration(False)
            time.sleep(0.005)

    def close(self):
        for handle in self.handles:
            self.bus.signal_unsubscribe(handle)


def main():
    desktop = DesktopBus()
    out = tempfile.NamedTemporaryFile(prefix="tray-probe-", delete=False)
    proc = subprocess.Popen([os.environ["TRAY_PROBE"]], stdout=out, stderr=subprocess.STDOUT,
                            env=dict(os.environ, NO_AT_BRIDGE="1"))

    def printed():
        with open(out.name) as f:
            return f.read().split()
    try:
        sender, _ = wait_until(lambda: desktop.registered_item(0), what="the probe's item")
        path = desktop.bus.call_sync(sender, "/org/ayatana/NotificationItem/korvane_ui",
                                     "org.freedesktop.DBus.Properties", "Get",
                                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                                     None, 0, 5000, None).unpack()[0]
        menu = TrayMenu(desktop.bus, sender, path)
        panel = PanelView(desktop.bus, sender, path)
        assert menu.lines() == expected(1), menu.lines()
        # An on/off entry is a check entry whether on or not; a plain one never is.
        assert menu.find(["Option"])["toggle"] == "checkmark", menu.find(["Option"])
        assert menu.find(["Option"])["state"] == 0, menu.find(["Option"])
        assert menu.find(["Enabled 1"])["toggle"] == "", menu.find(["Enabled 1"])

        # A greyed entry's pick never runs its callable, even when a panel sends it.
        menu.click(["Greyed 1"])
        menu.click(["Enabled 1"])
        wait_until(lambda: "picked:enabled1" in printed(), what="the enabled pick")
        assert "picked:greyed1" not in printed(), printed()

        # A check mark follows the model, not the click.
        menu.click(["Checked 1"])
        wait_until(lambda: "picked:checked1" in printed(), what="the checked pick")
        assert menu.find(["Checked 1"])["state"] == 1, menu.find(["Checked 1"])
        menu.click(["Enabled 1"])  # a later pick: by then a repeated one would show
        wait_until(lambda: printed().count("picked:enabled1") == 2, what="the second enabled pick")
        assert printed().count("picked:checked1") == 1, printed()
        menu.click(["Sub__menu", "Nested 1", "Deep 1"])
        wait_until(lambda: "picked:deep1" in printed(), what="the nested pick")

        # The root menu is refilled in place: changed entries are new, old ids are
        # gone; unchanged entries keep theirs, and an on/off entry takes its new state.
        old = menu.find(["Enabled 1"])["id"]
        unchanged = [["Quit"], ["Option"], ["Sub__menu"], ["Sub__menu", "Cut"]]
        kept_ids = [menu.find(labels)["id"] for labels in unchanged]
        menu.click(["Rebuild"])
        wait_until(lambda: menu.lines() == expected(2), what="the second generation")
        assert [menu.find(labels)["id"] for labels in unchanged] == kept_ids, menu.layout()
        assert menu.find(["Option"])["toggle"] == "checkmark", menu.find(["Option"])
        # No entry a panel still shows with a submenu is said to have lost it,
        # neither with the change nor later.
        panel.watch(2.0)
        assert not panel.faults, panel.faults
        try:
            menu.call("Event", GLib.Variant("(isvu)", (old, "clicked", GLib.Variant("i", 0), 0)))
        except GLib.Error:
            pass  # refused, as panels expect after a layout change
        menu.click(["Enabled 2"])
        wait_until(lambda: "picked:enabled2" in printed(), what="a pick in the new menu")
        assert printed().count("picked:enabled1") == 2, printed()

        menu.click(["Quit"])
        assert proc.wait(15) == 0
        panel.close()
    except BaseException:
        sys.stderr.write("probe output:\n%s\n" % "\n".join(printed()))
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
        desktop.close()
        os.unlink(out.name)
    print("ok")


if __name__ == "__main__":
    main()
