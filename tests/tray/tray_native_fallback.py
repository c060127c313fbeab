"""The native tray layer where no panel hosts StatusNotifierItems: the
indicator falls back to a legacy (XEmbed) status icon, whose popup must show
the current menu, run picks, follow every update, and give way to the item
when a watcher appears later. Read as a person sees it, through AT-SPI.

    with-desktop.sh /usr/bin/python3 tray_native_fallback.py   (TRAY_PROBE = probe path)
Exits 77 when python3-xlib, pyatspi or xdotool is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading

try:
    import Xlib  # noqa: F401 (the tray stand-in needs it)
    import pyatspi
except ImportError as missing:
    print("skipped: %s (install python3-xlib and python3-pyatspi)" % missing)
    sys.exit(77)
if not shutil.which("xdotool"):
    print("skipped: xdotool not installed")
    sys.exit(77)

from gi.repository import GLib

from korvane_testing import wait_until
from korvane_testing.dbusmenu import TrayMenu
from korvane_testing.desktop_standins import DesktopBus


def expected(g):
    return (["Enabled %d" % g, "Greyed %d (grey)" % g, "Checked %d [x]" % g,
             "Option [x]" if g % 2 == 0 else "Option [ ]", "---", "---",
             "> Sub_menu [x]", "  Cut", "  > Nested %d" % g, "    Deep %d" % g]
            + (["> Gone [x]", "  > Inner", "    Innermost"] if g == 1 else []) + ["---", "Rebuild", "Quit"])


def states(acc):
    return acc.getState()


def render(menu, depth=0):
    lines = []
    for item in menu:
        role, name, state = item.getRole(), item.name, states(item)
        if role == pyatspi.ROLE_SEPARATOR:
            lines.append("  " * depth + "---")
            continue
        line = "  " * depth + ("> " if role == pyatspi.ROLE_MENU else "") + name
        if not state.contains(pyatspi.STATE_SENSITIVE):
            line += " (grey)"
        if state.contains(pyatspi.STATE_CHECKED):
            line += " [x]"
        elif role == pyatspi.ROLE_CHECK_MENU_ITEM:
            line += " [ ]"
        lines.append(line)
        if role == pyatspi.ROLE_MENU:
            lines.extend(render(item, depth + 1))
    return lines


class Popup:
    """The legacy icon's menu, opened with a click on the icon."""

    def __init__(self, pid, x, y):
        self.pid, self.x, self.y = pid, x, y

    def _app(self):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == self.pid:
                return app
        return None

    def shown(self):
        """The top menu while it is on screen, else None."""
        app = self._app()
        for window in app or []:
            for child in window:
                if child.getRole() == pyatspi.ROLE_MENU and states(child).contains(pyatspi.STATE_SHOWING):
                    return child
        return None

    def open(self):
        wait_until(lambda: self.shown() is None, what="the menu to close")
        subprocess.run(["xdotool", "mousemove", str(self.x), str(self.y), "click", "1"], check=True)
        return wait_until(self.shown, what="the icon's menu")

    def lines(self):
        try:
            return render(self.open())
        finally:
            subprocess.run(["xdotool", "key", "Escape"], check=True)

    def wait_for(self, lines, what):
        seen = []

        def same():
            seen[:] = self.lines()
            return seen == lines
        try:
            wait_until(same, what=what)
        except AssertionError:
            raise AssertionError("%s: %s" % (what, seen))

    def pick(self, labels):
        item = self.open()
        for label in labels:
            item = next(child for child in item if child.name == label)
        action = item.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index("click"))


def main():
    out = tempfile.NamedTemporaryFile(prefix="tray-probe-", delete=False)
    host = subprocess.Popen(["/usr/bin/python3", "-m", "korvane_testing.xembed_tray"],
                            stdout=subprocess.PIPE, text=True)
    said = []
    threading.Thread(target=lambda: said.extend(line.strip() for line in host.stdout), daemon=True).start()
    proc = None
    desktop = None

    def printed():
        with open(out.name) as f:
            return f.read().split()
    try:
        wait_until(lambda: "ready" in said, what="the legacy tray")
        # No watcher on this bus: the indicator falls back to the legacy icon.
        proc = subprocess.Popen([os.environ["TRAY_PROBE"]], stdout=out, stderr=subprocess.STDOUT)
        docked = wait_until(lambda: next((line.split() for line in said if line.startswith("docked")), None),
                            what="the legacy icon")
        popup = Popup(proc.pid, int(docked[1]), int(docked[2]))
        popup.wait_for(expected(1), "the first menu")

        popup.pick(["Enabled 1"])
        wait_until(lambda: "picked:enabled1" in printed(), what="the enabled pick")
        # Check marks follow the records, not the click.
        popup.pick(["Checked 1"])
        wait_until(lambda: "picked:checked1" in printed(), what="the checked pick")
        popup.pick(["Option"])
        wait_until(lambda: "picked:option1" in printed(), what="the on/off pick")
        assert popup.lines() == expected(1), popup.lines()
        popup.pick(["Sub_menu", "Nested 1", "Deep 1"])
        wait_until(lambda: "picked:deep1" in printed(), what="the nested pick")
        assert printed().count("picked:enabled1") == 1 and "picked:greyed1" not in printed(), printed()

        # An update reaches the legacy icon's menu.
        popup.pick(["Rebuild"])
        popup.wait_for(expected(2), "the second menu")
        popup.pick(["Enabled 2"])
        wait_until(lambda: "picked:enabled2" in printed(), what="a pick in the new menu")


        # A watcher appears: the item registers, its exported menu is the current one.
        gone = said.count("undocked")
        desktop = DesktopBus()
        sender, _ = wait_until(lambda: desktop.registered_item(0), what="the item to register")
        menu = TrayMenu(desktop.bus, sender, "/org/ayatana/NotificationItem/korvane_ui/Menu")
        wait_until(lambda: said.count("undocked") > gone, what="the legacy icon to go")
        assert menu.lines()[0] == "Enabled 2", menu.lines()
        menu.click(["Rebuild"])
        wait_until(lambda: menu.lines()[0] == "Enabled 3", what="the third generation")

        # The watcher goes: the legacy icon comes back with the current menu.
        docked = len([line for line in said if line.startswith("docked")])
        desktop.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "ReleaseName", GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)),
                              None, 0, 5000, None)
        wait_until(lambda: len([line for line in said if line.startswith("docked")]) > docked,
                   what="the legacy icon to come back")
        popup.wait_for(expected(3), "the menu after the watcher went")
        popup.pick(["Quit"])
        assert proc.wait(15) == 0
    except BaseException:
        sys.stderr.write("probe output:\n%s\n" % "\n".join(printed()))
        raise
    finally:
        for p in (proc, host):
            if p is not None and p.poll() is None:
                p.kill()
        if desktop is not None:
            desktop.close()
        os.unlink(out.name)
    print("ok")


if __name__ == "__main__":
    main()
