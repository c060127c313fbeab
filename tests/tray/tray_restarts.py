"""The service restarted 100 times under a running tray: after every restart
the full menu comes back, and in the end the tray's resident memory and its
open file descriptors are back near where they stood once it had settled.

    with-desktop.sh /usr/bin/python3 tray_restarts.py [RESTARTS]

Needs KORVANE_UI and KORVANE_STANDIN (paths of the built executables).

The baseline is taken after the first BASELINE_AFTER restarts rather than after
a minute of running: by then every lazy start-up cost (GTK, D-Bus, the
menu exporter, the allocator's arenas) has been paid, without a minute's wait.
Stops alternate between SIGTERM and SIGKILL, so both a clean shutdown and a
crash of the service are seen; every tenth restart moves to new ports.
"""

import os
import sys
import time

from korvane_testing import wait_until
from korvane_testing.desktop_standins import DesktopBus
from korvane_testing.standin import Standin
from korvane_testing.tray import TrayApp

RESTARTS = 100
BASELINE_AFTER = 10
# Margins: a few pages of allocator slack, never a leak that grows per restart
# (100 restarts leaking even 40 KiB each would pass 4 MiB).
RSS_MARGIN_KIB = 4096
FD_MARGIN = 2
# Each look at the menu is a D-Bus round trip the tray answers: look calmly.
LOOK_EVERY = 0.2
ONLINE = "My Address:  8f3e2a91c4 "


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def open_fds(pid):
    return sorted(os.listdir("/proc/%d/fd" % pid), key=int)


def fd_targets(pid):
    out = []
    for fd in open_fds(pid):
        try:
            out.append("%s -> %s" % (fd, os.readlink("/proc/%d/fd/%s" % (pid, fd))))
        except OSError:
            pass
    return out


def sanitized(exe):
    """True for a build with AddressSanitizer: its quarantine holds freed memory
    back on purpose, so resident memory says nothing about leaks there."""
    with open(exe, "rb") as f:
        return b"__asan_init" in f.read()


def calmly(condition, what):
    return wait_until(condition, timeout=30, interval=LOOK_EVERY, what=what)


def offline_form(app):
    lines = app.menu.lines()
    return len(lines) == 2 and lines[1] == "Quit Korvane UI "


def settle(app):
    """Measurements once the menu is online and the tray has had a poll or two
    to close what the last service left open."""
    calmly(lambda: ONLINE in app.menu.lines(), "the online menu")
    time.sleep(2.5)
    return rss_kib(app.proc.pid), len(open_fds(app.proc.pid))


def run(app, s, restarts):
    port, hub = s.port, s.webhub_port
    wait_until(lambda: ONLINE in app.menu.lines(), what="the first online menu")
    service = s
    baseline = None
    for n in range(1, restarts + 1):
        if n % 2:
            service.proc.kill()
            service.proc.wait()
        else:
            service.stop()
        if service is not s:
            service.close()
        calmly(lambda: offline_form(app), "the offline form after stop %d" % n)
        # Every tenth time the service comes back on new ports, as after a
        # reboot: the tray finds them in the port file again.
        moved = n % 10 == 5
        service = Standin(executable=s.executable, home=s.home, port=0 if moved else port,
                          webhub_port=0 if moved else hub).start()
        port, hub = service.port, service.webhub_port
        calmly(lambda: ONLINE in app.menu.lines(), "the menu after restart %d" % n)
        assert app.proc.poll() is None, "the tray ended at restart %d" % n
        if n == BASELINE_AFTER:
            baseline = settle(app)
            baseline_fds = fd_targets(app.proc.pid)
            print("baseline after %d restarts: RSS %d KiB, %d fds" % (n, baseline[0], baseline[1]), flush=True)
    end = settle(app)
    if service is not s:
        service.close()
    print("after %d restarts: RSS %d KiB, %d fds" % (restarts, end[0], end[1]))
    if baseline is None:
        return
    assert end[1] <= baseline[1] + FD_MARGIN, "file descriptors grew from %d to %d; new:\n%s" % (
        baseline[1], end[1], "\n".join(sorted(set(fd_targets(app.proc.pid)) - set(baseline_fds))))
    if sanitized(app.exe):
        print("RSS not compared: AddressSanitizer build")
    else:
        assert end[0] <= baseline[0] + RSS_MARGIN_KIB, "RSS grew from %d KiB to %d KiB" % (baseline[0], end[0])


def main(argv):
    restarts = int(argv[0]) if argv else RESTARTS
    desktop = DesktopBus()
    with Standin(executable=os.environ["KORVANE_STANDIN"]) as s:
        app = TrayApp(desktop, s.home, wait_for_item=False)
        try:
            app.wait_for_item(timeout=15)
            run(app, s, restarts)
        except BaseException:
            sys.stderr.write("--- menu:\n%s\n--- tray output:\n%s\n" % (
                "\n".join(app.menu.lines()) if app.menu and app.proc.poll() is None else "(exited)",
                app.output()[-20000:]))
            raise
        finally:
            app.stop()
            desktop.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
