"""Idle cost of the tray beside a minimal AppIndicator program.

    bash bench/tray_idle.sh [BUILD_DIR] [SECONDS]

With the stand-in service up and nothing changing, measures over SECONDS
(default 60) the CPU time (user + system) and the resident memory of
korvane-ui's tray, and of a minimal AppIndicator program with a three-entry
menu that this script compiles, both registered on the same private bus. A
first run of the minimal program warms the X server up (see gl_driver_loaded).
"""

import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from korvane_testing import wait_until  # noqa: E402
from korvane_testing.desktop_standins import DesktopBus  # noqa: E402
from korvane_testing.standin import Standin  # noqa: E402
from korvane_testing.tray import TrayApp  # noqa: E402

MINIMAL = r"""
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  AppIndicator* ind = app_indicator_new("minimal-indicator", "network-idle",
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  GtkWidget* menu = gtk_menu_new();
  const char* labels[] = {"One", "Two", "Quit"};
  for (int i = 0; i < 3; i++) {
    GtkWidget* item = gtk_menu_item_new_with_label(labels[i]);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  gtk_main();
  return 0;
}
"""


def build_minimal(workdir):
    src = os.path.join(workdir, "minimal_indicator.c")
    exe = os.path.join(workdir, "minimal_indicator")
    with open(src, "w") as f:
        f.write(MINIMAL)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "ayatana-appindicator3-0.1", "gtk+-3.0"],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-Wno-deprecated-declarations", src, "-o", exe] + flags, check=True)
    return exe


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def gl_driver_loaded(pid):
    # The first GTK program on an X server loads the GL driver (llvmpipe, about
    # 45 MiB resident) to pick visuals and caches the choice on the root window;
    # later ones skip it, as on a desktop session that has been running.
    with open("/proc/%d/maps" % pid) as f:
        return any("/dri/" in line for line in f)


def main(argv):
    build = os.path.abspath(argv[0] if argv else os.path.join(REPO, "build"))
    seconds = float(argv[1]) if len(argv) > 1 else 60.0
    work = tempfile.mkdtemp(prefix="korvane-idle-")
    minimal_exe = build_minimal(work)
    desktop = DesktopBus()
    warm_up = subprocess.Popen([minimal_exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, NO_AT_BRIDGE="1"))
    wait_until(lambda: desktop.items, what="the warm-up indicator")
    warm_up.kill()
    warm_up.wait()
    with Standin(executable=os.path.join(build, "korvane-standin")) as s:
        app = TrayApp(desktop, s.home, exe=os.path.join(build, "korvane-ui"))
        minimal = subprocess.Popen([minimal_exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, NO_AT_BRIDGE="1"))
        try:
            wait_until(lambda: "About " in app.menu.lines(), what="the online menu")
            wait_until(lambda: len(desktop.items) >= 3, what="the minimal indicator")
            pids = {"korvane-ui tray": app.proc.pid, "minimal AppIndicator": minimal.pid}
            start = {name: cpu_seconds(pid) for name, pid in pids.items()}
            time.sleep(seconds)
            for name, pid in pids.items():
                used = cpu_seconds(pid) - start[name]
                print("%-22s CPU %.2f s over %.0f s (%.2f%%), RSS %.1f MiB, GL driver loaded: %s"
                      % (name, used, seconds, 100.0 * used / seconds, rss_kib(pid) / 1024.0,
                         "yes" if gl_driver_loaded(pid) else "no"))
        finally:
            minimal.kill()
            minimal.wait()
            app.stop()
            desktop.close()


if __name__ == "__main__":
    main(sys.argv[1:])
