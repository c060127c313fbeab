"""Desktop stand-ins and a dbusmenu reader for driving korvane-ui's tray.

Run under tests/support/with-desktop.sh (a private X server and session bus)
with /usr/bin/python3. The StatusNotifierWatcher and the notification server
answer on the private bus from a GLib main loop in a background thread; the
menu is read and clicked the way a desktop panel does it.
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from standin import Standin  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

NOTIFY_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""


def wait_until(condition, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class DesktopBus:
    """The watcher and notification server, owned on the session bus."""

    def __init__(self, hang_notifications=False, capabilities=("actions", "body")):
        """hang_notifications: the notification server takes every call and
        never answers one."""
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.lock = threading.Lock()
        self.hang_notifications = hang_notifications
        self.capabilities = list(capabilities)
        self.unanswered = []     # invocations kept alive, never returned
        self.items = []          # (sender, argument)
        self.notifications = []  # dicts
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(10):
            raise RuntimeError("desktop bus stand-ins did not start")

    def _run(self):
        self.context.push_thread_default()
        watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        notify = Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", watcher, self._watcher_call, self._watcher_prop, None)
        self.bus.register_object("/org/freedesktop/Notifications", notify, self._notify_call, None, None)
        owned = []
        for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
            r = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "RequestName", GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
            owned.append(r.unpack()[0])
        self.ready.set()
        self.loop.run()

    def _watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            with self.lock:
                self.items.append((sender, params.unpack()[0]))
        invocation.return_value(None)

    def _watcher_prop(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            with self.lock:
                return GLib.Variant("as", [i[0] + i[1] for i in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _notify_call(self, conn, sender, path, iface, method, params, invocation):
        if self.hang_notifications:
            with self.lock:
                self.unanswered.append((method, invocation))
            return
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")))
        elif method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            with self.lock:
                nid = len(self.notifications) + 1
                self.notifications.append({"id": nid, "app": app, "summary": summary, "body": body,
                                           "actions": actions})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        else:
            invocation.return_value(None)

    def invoke_action(self, nid, key):
        """The user picked an action of notification `nid`."""
        self.bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                             "ActionInvoked", GLib.Variant("(us)", (nid, key)))
        self.bus.flush_sync(None)

    def unanswered_calls(self):
        with self.lock:
            return [m for m, _ in self.unanswered]

    def sent_notifications(self):
        with self.lock:
            return list(self.notifications)

    def registered_item(self, index=-1):
        with self.lock:
            return self.items[index] if -len(self.items) <= index < len(self.items) else None

    def close(self):
        self.loop.quit()
        self.thread.join(5)


def _tree(node):
    ident, props, children = node
    item = {"id": ident, "label": props.get("label", ""), "enabled": props.get("enabled", True),
            "toggle": props.get("toggle-type", ""), "state": props.get("toggle-state", 0),
            "type": props.get("type", "standard"), "submenu": props.get("children-display", "") == "submenu",
            "visible": props.get("visible", True)}
    item["children"] = [_tree(c) for c in children]
    return item


def render(items, depth=0):
    """Lines like the unit tests' rendering: "---", "> " submenus, " [x]", " (grey)"."""
    out = []
    for it in items:
        if not it["visible"]:
            continue
        pad = "  " * depth
        if it["type"] == "separator":
            out.append(pad + "---")
            continue
        mark = " [x]" if it["toggle"] == "checkmark" and it["state"] == 1 else ""
        grey = "" if it["enabled"] else " (grey)"
        if it["submenu"] or it["children"]:
            out.append(pad + "> " + it["label"] + mark)
            out.extend(render(it["children"], depth + 1))
        else:
            out.append(pad + it["label"] + mark + grey)
    return out


class TrayMenu:
    """Reads and clicks the menu an indicator exports over com.canonical.dbusmenu."""

    def __init__(self, bus, name, path):
        self.bus, self.name, self.path = bus, name, path

    def call(self, method, args, reply=None):
        return self.bus.call_sync(self.name, self.path, "com.canonical.dbusmenu", method, args,
                                  GLib.VariantType(reply) if reply else None, 0, 5000, None)

    def layout(self):
        r = self.call("GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
        return _tree(r[1])["children"]

    def lines(self):
        return render(self.layout())

    def find(self, labels):
        """The item reached by following labels (submenu titles, then the entry)."""
        level = self.layout()
        item = None
        for label in labels:
            item = next((i for i in level if i["label"] == label and i["visible"]), None)
            if item is None:
                return None
            level = item["children"]
        return item

    def click(self, labels):
        # Ids change on every rebuild: look the entry up right before clicking.
        item = wait_until(lambda: self.find(labels), what="menu entry %r" % (labels,))
        self.call("Event", GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("i", 0), 0)))
        return item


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
            env.update(self._browser(browser))
        for key, value in (extra_env or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        self.exe = exe or os.environ["KORVANE_UI"]
        self.log = open(os.path.join(self.root, "tray.log"), "wb")
        first = len(desktop.items)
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

    def _browser(self, kind):
        data = os.path.join(self.root, "share")
        apps = os.path.join(data, "applications")
        os.makedirs(apps)
        config = os.path.join(self.home, ".config")
        os.makedirs(config, exist_ok=True)
        self.opened_file = os.path.join(self.root, "opened-urls")
        if kind == "record":
            script = os.path.join(self.root, "browser.sh")
            with open(script, "w") as f:
                f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened_file)
            os.chmod(script, 0o755)
            with open(os.path.join(apps, "korvane-test-browser.desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
            with open(os.path.join(config, "mimeapps.list"), "w") as f:
                f.write("[Default Applications]\nx-scheme-handler/http=korvane-test-browser.desktop\n"
                        "x-scheme-handler/https=korvane-test-browser.desktop\n")
        # Only our own folder: no handler of the machine can answer.
        return {"XDG_DATA_HOME": data, "XDG_DATA_DIRS": os.path.join(self.root, "no-data")}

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
