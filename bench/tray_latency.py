"""Click-to-check-mark latency of the tray.

    bash tests/support/with-desktop.sh /usr/bin/python3 bench/tray_latency.py [BUILD_DIR] [N]

Toggles "Allow DNS Configuration" of the demo world's home-lab N times (default
50) with a dbusmenu click and measures until the exported layout shows the new
check state. Prints the median and the 95th percentile in milliseconds.
"""

import os
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "tray"))
from tray_desktop import DesktopBus, Standin, TrayApp, wait_until  # noqa: E402

ENTRY = ["c7d3a1f0e8b24a61\thome-lab  ", "Allow DNS Configuration"]


def checked(menu):
    item = menu.find(ENTRY)
    return item is not None and item["state"] == 1


def main(argv):
    build = os.path.abspath(argv[0] if argv else os.path.join(REPO, "build"))
    rounds = int(argv[1]) if len(argv) > 1 else 50
    desktop = DesktopBus()
    with Standin(executable=os.path.join(build, "korvane-standin")) as s:
        app = TrayApp(desktop, s.home, exe=os.path.join(build, "korvane-ui"))
        try:
            wait_until(lambda: app.menu.find(ENTRY), what="the home-lab submenu")
            samples = []
            for _ in range(rounds):
                want = not checked(app.menu)
                start = time.perf_counter()
                app.menu.click(ENTRY)
                wait_until(lambda: checked(app.menu) == want, timeout=30, what="the new check state")
                samples.append((time.perf_counter() - start) * 1000.0)
            samples.sort()
            p95 = samples[min(len(samples) - 1, int(round(0.95 * len(samples))) - 1)]
            print("click-to-check-mark over %d toggles: median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms"
                  % (len(samples), statistics.median(samples), p95, samples[0], samples[-1]))
        finally:
            app.stop()
            desktop.close()


if __name__ == "__main__":
    main(sys.argv[1:])
