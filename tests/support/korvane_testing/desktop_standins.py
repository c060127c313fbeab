"""The desktop's side of a private session: a StatusNotifierWatcher and a
notification server on the session bus (answering from a GLib main loop in a
background thread), a clipboard manager that owns CLIPBOARD_MANAGER and never
answers (a copy that asks it to save the clipboard waits forever), and a
web-address handler that records what it is given.

Run under tests/support/with-desktop.sh (a private X server and session bus).
"""

import ctypes
import os
import threading
import time

from gi.repository import Gio, GLib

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
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""


class DesktopBus:
    """The watcher and notification server, owned on the session bus."""

    def __init__(self, hang_notifications=False, capabilities=("actions", "body"), watcher=True,
                 notifications=True):
        """hang_notifications: the notification server takes every call and
        never answers one. watcher / notifications False: that name is not
        owned (start_watcher() takes the watcher's later)."""
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.lock = threading.Lock()
        self.hang_notifications = hang_notifications
        self.capabilities = list(capabilities)
        self.unanswered = []     # invocations kept alive, never returned
        self.items = []          # (sender, argument)
        self.item_times = []     # time.monotonic() of each registration, as it arrived
        self.names = [n for n, wanted in (("org.kde.StatusNotifierWatcher", watcher),
                                          ("org.freedesktop.Notifications", notifications)) if wanted]
        self.notifications = []  # dicts
        self.closed = []         # ids the program asked to close, in order
        self.open_ids = set()
        self.last_id = 0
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
        for name in self.names:
            self._own(name)
        self.ready.set()
        self.loop.run()

    def _own(self, name):
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", (name, 4)), None, 0, -1, None)

    def start_watcher(self):
        """A panel's watcher appears now: the name is owned from here on."""
        self._own("org.kde.StatusNotifierWatcher")

    def _watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            with self.lock:
                self.items.append((sender, params.unpack()[0]))
                self.item_times.append(time.monotonic())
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
                # A notification still open is updated in place and keeps its id.
                if replaces in self.open_ids:
                    nid = replaces
                else:
                    self.last_id += 1
                    nid = self.last_id
                self.open_ids.add(nid)
                self.notifications.append({"id": nid, "replaces": replaces, "app": app, "icon": icon,
                                           "summary": summary, "body": body, "actions": actions})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            with self.lock:
                self.closed.append(nid)
                was_open = nid in self.open_ids
                self.open_ids.discard(nid)
            invocation.return_value(None)
            if was_open:  # reason 3: closed by a call to CloseNotification
                conn.emit_signal(None, path, iface, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
        else:
            invocation.return_value(None)

    def invoke_action(self, nid, key, token=None):
        """The user picked an action of notification `nid`; `token`: the
        activation token a server sends just before."""
        if token is not None:
            self.bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 "ActivationToken", GLib.Variant("(us)", (nid, token)))
        self.bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                             "ActionInvoked", GLib.Variant("(us)", (nid, key)))
        self.bus.flush_sync(None)

    def unanswered_calls(self):
        with self.lock:
            return [m for m, _ in self.unanswered]

    def closed_notifications(self):
        with self.lock:
            return list(self.closed)

    def sent_notifications(self):
        with self.lock:
            return list(self.notifications)

    def registered_item(self, index=-1):
        with self.lock:
            return self.items[index] if -len(self.items) <= index < len(self.items) else None

    def registered_at(self, index):
        """When the item at index registered (time.monotonic()), or None."""
        with self.lock:
            return self.item_times[index] if -len(self.item_times) <= index < len(self.item_times) else None

    def close(self):
        self.loop.quit()
        self.thread.join(5)


class HungClipboardManager:
    def __init__(self):
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x11.XGetSelectionOwner.restype = ctypes.c_ulong
        x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        root = x11.XDefaultRootWindow(self.display)
        window = x11.XCreateSimpleWindow(self.display, root, 0, 0, 1, 1, 0, 0, 0)
        atom = x11.XInternAtom(self.display, b"CLIPBOARD_MANAGER", 0)
        x11.XSetSelectionOwner(self.display, atom, window, 0)
        x11.XFlush(self.display)
        if x11.XGetSelectionOwner(self.display, atom) != window:
            raise RuntimeError("could not take CLIPBOARD_MANAGER")

    def close(self):
        if self.display:
            self.x11.XCloseDisplay(self.display)
            self.display = None


def url_handler(root, config_home, kind):
    """Environment for a desktop whose only web-address handler is ours.
    kind "record": the handler appends each address it is given to the file
    returned; "none": no handler at all. Returns (env additions, that file)."""
    data = os.path.join(root, "share")
    apps = os.path.join(data, "applications")
    os.makedirs(apps)
    os.makedirs(config_home, exist_ok=True)
    opened_file = os.path.join(root, "opened-urls")
    if kind == "record":
        script = os.path.join(root, "browser.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % opened_file)
        os.chmod(script, 0o755)
        with open(os.path.join(apps, "korvane-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
        with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=korvane-test-browser.desktop\n"
                    "x-scheme-handler/https=korvane-test-browser.desktop\n")
    # Only our own folder: no handler of the machine can answer.
    return {"XDG_DATA_HOME": data, "XDG_DATA_DIRS": os.path.join(root, "no-data")}, opened_file
