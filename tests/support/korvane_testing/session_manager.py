"""A stand-in desktop session manager on the session bus.

It answers RegisterClient, prints one line per event on stdout ("ready",
"registered <app>", "response <app> <bool>", "unregistered <app>") and, on the
commands "query <app>", "end <app>" and "stop <app>" read from stdin, sends
QueryEndSession, EndSession or Stop to that application's client only (other
programs on the bus, such as the accessibility bus launcher, register too).
"""
import sys

from gi.repository import Gio, GLib

MANAGER = "org.gnome.SessionManager"
PATH = "/org/gnome/SessionManager"
CLIENT_IFACE = MANAGER + ".ClientPrivate"

MANAGER_XML = """<node><interface name='org.gnome.SessionManager'>
<method name='RegisterClient'><arg type='s' direction='in'/><arg type='s' direction='in'/>
<arg type='o' direction='out'/></method>
<method name='UnregisterClient'><arg type='o' direction='in'/></method>
</interface></node>"""
CLIENT_XML = """<node><interface name='org.gnome.SessionManager.ClientPrivate'>
<method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>
</interface></node>"""

clients = {}  # object path -> (sender, app)


def say(line):
    print(line, flush=True)


def on_client_call(conn, sender, path, iface, method, params, invocation):
    if method == "EndSessionResponse" and path in clients:
        say("response %s %s" % (clients[path][1], params.unpack()[0]))
    invocation.return_value(None)


def on_manager_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterClient":
        app = params.unpack()[0]
        client_path = "%s/Client%d" % (PATH, len(clients) + 1)
        node = Gio.DBusNodeInfo.new_for_xml(CLIENT_XML)
        conn.register_object(client_path, node.interfaces[0], on_client_call, None, None)
        clients[client_path] = (sender, app)
        invocation.return_value(GLib.Variant("(o)", (client_path,)))
        say("registered " + app)
    elif method == "UnregisterClient":
        invocation.return_value(None)
        path = params.unpack()[0]
        if path in clients:
            say("unregistered " + clients[path][1])


def on_stdin(channel, condition, conn):
    line = channel.readline()
    if not line:
        GLib.MainLoop().quit()
        sys.exit(0)
    command, _, app = line.strip().partition(" ")
    signal = {"query": "QueryEndSession", "end": "EndSession", "stop": "Stop"}.get(command)
    for path, (sender, name) in clients.items():
        if signal and name == app:
            args = None if signal == "Stop" else GLib.Variant("(u)", (0,))
            conn.emit_signal(sender, path, CLIENT_IFACE, signal, args)
    conn.flush_sync(None)
    return True


def main():
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML)
    conn.register_object(PATH, node.interfaces[0], on_manager_call, None, None)
    reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", GLib.Variant("(su)", (MANAGER, 4)), None,
                           Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        say("name taken")
        return 1
    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin, conn)
    say("ready")
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
