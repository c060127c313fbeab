"""The tray in sessions with and without a tray host: the one-sentence notice
when neither a StatusNotifierWatcher nor an XEmbed tray exists, none when one
does, and the item registering with a watcher that starts after the app.

    with-desktop.sh /usr/bin/python3 tray_hosts.py CASE

Needs KORVANE_UI and KORVANE_STANDIN (paths of the built executables).
"""

import os
import subprocess
import sys
import time

from korvane_testing import wait_until
from korvane_testing.desktop_standins import DesktopBus
from korvane_testing.standin import Standin
from korvane_testing.tray import TrayApp

MESSAGE = ("Korvane UI: no system tray found \u2014 install or enable a StatusNotifierItem host such as the "
           "AppIndicator extension on GNOME; the icon will appear once one starts.")
# The app gives a panel starting with the session 2 s; this is well past it.
QUIET_FOR = 6.0


def notices(desktop):
    return [n for n in desktop.sent_notifications() if n["body"] == MESSAGE]


def stays_quiet(app, desktop):
    time.sleep(max(0.0, app.started + QUIET_FOR - time.monotonic()))
    assert MESSAGE not in app.output(), app.output()
    assert notices(desktop) == [], desktop.sent_notifications()
    assert app.proc.poll() is None


def case_none(s):
    """Neither host: the sentence on standard error and as a notification,
    once; the app keeps running and registers when a watcher starts."""
    desktop = DesktopBus(watcher=False)
    app = TrayApp(desktop, s.home, wait_for_item=False)
    try:
        wait_until(lambda: MESSAGE in app.output(), what="the no-tray-host sentence", timeout=15)
        note = wait_until(lambda: notices(desktop), what="the no-tray-host notification")[0]
        assert note["summary"] == "Korvane" and note["icon"] == "korvane-ui", note
        time.sleep(1)
        assert app.output().count(MESSAGE) == 1 and len(notices(desktop)) == 1, app.output()
        assert app.proc.poll() is None, app.output()
        desktop.start_watcher()
        app.wait_for_item(timeout=15)
        wait_until(lambda: "My Address:  8f3e2a91c4 " in app.menu.lines(), what="the menu over the late watcher")
        assert app.item_property("IconName") == "korvane-ui-sso-symbolic"
    finally:
        app.stop()
        desktop.close()


def case_bare(s):
    """Neither host nor a notification server: the sentence on standard error
    alone, and the app keeps running."""
    desktop = DesktopBus(watcher=False, notifications=False)
    app = TrayApp(desktop, s.home, wait_for_item=False)
    try:
        wait_until(lambda: MESSAGE in app.output(), what="the no-tray-host sentence", timeout=15)
        time.sleep(1)
        assert app.proc.poll() is None, app.output()
    finally:
        app.stop()
        desktop.close()


def case_watcher(s):
    """A watcher from the start: the item registers and nothing is said."""
    desktop = DesktopBus()
    app = TrayApp(desktop, s.home)
    try:
        stays_quiet(app, desktop)
    finally:
        app.stop()
        desktop.close()


def case_xembed(s):
    """Only an XEmbed tray: the legacy icon docks there and nothing is said."""
    desktop = DesktopBus(watcher=False)
    tray = subprocess.Popen([sys.executable, "-m", "korvane_testing.xembed_tray"], stdout=subprocess.PIPE,
                            text=True)
    try:
        assert tray.stdout.readline().strip() == "ready"
        app = TrayApp(desktop, s.home, wait_for_item=False)
        try:
            assert tray.stdout.readline().startswith("docked"), "the legacy icon did not dock"
            stays_quiet(app, desktop)
        finally:
            app.stop()
    finally:
        tray.kill()
        tray.wait()
        desktop.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    if len(argv) != 1 or argv[0] not in CASES:
        print("usage: tray_hosts.py {%s}" % ",".join(sorted(CASES)))
        return 2
    with Standin(executable=os.environ["KORVANE_STANDIN"]) as s:
        CASES[argv[0]](s)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
