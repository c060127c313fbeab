"""A setting pick to its new check mark, as a panel sees it, at 5 and at 500 networks.

    bash bench/tray_pick.sh [BUILD_DIR] [ROUNDS]

For each size, korvane-ui runs as the tray against a stand-in service whose
world has that many joined networks. The script listens to the menu's
dbusmenu signals the way a panel does, toggles "Allow DNS Configuration" of the
first network ROUNDS times (default 20) and times each pick from the click to
the moment a panel knows the new check state: at once from an
ItemsPropertiesUpdated that carries it, or from the GetLayout a panel makes for
the parent a LayoutUpdated names. Then it times a whole-menu GetLayout (a panel
opening the menu). The sizes alternate, ROUNDS picks each, twice over; it
prints medians and the ratio of the large to the small menu. Beside them, the
stand-in's own time to answer the network list (part of every pick: the tray
polls it after sending the setting) shows how much of a pick is the service's,
and the tray's own CPU time per pick (all its threads, from /proc) gives a
figure that other load on the machine does not inflate.
"""

import os
import statistics
import urllib.request
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from gi.repository import GLib  # noqa: E402
from korvane_testing import wait_until  # noqa: E402
from korvane_testing.desktop_standins import DesktopBus  # noqa: E402
from korvane_testing.standin import Standin  # noqa: E402
from korvane_testing.tray import TrayApp  # noqa: E402

SIZES = (5, 500)
IFACE = "com.canonical.dbusmenu"
ENTRY = "Allow DNS Configuration"


def world(networks):
    nets = []
    for n in range(networks):
        nets.append({"id": "%016x" % (0x8056c2e21c000000 + n), "name": "network-%d" % n, "joined": True,
                     "dnsDomain": "n%d.lab" % n, "routes": [{"target": "10.%d.0.0/16" % (n % 250), "via": None}]})
    return {"node": {"address": "8f3e2a91c4", "version": "1.14.2"}, "peers": [], "networks": nets}


class Panel:
    """The menu seen through its signals, as a panel keeps it."""

    def __init__(self, bus, name, path):
        self.bus, self.name, self.path = bus, name, path
        self.events = []
        self.subs = [bus.signal_subscribe(name, IFACE, signal, path, None, 0, self._signal, None)
                     for signal in ("ItemsPropertiesUpdated", "LayoutUpdated")]

    def _signal(self, conn, sender, path, iface, signal, params, data):
        self.events.append((signal, params.unpack()))

    def call(self, method, args):
        return self.bus.call_sync(self.name, self.path, IFACE, method, args, None, 0, 120000, None).unpack()

    def layout(self, parent=0):
        return self.call("GetLayout", GLib.Variant("(iias)", (parent, -1, [])))[1]

    def timed_layout(self):
        """ms for a whole-menu GetLayout reply, reading it left out."""
        start = time.perf_counter()
        self.bus.call_sync(self.name, self.path, IFACE, "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                           None, 0, 120000, None)
        return (time.perf_counter() - start) * 1000.0

    def pump(self, deadline):
        ctx = GLib.MainContext.default()
        while not self.events and time.monotonic() < deadline:
            ctx.iteration(False) or time.sleep(0.0005)

    def close(self):
        for s in self.subs:
            self.bus.signal_unsubscribe(s)


def find(node, labels):
    ident, props, children = node
    if not labels:
        return node
    for child in children:
        if child[1].get("label", "") == labels[0]:
            return find(child, labels[1:])
    return None


def entry_path(root):
    """The first joined network's setting entry, by labels."""
    for child in root[2]:
        if child[1].get("children-display") == "submenu" and "\t" in child[1].get("label", ""):
            return [child[1]["label"], ENTRY]
    return None


class Entry:
    """The setting entry as the panel last read it: ids and check state."""

    def __init__(self, panel, labels):
        self.panel, self.labels = panel, labels
        self.read()

    def read(self):
        root = self.panel.layout()
        item = find(root, self.labels)
        self.id, self.parent, self.state = item[0], find(root, self.labels[:-1])[0], item[1].get("toggle-state", 0)


def pick(panel, entry):
    """One pick; ms from the click until the panel knows the new state. Like a
    panel, it keeps what it read and reads again only what a LayoutUpdated names."""
    want = 0 if entry.state == 1 else 1
    panel.events.clear()
    start = time.perf_counter()
    panel.call("Event", GLib.Variant("(isvu)", (entry.id, "clicked", GLib.Variant("i", 0), 0)))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        panel.pump(deadline)
        while panel.events:
            signal, args = panel.events.pop(0)
            if signal == "ItemsPropertiesUpdated":
                for ident, props in args[0]:
                    if ident == entry.id and props.get("toggle-state", -1) == want:
                        entry.state = want
                        return (time.perf_counter() - start) * 1000.0, "properties"
            else:
                node = panel.layout(args[1])  # 0: everything
                found = find(node, entry.labels[1:] if args[1] == entry.parent else entry.labels)
                if found is None:  # the entry moved elsewhere: read it all
                    entry.read()
                    found = find(panel.layout(), entry.labels)
                else:
                    entry.id = found[0]
                if found and found[1].get("toggle-state", 0) == want:
                    entry.state = want
                    return (time.perf_counter() - start) * 1000.0, "layout"
    raise RuntimeError("no new check mark within 30 s")


def service_ms(standin):
    """ms for the stand-in to answer the network list, as the tray's poll asks it."""
    req = urllib.request.Request("http://127.0.0.1:%d/network" % standin.port, headers={"X-OD7-Auth": standin.token})
    times = []
    for _ in range(5):
        start = time.perf_counter()
        urllib.request.urlopen(req, timeout=30).read()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def cpu_ms(pid):
    """CPU time used so far by the process, all threads, in ms."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def run(build, desktop, networks, rounds):
    with Standin(executable=os.path.join(build, "korvane-standin"), scenario_json=world(networks)) as s:
        first = len(desktop.items)
        app = TrayApp(desktop, s.home, exe=os.path.join(build, "korvane-ui"), wait_for_item=False)
        try:
            app.wait_for_item(first, timeout=120)
            panel = Panel(app.menu.bus, app.menu.name, app.menu.path)
            labels = wait_until(lambda: entry_path(panel.layout()), timeout=120, what="the first network")
            entry = Entry(panel, labels)
            samples, how = [], set()
            cpu_before = cpu_ms(app.proc.pid)
            for _ in range(rounds):
                ms, kind = pick(panel, entry)
                samples.append(ms)
                how.add(kind)
            time.sleep(0.3)  # a pick's late work (freeing the old menu) counts too
            cpu = (cpu_ms(app.proc.pid) - cpu_before) / rounds
            whole = statistics.median(panel.timed_layout() for _ in range(3))
            panel.close()
            return samples, whole, how, service_ms(s), cpu
        finally:
            app.stop()


def main(argv):
    build = os.path.abspath(argv[0] if argv else os.path.join(REPO, "build"))
    rounds = int(argv[1]) if len(argv) > 1 else 20
    desktop = DesktopBus()
    results = {n: ([], [], [], []) for n in SIZES}
    try:
        for _ in range(2):
            for n in SIZES:
                samples, whole, how, service, cpu = run(build, desktop, n, rounds)
                results[n][0].extend(samples)
                results[n][1].append(whole)
                results[n][2].append(service)
                results[n][3].append(cpu)
                print("%4d networks: pick to check mark median %.1f ms (min %.1f, max %.1f; seen by %s), "
                      "whole GetLayout %.0f ms, the service's network answer %.1f ms, the tray's CPU %.1f ms a pick"
                      % (n, statistics.median(samples), min(samples), max(samples), "/".join(sorted(how)), whole,
                         service, cpu), flush=True)
    finally:
        desktop.close()
    small, large = (statistics.median(results[n][0]) for n in SIZES)
    print("pick to check mark: %d networks %.1f ms, %d networks %.1f ms, ratio %.2f; whole GetLayout %.0f / %.0f ms; "
          "the service's network answer %.1f / %.1f ms; the tray's CPU a pick %.1f / %.1f ms"
          % (SIZES[0], small, SIZES[1], large, large / small, statistics.median(results[SIZES[0]][1]),
             statistics.median(results[SIZES[1]][1]), statistics.median(results[SIZES[0]][2]),
             statistics.median(results[SIZES[1]][2]), statistics.median(results[SIZES[0]][3]),
             statistics.median(results[SIZES[1]][3])))


if __name__ == "__main__":
    main(sys.argv[1:])
