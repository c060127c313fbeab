"""The tray's menu at scale, beside a small one, in one run.

    bash bench/tray_scale.sh [BUILD_DIR]

For each size (5 joined + 5 saved networks, then 500 joined + 5,000 saved)
starts tray_scale_probe on the private X server and bus, and measures: start
to the item's registration with the watcher, the first GetLayout (time and
entries), then each rebuild of a fixed sequence (the probe's own timing of
building the model and handing it over, the GetLayout after it), and the
resident memory at the end.
"""

import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from gi.repository import GLib  # noqa: E402
from korvane_testing import wait_until  # noqa: E402
from korvane_testing.dbusmenu import TrayMenu, tree  # noqa: E402
from korvane_testing.desktop_standins import DesktopBus  # noqa: E402

SIZES = [(5, 5), (500, 5000)]
STEPS = 6


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def count(items):
    return sum(1 + count(i["children"]) for i in items)


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def timed_layout(menu, pid):
    """GetLayout as a panel makes it: wall time to the reply, the tray's CPU
    time for it, and the number of entries (counted after the timing)."""
    cpu = cpu_ms(pid)
    start = time.perf_counter()
    reply = call(menu, "GetLayout", GLib.Variant("(iias)", (0, -1, [])))
    wall = (time.perf_counter() - start) * 1000.0
    used = cpu_ms(pid) - cpu
    root = tree(reply.unpack()[1])
    step = next(i["id"] for i in root["children"] if i["label"] == "Step")
    return "%.0f ms (tray CPU %.0f ms)" % (wall, used), count([root]) - 1, step


def call(menu, method, args):
    # A loaded machine can take longer than the usual 5 s for a large layout.
    return menu.bus.call_sync(menu.name, menu.path, "com.canonical.dbusmenu", method, args, None, 0, 120000, None)


def click(menu, ident):
    call(menu, "Event", GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)))


def run(desktop, probe, joined, saved):
    out = tempfile.NamedTemporaryFile(prefix="tray-scale-", delete=False)
    registered = len(desktop.items)
    start = time.perf_counter()
    proc = subprocess.Popen([probe, str(joined), str(saved)], stdout=out, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, NO_AT_BRIDGE="1"))

    def lines():
        with open(out.name) as f:
            return f.read().splitlines()
    try:
        sender, _ = wait_until(lambda: desktop.registered_item(registered) if len(desktop.items) > registered
                               else None, timeout=300, what="the probe's item")
        icon_ms = (time.perf_counter() - start) * 1000.0
        menu = TrayMenu(desktop.bus, sender, "/org/ayatana/NotificationItem/korvane_ui/Menu")
        layout_ms, entries, step = timed_layout(menu, proc.pid)
        init = wait_until(lambda: [l for l in lines() if l.startswith("init ")], what="init")[0].split()
        print("%d joined + %d saved: icon registered %.0f ms after start (tray up after %s ms, CPU %s ms), "
              "first GetLayout %s for %d entries" % (joined, saved, icon_ms, init[1], init[3], layout_ms, entries))
        for n in range(STEPS):
            click(menu, step)
            done = wait_until(lambda: [l for l in lines() if l.startswith("step ")][n:], timeout=300,
                              what="step %d" % n)[0].split()
            layout_ms, entries, step = timed_layout(menu, proc.pid)
            print("  rebuild %-22s model %6s ms + update %6s ms (CPU %6s ms); GetLayout then %s, %d entries"
                  % (done[1], done[3], done[5], done[7], layout_ms, entries))
        layout_ms, _, step = timed_layout(menu, proc.pid)
        print("  RSS %.1f MiB at the end (GetLayout %s)" % (rss_mib(proc.pid), layout_ms))
        proc.terminate()
        proc.wait(30)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.unlink(out.name)


def main(argv):
    build = os.path.abspath(argv[0] if argv else os.path.join(REPO, "build"))
    probe = os.path.join(build, "bench", "tray_scale_probe")
    desktop = DesktopBus()
    try:
        for joined, saved in SIZES:
            run(desktop, probe, joined, saved)
    finally:
        desktop.close()


if __name__ == "__main__":
    main(sys.argv[1:])
