"""The native tray layer seen from a panel: the exported menu of a fixed probe
menu, picks, greyed entries, check marks, and a refill in place.

    with-desktop.sh /usr/bin/python3 tray_native_test.py   (TRAY_PROBE = probe path)
"""

import os
import subprocess
import sys
import tempfile

from gi.repository import GLib

from tray_desktop import DesktopBus, TrayMenu, wait_until


def expected(g):
    return ["Enabled %d" % g, "Greyed %d (grey)" % g, "Checked %d [x]" % g, "---", "---",
            "> Sub__menu [x]", "  Cut", "  > Nested", "    Deep %d" % g, "---", "Rebuild", "Quit"]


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
        assert menu.lines() == expected(1), menu.lines()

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
        menu.click(["Sub__menu", "Nested", "Deep 1"])
        wait_until(lambda: "picked:deep1" in printed(), what="the nested pick")

        # The root menu is refilled in place: same object, new entries; old ids are gone.
        old = menu.find(["Enabled 1"])["id"]
        menu.click(["Rebuild"])
        wait_until(lambda: menu.lines() == expected(2), what="the second generation")
        try:
            menu.call("Event", GLib.Variant("(isvu)", (old, "clicked", GLib.Variant("i", 0), 0)))
        except GLib.Error:
            pass  # refused, as panels expect after a layout change
        menu.click(["Enabled 2"])
        wait_until(lambda: "picked:enabled2" in printed(), what="a pick in the new menu")
        assert printed().count("picked:enabled1") == 2, printed()

        menu.click(["Quit"])
        assert proc.wait(15) == 0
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
