"""Copies from the tray in a Wayland session, with the real wl-copy and
wl-paste, against Weston:

    with-desktop.sh /usr/bin/python3 tray_wayland_copy.py CASE

  seat     Weston on the X server (its x11 backend gives it a seat): the copy
           reaches the clipboard and wl-paste reads it back.
  headless Weston's headless backend has no seat, so wl-copy fails: the
           notice says so and shows the text instead of "Copied".
  missing  no wl-copy on PATH: the same honest notice.

Skipped (77) where weston, wl-copy or wl-paste is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from korvane_testing import wait_until
from korvane_testing.desktop_standins import DesktopBus
from korvane_testing.standin import Standin
from korvane_testing.tray import TrayApp

ADDRESS = ["My Address:  8f3e2a91c4 "]
NETWORK_ID = ["c7d3a1f0e8b24a61\thome-lab  ", "Network ID:\t\t  c7d3a1f0e8b24a61"]
FAILED = "Korvane could not put this on the clipboard; copy it by hand:\n"


class Weston:
    def __init__(self, runtime, backend):
        self.socket = "korvane-wl-%d" % os.getpid()
        self.log = open(os.path.join(runtime, "weston.log"), "wb")
        args = ["weston", "--backend=%s-backend.so" % backend, "--socket=" + self.socket, "--idle-time=0"]
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        wait_until(lambda: os.path.exists(os.path.join(runtime, self.socket)) or self.proc.poll() is not None,
                   what="weston's socket")
        assert self.proc.poll() is None, "weston ended at start"

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def paste(env):
    r = subprocess.run(["wl-paste", "--no-newline"], env=env, capture_output=True, timeout=10)
    return r.stdout.decode(errors="replace") if r.returncode == 0 else None


def copy_notices(desktop, start):
    return [n["body"] for n in desktop.sent_notifications()[start:]
            if n["body"].startswith(FAILED) or n["body"] == "Copied network ID to clipboard."]


def main(argv):
    case = argv[0] if argv else ""
    if case not in ("seat", "headless", "missing"):
        print("usage: tray_wayland_copy.py {seat,headless,missing}")
        return 2
    for tool in ("weston", "wl-copy", "wl-paste"):
        if not shutil.which(tool):
            print("%s not installed: skipped" % tool)
            return 77
    runtime = tempfile.mkdtemp(prefix="korvane-wl-")
    os.chmod(runtime, 0o700)
    weston = Weston(runtime, "x11" if case == "seat" else "headless")
    wayland = {"XDG_RUNTIME_DIR": runtime, "WAYLAND_DISPLAY": weston.socket}
    extra = dict(wayland)
    if case == "missing":
        # Every program the tray may run, but no wl-copy.
        bin_dir = os.path.join(runtime, "bin")
        os.makedirs(bin_dir)
        for tool in ("xdg-open", "gio", "sh"):
            if shutil.which(tool):
                os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        extra["PATH"] = bin_dir
    desktop = DesktopBus()
    app = None
    try:
        with Standin(executable=os.environ["KORVANE_STANDIN"]) as s:
            app = TrayApp(desktop, s.home, extra_env=extra)
            wait_until(lambda: ADDRESS[0] in app.menu.lines(), what="the online menu")
            paste_env = dict(os.environ, **wayland)
            start = len(desktop.sent_notifications())
            app.menu.click(ADDRESS)
            app.menu.click(NETWORK_ID)
            if case == "seat":
                wait_until(lambda: copy_notices(desktop, start) == ["Copied network ID to clipboard."],
                           what="the copy notice")
                wait_until(lambda: paste(paste_env) == "c7d3a1f0e8b24a61", what="the network ID from wl-paste")
                assert not [b for b in copy_notices(desktop, start) if b.startswith(FAILED)]
            else:
                said = wait_until(lambda: (lambda n: n if len(n) == 2 else None)(copy_notices(desktop, start)),
                                  what="two failure notices")
                assert sorted(said) == [FAILED + "8f3e2a91c4", FAILED + "c7d3a1f0e8b24a61"], said
            time.sleep(0.5)
            assert app.proc.poll() is None, app.output()
    except BaseException:
        if app:
            sys.stderr.write("--- tray output:\n%s\n" % app.output())
        raise
    finally:
        if app:
            app.stop()
        weston.close()
        desktop.close()
        shutil.rmtree(runtime, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
