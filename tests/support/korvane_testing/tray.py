"""korvane-ui as a tray process against a stand-in service, its item found
through the stand-in watcher and its menu read over dbusmenu."""

import os
import subprocess
import tempfile
import time

from gi.repository import GLib

from .dbusmenu import TrayMenu
from .desktop_standins import url_handler
from .waiting import wait_until


class TrayApp:
    """korvane-ui as a tray process against a stand-in service."""

    def __init__(self, desktop, service_home, exe=None, extra_env=None, browser=None, wait_for_item=True):
        """browser: None leaves the desktop's handlers as they are; "record"
        installs the only web-address handler, which writes each address it is
        given to opened_urls(); "none" leaves no handler at all."""
        self.desktop = desktop
        self.root = tempfile.mkdtemp(prefix="korvane-tray-e2e-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        env = dict(os.environ)
        env.update({"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                    "KORVANE_SERVICE_HOME": service_home, "NO_AT_BRIDGE": "1"})
        if browser is not None:
            extra, self.opened_file = url_handler(self.root, os.path.join(self.home, ".config"), browser)
            env.update(extra)
        for key, value in (extra_env or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        self.exe = exe or os.environ["KORVANE_UI"]
        self.log = open(os.path.join(self.root, "tray.log"), "wb")
        first = len(desktop.items)
        self.launched = time.monotonic()  # just before the program starts
        self.proc = subprocess.Popen([self.exe], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.started = time.monotonic()
        self.menu = None
        if wait_for_item:
            self.wait_for_item(first)

    def wait_for_item(self, first=0, timeout=15.0):
        desktop = self.desktop
        sender, _ = wait_until(lambda: desktop.registered_item(first), timeout=timeout,
                               what="the tray to register its item")
        item_path = "/org/ayatana/NotificationItem/korvane_ui"
        menu_path = desktop.bus.call_sync(sender, item_path, "org.freedesktop.DBus.Properties", "Get",
                                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                                          None, 0, 5000, None).unpack()[0]
        self.menu = TrayMenu(desktop.bus, sender, menu_path)

    def item_property(self, name):
        """A property of the registered StatusNotifierItem ("IconName", "Title"...)."""
        return self.desktop.bus.call_sync(self.menu.name, "/org/ayatana/NotificationItem/korvane_ui",
                                          "org.freedesktop.DBus.Properties", "Get",
                                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                          None, 0, 5000, None).unpack()[0]

    def opened_urls(self):
        try:
            with open(self.opened_file) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def output(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def saved_networks_path(self):
        return os.path.join(self.home, "Library", "Application Support", "Korvane", "saved_networks.json")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
