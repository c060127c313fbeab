"""Click-to-check-mark latency of the tray, and its stalls beside slow parts.

    bash tests/support/with-desktop.sh /usr/bin/python3 bench/tray_latency.py [BUILD_DIR] [N]
    /usr/bin/python3 bench/tray_latency.py --stalls [BUILD_DIR]

The first form toggles "Allow DNS Configuration" of the demo world's home-lab N
times (default 50) with a dbusmenu click and measures until the exported layout
shows the new check state. Prints the median and the 95th percentile in ms.

--stalls runs each situation on its own private X server and bus: nothing slow
(the baseline, two copies with notices), a clipboard
manager that never answers (two copies), a notification server that never
answers (the sign-on notice at start, then two copies with notices), a service
answering every request 1.8 s late, and one that accepts and never answers
(a pick made meanwhile). For each it prints the time to the icon, the longest
dbusmenu round trip (the click's Event call and GetLayout every 20 ms over the
following 6 s) and the click-to-check-mark time of a setting picked afterwards.
"""

import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from korvane_testing import wait_until  # noqa: E402
from korvane_testing.dbusmenu import heartbeats  # noqa: E402
from korvane_testing.desktop_standins import DesktopBus, HungClipboardManager  # noqa: E402
from korvane_testing.service_proxy import ServiceProxy  # noqa: E402
from korvane_testing.standin import Standin  # noqa: E402
from korvane_testing.tray import TrayApp  # noqa: E402

HOME_LAB = "c7d3a1f0e8b24a61\thome-lab  "
ENTRY = [HOME_LAB, "Allow DNS Configuration"]
NETWORK_ID = [HOME_LAB, "Network ID:\t\t  c7d3a1f0e8b24a61"]
SITUATIONS = ("baseline", "clipboard", "notify", "slow_service", "hung_service")


def checked(menu):
    item = menu.find(ENTRY)
    return item is not None and item["state"] == 1


def timed_click(menu, labels):
    start = time.perf_counter()
    menu.click(labels)
    return time.perf_counter() - start


def pick_to_mark(menu, timeout=60):
    want = not checked(menu)
    start = time.perf_counter()
    menu.click(ENTRY)
    wait_until(lambda: checked(menu) == want, timeout=timeout, what="the new check state")
    return time.perf_counter() - start


def latency(build, rounds):
    desktop = DesktopBus()
    with Standin(executable=os.path.join(build, "korvane-standin")) as s:
        app = TrayApp(desktop, s.home, exe=os.path.join(build, "korvane-ui"))
        try:
            wait_until(lambda: app.menu.find(ENTRY), what="the home-lab submenu")
            samples = sorted(pick_to_mark(app.menu, 30) * 1000.0 for _ in range(rounds))
            p95 = samples[min(len(samples) - 1, int(round(0.95 * len(samples))) - 1)]
            print("click-to-check-mark over %d toggles: median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms"
                  % (len(samples), statistics.median(samples), p95, samples[0], samples[-1]))
        finally:
            app.stop()
            desktop.close()


def stall(build, situation):
    desktop = DesktopBus(hang_notifications=situation == "notify")
    manager = HungClipboardManager() if situation == "clipboard" else None
    with Standin(executable=os.path.join(build, "korvane-standin")) as s:
        proxy = ServiceProxy(s) if situation.endswith("_service") else None
        app = TrayApp(desktop, proxy.home if proxy else s.home, exe=os.path.join(build, "korvane-ui"),
                      wait_for_item=False)
        try:
            app.wait_for_item(timeout=120)
            icon = time.monotonic() - app.started
            wait_until(lambda: app.menu.find(ENTRY), timeout=60, what="the home-lab submenu")
            clicks = []
            if situation in ("baseline", "clipboard", "notify"):
                clicks = [timed_click(app.menu, NETWORK_ID) for _ in range(2)]
            elif situation == "slow_service":
                proxy.mode = "slow"
                clicks = [timed_click(app.menu, ENTRY)]
            else:
                proxy.mode = "hang"
                clicks = [timed_click(app.menu, ENTRY)]
            beats = heartbeats(app.menu, 6, interval=0.02)
            if proxy:
                proxy.mode = "slow" if situation == "slow_service" else "pass"
            mark = pick_to_mark(app.menu, timeout=90)
            beats.sort()
            p95 = beats[int(0.95 * (len(beats) - 1))]
            print("%-13s icon %5.0f ms | click %5.0f ms | GetLayout x%d median %4.1f, p95 %5.1f, max %5.0f ms | "
                  "pick-to-mark %5.0f ms" % (situation, icon * 1000, max(clicks) * 1000, len(beats),
                                            statistics.median(beats) * 1000, p95 * 1000, beats[-1] * 1000,
                                            mark * 1000))
        finally:
            app.stop()
            if proxy:
                proxy.close()
            if manager:
                manager.close()
            desktop.close()


def main(argv):
    if argv and argv[0] == "--stalls":
        build = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(REPO, "build"))
        for situation in SITUATIONS:
            subprocess.run(["bash", os.path.join(REPO, "tests", "support", "with-desktop.sh"), sys.executable,
                            os.path.abspath(__file__), "--stall", situation, build], check=False)
        return
    if argv and argv[0] == "--stall":
        stall(argv[2], argv[1])
        return
    build = os.path.abspath(argv[0] if argv else os.path.join(REPO, "build"))
    latency(build, int(argv[1]) if len(argv) > 1 else 50)


if __name__ == "__main__":
    main(sys.argv[1:])
