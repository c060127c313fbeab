"""The tray at rest beside a minimal indicator program, in one run.

    bash bench/tray_rest.sh [BUILD_DIR] [RUNS] [--maps]

Starts korvane-ui as the tray (against the stand-in's demo world),
bench/minimal_indicator (an icon with a one-entry menu) and the same program
with libcurl started (bench/minimal_indicator_curl, when built) one after the other, RUNS
times each (default 5), in turn, on the same private X server and bus.
For each start it takes the time from just before the program is started to
the moment the watcher receives the item's registration (not when a poll sees
it), and, after SETTLE seconds at rest, the resident, proportional
and anonymous memory (/proc/PID/smaps_rollup) and the threads. It prints the
medians, the tray's ratios to the minimal program, and what libcurl alone
adds to the minimal program. --maps also lists the
tray's largest mappings by resident size, and the libraries it has loaded that
the minimal program has not.

A first start of the minimal program warms the X server up: the first GTK
program on a display loads the GL driver to choose visuals, later ones do not.
"""

import collections
import os
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from korvane_testing import wait_until  # noqa: E402
from korvane_testing.desktop_standins import DesktopBus  # noqa: E402
from korvane_testing.standin import Standin  # noqa: E402
from korvane_testing.tray import TrayApp  # noqa: E402

SETTLE = 3.0


def memory_kib(pid):
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0] in ("Rss:", "Pss:", "Anonymous:"):
                out[parts[0][:-1]] = int(parts[1])
    with open("/proc/%d/status" % pid) as f:
        out["Threads"] = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
    return out


def mappings(pid):
    """Resident KiB per mapped file (or [anon]/[heap]/[stack])."""
    sizes = collections.Counter()
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
                name = parts[5] if len(parts) > 5 else "[anon]"
            elif parts[0] == "Rss:":
                sizes[name] += int(parts[1])
    return sizes


def start_minimal(exe, desktop):
    first = len(desktop.items)
    env = dict(os.environ, NO_AT_BRIDGE="1")
    start = time.monotonic()  # just before the program starts, as for the tray
    proc = subprocess.Popen([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wait_until(lambda: desktop.registered_item(first), timeout=60, what="the minimal indicator")
    return proc, (desktop.registered_at(first) - start) * 1000.0


def start_tray(exe, desktop, home):
    first = len(desktop.items)
    app = TrayApp(desktop, home, exe=exe, wait_for_item=False)
    wait_until(lambda: desktop.registered_item(first), timeout=60, what="the tray's item")
    return app, (desktop.registered_at(first) - app.launched) * 1000.0


def main(argv):
    show_maps = "--maps" in argv
    argv = [a for a in argv if a != "--maps"]
    build = os.path.abspath(argv[0] if argv else os.path.join(REPO, "build"))
    runs = int(argv[1]) if len(argv) > 1 else 5
    minimal_exe = os.path.join(build, "bench", "minimal_indicator")
    exes = {"minimal": minimal_exe, "curl": os.path.join(build, "bench", "minimal_indicator_curl")}
    desktop = DesktopBus()
    # The libcurl comparison only where that program was built.
    kinds = ["tray", "minimal"] + (["curl"] if os.path.exists(exes["curl"]) else [])
    samples = {kind: collections.defaultdict(list) for kind in kinds}
    try:
        warm, _ = start_minimal(minimal_exe, desktop)
        warm.kill()
        warm.wait()
        with Standin(executable=os.path.join(build, "korvane-standin")) as s:
            for run in range(runs):
                for kind in kinds[run % len(kinds):] + kinds[:run % len(kinds)]:
                    if kind == "tray":
                        app, ms = start_tray(os.path.join(build, "korvane-ui"), desktop, s.home)
                        pid = app.proc.pid
                    else:
                        proc, ms = start_minimal(exes[kind], desktop)
                        pid = proc.pid
                    time.sleep(SETTLE)
                    mem = memory_kib(pid)
                    if show_maps and run == 0:
                        samples[kind]["maps"] = mappings(pid)
                    if kind == "tray":
                        app.stop()
                    else:
                        proc.kill()
                        proc.wait()
                    samples[kind]["start"].append(ms)
                    for key, value in mem.items():
                        samples[kind][key].append(value)
    finally:
        desktop.close()

    def med(kind, key):
        return statistics.median(samples[kind][key])

    for kind, label in (("tray", "korvane-ui tray"), ("minimal", "minimal indicator"),
                        ("curl", "minimal + libcurl")):
        if kind not in kinds:
            continue
        print("%-18s start to registered %5.1f ms, RSS %5.1f MiB, PSS %5.1f MiB, anonymous %5.1f MiB, "
              "threads %d  (medians of %d)" % (label, med(kind, "start"), med(kind, "Rss") / 1024.0,
                                               med(kind, "Pss") / 1024.0, med(kind, "Anonymous") / 1024.0,
                                               med(kind, "Threads"), runs))
    print("tray / minimal: start %.2fx, RSS %.2fx, PSS %.2fx, anonymous %.2fx"
          % tuple(med("tray", k) / med("minimal", k) for k in ("start", "Rss", "Pss", "Anonymous")))
    if "curl" in kinds:
        print("libcurl alone adds: start %+.1f ms, RSS %+.1f MiB, PSS %+.1f MiB, anonymous %+.1f MiB"
              % tuple((med("curl", k) - med("minimal", k)) / (1.0 if k == "start" else 1024.0)
                      for k in ("start", "Rss", "Pss", "Anonymous")))
    if show_maps:
        tray, minimal = samples["tray"]["maps"], samples["minimal"]["maps"]
        print("tray's largest mappings (resident KiB, tray / minimal):")
        for name, kib in tray.most_common(25):
            print("  %6d %6d  %s" % (kib, minimal.get(name, 0), name))
        extra = sorted((kib, name) for name, kib in tray.items() if name.startswith("/") and name not in minimal)
        print("loaded by the tray only: %d files, %d KiB resident" % (len(extra), sum(k for k, _ in extra)))
        for kib, name in reversed(extra):
            print("  %6d  %s" % (kib, name))


if __name__ == "__main__":
    main(sys.argv[1:])
