"""The tray and the chat window among other programs of the session: one of
each per session, and notices when the service or a network changes.

    with-desktop.sh /usr/bin/python3 tray_citizen.py CASE

Needs KORVANE_UI and KORVANE_STANDIN. The notices are read from the recording
notification server on the private session bus.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from korvane_testing import wait_until
from korvane_testing.desktop_standins import DesktopBus
from korvane_testing.standin import Standin
from korvane_testing.tray import TrayApp

GONE = "The Korvane service stopped answering"
BACK = "The Korvane service is answering again."
CORP_WORKING = "Korvane network 3f5a9c2e71d04b68 (corp-sso) is working now."
SSO_ENDING = "The single sign-on of Korvane network 3f5a9c2e71d04b68 (corp-sso) expires in "


def bodies(desktop, start=0):
    return [n["body"] for n in desktop.sent_notifications()[start:]]


def ours(desktop):
    """The change notices among everything sent."""
    return [b for b in bodies(desktop) if b.startswith((GONE, BACK, "Korvane network 3f5a9c2e71d04b68 (corp-sso) is",
                                                        "The single sign-on"))]


def app_env(app):
    env = dict(os.environ, HOME=app.home, XDG_CONFIG_HOME=os.path.join(app.home, ".config"), NO_AT_BRIDGE="1")
    env["KORVANE_SERVICE_HOME"] = app.service_home
    return env


def visible_windows(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, timeout=10)
    return r.stdout.split()


def active_window_pid():
    r = subprocess.run(["xdotool", "getactivewindow", "getwindowpid"], capture_output=True, timeout=10)
    return int(r.stdout) if r.returncode == 0 and r.stdout.strip().isdigit() else None


def settle(app, seconds):
    """Lets the tray run several polls (one every 2.5 s) and loop passes."""
    time.sleep(seconds)
    assert app.proc.poll() is None, app.output()


def thread_nice(pid, tid):
    with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
        return int(f.read().rsplit(")", 1)[1].split()[16])


def case_instances(app, s, desktop):
    """A second tray leaves the icon to the first and says so; a second chat
    window leaves the window to the first. With its icon up, the tray's main
    thread runs at background priority."""
    settle(app, 1)
    wait_until(lambda: thread_nice(app.proc.pid, app.proc.pid) == 10, what="the main thread at background priority")
    second = subprocess.run([app.exe], env=app_env(app), capture_output=True, timeout=30)
    assert second.returncode == 0, second
    wait_until(lambda: "Korvane UI is already running in the panel." in bodies(desktop), what="the running notice")
    settle(app, 3)
    assert len(desktop.items) == 1, desktop.items  # one icon registered, by the first tray
    assert app.proc.poll() is None

    env = app_env(app)
    # A window manager, where there is one, shows which window came to the front.
    wm = subprocess.Popen(["xfwm4", "--compositor=off"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) \
        if shutil.which("xfwm4") else None
    first = subprocess.Popen([app.exe, "secure_chat"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    other = None
    try:
        wait_until(lambda: visible_windows(first.pid), timeout=30, what="the first chat window")
        # Another application folder (another user's files) is another instance,
        # and its window is now in front.
        other_home = tempfile.mkdtemp(prefix="korvane-citizen-other-")
        other = subprocess.Popen([app.exe, "secure_chat"], env=dict(env, HOME=other_home),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: visible_windows(other.pid), timeout=30, what="the other folder's chat window")
        if wm:
            wait_until(lambda: active_window_pid() == other.pid, what="the other window in front")

        again = subprocess.run([app.exe, "secure_chat"], env=env, capture_output=True, timeout=30)
        assert again.returncode == 0, again
        if wm:
            wait_until(lambda: active_window_pid() == first.pid, what="the first window brought to the front")
        time.sleep(1)
        assert first.poll() is None and other.poll() is None
        assert len(visible_windows(first.pid)) == 1
        # The second start opened nothing of its own.
        owners = set()
        for wid in subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                                  capture_output=True).stdout.split():
            r = subprocess.run(["xdotool", "getwindowpid", wid], capture_output=True)
            if r.returncode == 0:
                owners.add(int(r.stdout))
        assert owners <= {first.pid, other.pid, wm.pid if wm else -1}, owners
    finally:
        for p in (first, other, wm):
            if p:
                p.kill()
                p.wait()


def restart(s):
    port, hub = s.port, s.webhub_port
    s.stop()
    return Standin(executable=s.executable, home=s.home, port=port, webhub_port=hub, scenario=s.scenario)


def sign_in(s, nid):
    url = [n for n in s.get("/network") if n["id"] == nid][0]["authenticationURL"]
    with urllib.request.urlopen(url, timeout=5) as r:
        assert r.status == 200


def case_notices(app, s, desktop):
    """Nothing at start; the service stopped and started: one notice each; a
    network signed in to: working again, and its sign-on, a minute and a half
    long, warned about once with the sign-in action."""
    wait_until(lambda: "My Address:  8f3e2a91c4 " in app.menu.lines(), what="the online menu")
    settle(app, 6)
    assert ours(desktop) == [], ours(desktop)

    again = restart(s)
    try:
        wait_until(lambda: [b for b in ours(desktop) if b.startswith(GONE)], what="the service-gone notice")
        settle(app, 6)  # several failed polls: still one notice
        again.start()
        wait_until(lambda: BACK in ours(desktop), what="the service-back notice")
        settle(app, 6)
        said = ours(desktop)
        assert len(said) == 2 and said[0].startswith(GONE) and said[1] == BACK, said

        before = len(desktop.sent_notifications())
        sign_in(again, "3f5a9c2e71d04b68")
        warning = wait_until(lambda: [n for n in desktop.sent_notifications()[before:]
                                      if n["body"].startswith(SSO_ENDING)], what="the sign-on warning")[0]
        assert warning["body"] == SSO_ENDING + "2 minutes. Select 'Open SSO Login URL...' to sign in again.", warning
        assert warning["actions"][1::2] == ["Open SSO Login URL..."], warning
        wait_until(lambda: CORP_WORKING in bodies(desktop, before), what="the network working notice")
        settle(app, 6)
        later = [b for b in bodies(desktop, before) if b.startswith((SSO_ENDING, CORP_WORKING))]
        assert sorted(later) == sorted([CORP_WORKING, warning["body"]]), later
        # The warning's action: the page is offered once the sign-on has ended.
        desktop.invoke_action(warning["id"], warning["actions"][0])
        wait_until(lambda: [b for b in bodies(desktop, before) if "offers its sign-in page" in b],
                   what="the answer to the action")
    finally:
        again.close()


def case_notices_off(app, s, desktop):
    """notices.json turns every kind off: the same changes, no change notice."""
    wait_until(lambda: "My Address:  8f3e2a91c4 " in app.menu.lines(), what="the online menu")
    again = restart(s)
    try:
        settle(app, 6)
        again.start()
        wait_until(lambda: "My Address:  8f3e2a91c4 " in app.menu.lines(), what="the online menu again")
        sign_in(again, "3f5a9c2e71d04b68")
        wait_until(lambda: "3f5a9c2e71d04b68\tOpen SSO Login URL... " not in app.menu.lines(), what="signed in")
        settle(app, 6)
        assert ours(desktop) == [], ours(desktop)
    finally:
        again.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main(argv):
    if len(argv) != 1 or argv[0] not in CASES:
        print("usage: tray_citizen.py {%s}" % ",".join(sorted(CASES)))
        return 2
    case = argv[0]
    desktop = DesktopBus()
    exe = os.environ["KORVANE_STANDIN"]
    scenario = json.loads(subprocess.run([exe, "--print-demo-scenario"], capture_output=True).stdout)
    for n in scenario["networks"]:
        if n["id"] == "3f5a9c2e71d04b68":
            n["ssoExpirySeconds"] = 90
    home = tempfile.mkdtemp(prefix="korvane-citizen-")
    extra = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config")}
    if case == "notices_off":
        folder = os.path.join(home, "Library", "Application Support", "Korvane")
        os.makedirs(folder)
        with open(os.path.join(folder, "notices.json"), "w") as f:
            json.dump({"networkStatus": False, "service": False, "ssoExpiry": False}, f)
    with Standin(executable=exe, scenario_json=scenario) as s:
        app = TrayApp(desktop, s.home, extra_env=extra, wait_for_item=False)
        app.home, app.service_home = home, s.home
        try:
            app.wait_for_item()
            CASES[case](app, s, desktop)
        except BaseException:
            sys.stderr.write("--- notices:\n%s\n--- tray output:\n%s\n" % (
                json.dumps(bodies(desktop), indent=1), app.output()))
            raise
        finally:
            app.stop()
            desktop.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
