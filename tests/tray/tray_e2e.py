"""End-to-end checks of the tray: the real korvane-ui against the stand-in
service, its menu read and clicked over com.canonical.dbusmenu.

    with-desktop.sh /usr/bin/python3 tray_e2e.py CASE

Needs KORVANE_UI and KORVANE_STANDIN (paths of the built executables).
"""

import json
import os
import shlex
import signal
import subprocess
import sys
import time

from gi.repository import GLib

from korvane_testing import wait_until
from korvane_testing.dbusmenu import heartbeats
from korvane_testing.desktop_standins import DesktopBus, HungClipboardManager
from korvane_testing.service_proxy import ServiceProxy
from korvane_testing.standin import Standin
from korvane_testing.tray import TrayApp

HOME_LAB = "c7d3a1f0e8b24a61\thome-lab  "
CORP = "3f5a9c2e71d04b68\tcorp-sso  "
BUNDLE_ID = os.environ.get("KORVANE_BUNDLE_ID", "org.korvane.KorvaneUI")


def network(s, nid):
    for n in s.get("/network") or []:
        if n.get("id") == nid:
            return n
    return None


def has_line(app, line):
    return line in app.menu.lines()


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] != "Z" and int(fields[1]) == pid:
            out.append((int(entry), [a.decode(errors="replace") for a in argv]))
    return out


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def assert_icon(app, name, title):
    """The item's icon and its state in words; a theme path, where the app
    sets one (the build tree), holds that icon."""
    wait_until(lambda: app.item_property("IconName") == name, what="the icon %s" % name)
    assert app.item_property("Title") == title, app.item_property("Title")
    theme = app.item_property("IconThemePath")
    if theme:
        assert os.path.isfile(os.path.join(theme, "hicolor", "scalable", "status", name + ".svg")), theme


def case_menu(app, s, desktop):
    """The menu of the demo world (home-lab renamed home_lab), as exported."""
    wait_until(lambda: has_line(app, "My Address:  8f3e2a91c4 "), what="the online menu")
    lines = app.menu.lines()
    top = [l for l in lines if not l.startswith("  ")]
    assert top[:4] == ["My Address:  8f3e2a91c4 ", "Join New Network...", "---", "---"], top
    # dbusmenu labels mark mnemonics with "_": a literal underscore goes out doubled.
    home_lab = HOME_LAB.replace("home-lab", "home__lab")
    assert "> " + CORP + " [x]" in top and "> " + home_lab + " [x]" in top, top
    assert top[-5:] == ["Start UI at Login ", "---", "Secure Chat...", "About ", "Quit Korvane UI "], top
    assert "3f5a9c2e71d04b68\tOpen SSO Login URL... " in top, top
    home = lines[lines.index("> " + home_lab + " [x]") + 1:]
    assert home[0] == "  Network ID:\t\t  c7d3a1f0e8b24a61", home
    assert "  Status:\t\t\t  OK (grey)" in home, home
    assert "  DNS Domain:\t\t  home.lab (grey)" in home, home
    assert "  > Managed Routes " in home and "    127.0.0.0/8 via " in "\n".join(home) , home
    # The icon shows a network waiting for sign-in, by name from the app's theme.
    assert_icon(app, "korvane-ui-sso-symbolic", "Korvane: online, 2 networks, 1 waiting for sign-in")
    # Only items a user can pick are enabled; picking a greyed one does nothing.
    status = app.menu.find([home_lab, "Status:\t\t\t  OK"])
    assert status and not status["enabled"], status
    app.menu.click([home_lab, "Status:\t\t\t  OK"])
    assert app.proc.poll() is None


def case_settings(app, s, desktop):
    """A setting picked in the menu reaches the service; the mark follows it."""
    entry = [HOME_LAB, "Allow DNS Configuration"]
    wait_until(lambda: app.menu.find(entry), what="the home-lab submenu")
    assert network(s, "c7d3a1f0e8b24a61")["allowDNS"] is False
    assert app.menu.find(entry)["state"] != 1
    app.menu.click(entry)
    wait_until(lambda: network(s, "c7d3a1f0e8b24a61")["allowDNS"] is True, what="allowDNS on at the service")
    wait_until(lambda: app.menu.find(entry)["state"] == 1, what="the check mark")
    app.menu.click(entry)
    wait_until(lambda: network(s, "c7d3a1f0e8b24a61")["allowDNS"] is False, what="allowDNS off at the service")
    wait_until(lambda: app.menu.find(entry)["state"] != 1, what="the mark gone")


def case_saved(app, s, desktop):
    """Disconnect saves the network; Reconnect rejoins it; Forget drops it."""
    app.menu.click([HOME_LAB, "Disconnect "])
    wait_until(lambda: network(s, "c7d3a1f0e8b24a61") is None, what="the service to leave home-lab")
    wait_until(lambda: has_line(app, "> " + HOME_LAB), what="home-lab among the saved networks")
    lines = app.menu.lines()
    at = lines.index("> " + HOME_LAB)
    assert lines[at + 1:at + 3] == ["  Reconnect", "  Forget"], lines
    with open(app.saved_networks_path()) as f:
        saved = json.load(f)["c7d3a1f0e8b24a61"]
    assert saved["name"] == "home-lab" and json.loads(saved["settings"])["id"] == "c7d3a1f0e8b24a61", saved

    app.menu.click([HOME_LAB, "Reconnect"])
    wait_until(lambda: network(s, "c7d3a1f0e8b24a61") is not None, what="the service to rejoin home-lab")
    wait_until(lambda: has_line(app, "> " + HOME_LAB + " [x]") and not has_line(app, "> " + HOME_LAB),
               what="home-lab joined, not shown as saved")

    app.menu.click([HOME_LAB, "Disconnect "])
    wait_until(lambda: has_line(app, "> " + HOME_LAB), what="home-lab saved again")
    app.menu.click([HOME_LAB, "Forget"])
    wait_until(lambda: not any(l.startswith("> " + HOME_LAB) for l in app.menu.lines()), what="home-lab forgotten")
    with open(app.saved_networks_path()) as f:
        assert "c7d3a1f0e8b24a61" not in json.load(f)


def join_dialog_pid(app):
    def find():
        for pid, argv in children_of(app.proc.pid):
            if argv[1:] == ["join_prompt"]:
                return pid
        return None
    return wait_until(find, what="the join dialog process")


def case_join(app, s, desktop):
    """A network joined through the dialog reaches the service and the menu."""
    new_id = "0123456789abcdef"
    app.menu.click(["Join New Network..."])
    pid = join_dialog_pid(app)
    app.menu.click(["Join New Network..."])  # a second pick while it is open does nothing
    from korvane_testing import desktop  # the accessibility stack, only where a case reads a window
    acc = desktop.accessible_app(pid, timeout=30)
    entry = desktop.find_accessible(acc, "text")
    entry.queryEditableText().setTextContents(new_id.upper())
    join = desktop.find_accessible(acc, "push button", "Join")
    wait_until(lambda: desktop.sensitive(join), what="Join enabled")
    desktop.click(join)
    wait_until(lambda: network(s, new_id) is not None, what="the service to join the new network")
    wait_until(lambda: any(l.startswith("> " + new_id + "\t") for l in app.menu.lines()), what="the new network")
    assert not has_line(app, new_id + " (grey)")
    assert [p for p, argv in children_of(app.proc.pid) if argv[1:] == ["join_prompt"]] == []
    # The dialog is gone, so a new one may open.
    app.menu.click(["Join New Network..."])
    os.kill(join_dialog_pid(app), signal.SIGTERM)


def clipboard():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return r.stdout.decode(errors="replace") if r.returncode == 0 else None


def case_copy(app, s, desktop):
    """Copies land on the clipboard; the network ID copy shows its notice."""
    app.menu.click(["My Address:  8f3e2a91c4 "])
    wait_until(lambda: clipboard() == "8f3e2a91c4", what="the address on the clipboard")
    before = len(desktop.sent_notifications())
    app.menu.click([HOME_LAB, "Network ID:\t\t  c7d3a1f0e8b24a61"])
    wait_until(lambda: clipboard() == "c7d3a1f0e8b24a61", what="the network ID on the clipboard")
    notice = wait_until(lambda: [n for n in desktop.sent_notifications()[before:]
                                 if n["body"] == "Copied network ID to clipboard."],
                        what="the copy notice")[0]
    assert notice["app"] == BUNDLE_ID and notice["summary"] == "Korvane", notice


def case_login(app, s, desktop):
    """Start at login writes and removes our autostart entry; the mark follows."""
    autostart = os.path.join(app.home, ".config", "autostart")

    def entries():
        return [n for n in os.listdir(autostart) if "korvane" in n.lower()] if os.path.isdir(autostart) else []
    wait_until(lambda: has_line(app, "Start UI at Login "), what="the online menu")
    assert entries() == []
    app.menu.click(["Start UI at Login "])
    wait_until(lambda: has_line(app, "Start UI at Login  [x]"), what="the start-at-login mark")
    [name] = entries()
    with open(os.path.join(autostart, name)) as f:
        exec_line = [l for l in f.read().splitlines() if l.startswith("Exec=")]
    # The executable itself, whatever folders it sits in.
    assert len(exec_line) == 1, exec_line
    program = shlex.split(exec_line[0][len("Exec="):])[0]
    assert os.path.realpath(program) == os.path.realpath(app.exe), (exec_line, app.exe)
    app.menu.click(["Start UI at Login "])
    wait_until(lambda: has_line(app, "Start UI at Login "), what="the mark gone")
    assert entries() == []


def sso_notices(desktop):
    return [n for n in desktop.sent_notifications() if "requires SSO authentication" in n["body"]]


def case_sso(app, s, desktop):
    """The single sign-on notice is sent once while the network waits."""
    first = wait_until(lambda: sso_notices(desktop), what="the sign-on notice")[0]
    assert first["body"] == ("Korvane network 3f5a9c2e71d04b68 requires SSO authentication. "
                             "Select 'Open SSO Login URL' to proceed."), first
    assert first["app"] == BUNDLE_ID and first["summary"] == "Korvane", first
    assert first["icon"] == "korvane-ui", first
    assert "Open SSO Login URL..." in first["actions"], first
    # Several loop passes and rebuilds later there is still only one.
    for _ in range(2):
        case_settings(app, s, desktop)
    assert len(sso_notices(desktop)) == 1, desktop.sent_notifications()


def case_offline(app, s, desktop):
    """The service going away shows the offline form; its return, the full menu."""
    wait_until(lambda: has_line(app, "My Address:  8f3e2a91c4 "), what="the online menu")
    port, hub = s.port, s.webhub_port
    s.stop()

    def offline_form():
        lines = app.menu.lines()
        # The hint names what is missing (the wording is the client's); it is greyed.
        return (len(lines) == 2 and lines[0].startswith("Korvane ") and lines[0].endswith(" (grey)")
                and lines[1] == "Quit Korvane UI ")
    wait_until(offline_form, what="the offline form")
    # The icon says so too, in the menu's words.
    assert_icon(app, "korvane-ui-offline-symbolic", app.menu.lines()[0][:-len(" (grey)")])
    again = Standin(executable=s.executable, home=s.home, port=port, webhub_port=hub).start()
    try:
        wait_until(lambda: has_line(app, "My Address:  8f3e2a91c4 "), what="the online menu again")
        assert_icon(app, "korvane-ui-sso-symbolic", "Korvane: online, 2 networks, 1 waiting for sign-in")
    finally:
        again.close()


def case_windows(app, s, desktop):
    """About and the secure chat window open once; Quit kills them, leaves the join dialog and exits cleanly."""
    wait_until(lambda: has_line(app, "About "), what="the online menu")
    app.menu.click(["About "])
    app.menu.click(["About "])
    about = wait_until(lambda: [c for c in children_of(app.proc.pid) if c[1][1:2] == ["about"]],
                       what="the About window")
    assert len(about) == 1 and about[0][1][1:] == ["about", "1.14.2"], about
    app.menu.click(["Join New Network..."])
    join = join_dialog_pid(app)
    assert len([c for c in children_of(app.proc.pid) if c[1][1:2] == ["about"]]) == 1
    app.menu.click(["Secure Chat..."])
    app.menu.click(["Secure Chat..."])
    chat = wait_until(lambda: [c for c in children_of(app.proc.pid) if c[1][1:2] == ["secure_chat"]],
                      what="the secure chat window's process")
    assert len(chat) == 1, chat
    wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(chat[0][0]),
                                       "--name", "^Korvane$"], capture_output=True).returncode == 0,
               what="the secure chat window shown")
    app.menu.click(["Quit Korvane UI "])  # answered: the bus is flushed before exit
    assert app.proc.wait(15) == 0, app.output()
    wait_until(lambda: not alive(about[0][0]), what="the About window killed")
    wait_until(lambda: not alive(chat[0][0]), what="the secure chat window killed")
    assert alive(join), "the join dialog was closed"
    os.kill(join, signal.SIGTERM)


# The main loop never waits: a bound far above the goal, far below the stalls
# these faults caused (10 s, 25 s, 3.5 s, 5.7 s). Exact figures: bench/tray_latency.py.
BEAT_LIMIT = 1.5


def assert_heartbeats(app, seconds):
    beats = heartbeats(app.menu, seconds)
    assert beats and max(beats) < BEAT_LIMIT, "GetLayout round trips up to %.2f s" % max(beats)


def toggle_and_follow(app, s, timeout):
    """A setting pick whose check mark must follow the service."""
    entry = [HOME_LAB, "Allow DNS Configuration"]
    was = wait_until(lambda: app.menu.find(entry), what="the home-lab submenu")["state"] == 1
    start = time.monotonic()
    app.menu.click(entry)
    assert time.monotonic() - start < BEAT_LIMIT, "the click took %.2f s" % (time.monotonic() - start)
    wait_until(lambda: (app.menu.find(entry) or {}).get("state") == (0 if was else 1), timeout=timeout,
               what="the check mark to follow")


def case_stall_clipboard(app, s, desktop):
    """A clipboard manager that never answers does not stop the tray."""
    wait_until(lambda: has_line(app, "My Address:  8f3e2a91c4 "), what="the online menu")
    app.menu.click(["My Address:  8f3e2a91c4 "])
    app.menu.click([HOME_LAB, "Network ID:\t\t  c7d3a1f0e8b24a61"])
    assert_heartbeats(app, 2)
    toggle_and_follow(app, s, timeout=5)
    assert clipboard() == "c7d3a1f0e8b24a61"
    app.menu.click(["Quit Korvane UI "])
    assert app.proc.wait(10) == 0


def case_stall_notify(app, s, desktop):
    """A notification server that never answers delays neither the icon (the
    sign-on notice goes out at start) nor anything after a copy's notice."""
    assert app.menu is not None
    wait_until(lambda: desktop.unanswered_calls(), what="the notification server to be asked")
    app.menu.click([HOME_LAB, "Network ID:\t\t  c7d3a1f0e8b24a61"])
    app.menu.click([HOME_LAB, "Network ID:\t\t  c7d3a1f0e8b24a61"])
    assert_heartbeats(app, 2)
    toggle_and_follow(app, s, timeout=5)
    app.menu.click(["Quit Korvane UI "])
    assert app.proc.wait(10) == 0


def case_stall_service(app, s, desktop):
    """A service answering every request 1.8 s late."""
    proxy = WORLD["proxy"]
    wait_until(lambda: has_line(app, "My Address:  8f3e2a91c4 "), what="the online menu")
    proxy.mode = "slow"
    assert_heartbeats(app, 4)
    toggle_and_follow(app, s, timeout=20)
    assert_heartbeats(app, 2)


def case_stall_service_hung(app, s, desktop):
    """A service that accepts and never answers; a pick made meanwhile is
    carried out once it answers again."""
    proxy = WORLD["proxy"]
    entry = [HOME_LAB, "Allow DNS Configuration"]
    wait_until(lambda: app.menu.find(entry), what="the home-lab submenu")
    proxy.mode = "hang"
    start = time.monotonic()
    app.menu.click(entry)
    assert time.monotonic() - start < BEAT_LIMIT
    assert_heartbeats(app, 7)
    proxy.mode = "pass"
    wait_until(lambda: network(s, "c7d3a1f0e8b24a61")["allowDNS"] is True, timeout=30,
               what="the pick to reach the service")


def case_signals(app, s, desktop):
    """SIGTERM, SIGINT and SIGHUP take the quit path: windows closed, exit 0."""
    for number, sig in enumerate((signal.SIGTERM, signal.SIGINT, signal.SIGHUP)):
        if number:
            app = TrayApp(desktop, s.home)
        try:
            app.menu.click(["About "])
            about = wait_until(lambda: [c for c in children_of(app.proc.pid) if c[1][1:2] == ["about"]],
                               what="the About window")
            app.proc.send_signal(sig)
            assert app.proc.wait(15) == 0, (sig, app.output())
            wait_until(lambda: not alive(about[0][0]), what="the About window killed")
        finally:
            app.stop()


def case_sso_open(app, s, desktop):
    """Both sign-on entries and the notice's action open the login page."""
    url = network(s, "3f5a9c2e71d04b68")["authenticationURL"]
    notice = wait_until(lambda: sso_notices(desktop), what="the sign-on notice")[0]
    app.menu.click([CORP, "Open SSO Login URL..."])
    wait_until(lambda: app.opened_urls() == [url], what="the submenu entry to open the page")
    app.menu.click(["3f5a9c2e71d04b68\tOpen SSO Login URL... "])
    wait_until(lambda: app.opened_urls() == [url] * 2, what="the top-level entry to open the page")
    assert notice["actions"][1] == "Open SSO Login URL...", notice
    desktop.invoke_action(notice["id"], notice["actions"][0])
    wait_until(lambda: app.opened_urls() == [url] * 3, what="the notice's action to open the page")
    assert clipboard() in (None, ""), "nothing copied when the browser opens"


def case_url_fails(app, s, desktop):
    """No browser: the user is told, with the address, and it is on the clipboard."""
    url = network(s, "3f5a9c2e71d04b68")["authenticationURL"]
    before = len(desktop.sent_notifications())
    app.menu.click([CORP, "Open SSO Login URL..."])
    wait_until(lambda: [n for n in desktop.sent_notifications()[before:] if url in n["body"]],
               what="a notice naming the address")
    wait_until(lambda: clipboard() == url, what="the address on the clipboard")
    assert_heartbeats(app, 0.5)


def case_failed_request(app, s, desktop):
    """A change the service refuses is reported, the name escaped for markup."""
    proxy = WORLD["proxy"]
    label = "c7d3a1f0e8b24a61\t<i>lab & co</i>  "
    wait_until(lambda: app.menu.find([label, "Allow DNS Configuration"]), what="the renamed network")
    proxy.mode = "fail_changes"
    app.menu.click([label, "Allow DNS Configuration"])
    notice = wait_until(lambda: [n for n in desktop.sent_notifications() if "could not" in n["body"]],
                        timeout=40, what="the failure notice")[0]
    assert notice["body"] == ("Korvane could not change the settings of network c7d3a1f0e8b24a61 "
                              "(&lt;i&gt;lab &amp; co&lt;/i&gt;): the service refused the request (HTTP 500)."), notice
    assert network(s, "c7d3a1f0e8b24a61")["allowDNS"] is False


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}
WORLD = {}

# Per case: the desktop's parts and the way to the service.
SETUP = {
    "stall_clipboard": {"clipboard_manager": True},
    "stall_notify": {"desktop": {"hang_notifications": True}, "item_timeout": 10},
    "stall_service": {"proxy": True},
    "stall_service_hung": {"proxy": True},
    "sso_open": {"browser": "record"},
    "url_fails": {"browser": "none"},
    "failed_request": {"proxy": True, "desktop": {"capabilities": ("actions", "body", "body-markup")},
                       "rename": "<i>lab & co</i>"},
}


def main(argv):
    if len(argv) != 1 or argv[0] not in CASES:
        print("usage: tray_e2e.py {%s}" % ",".join(sorted(CASES)))
        return 2
    setup = SETUP.get(argv[0], {})
    desktop = DesktopBus(**setup.get("desktop", {}))
    scenario = None
    rename = "home_lab" if argv[0] == "menu" else setup.get("rename")
    if rename:
        exe = os.environ["KORVANE_STANDIN"]
        scenario = json.loads(subprocess.run([exe, "--print-demo-scenario"], capture_output=True).stdout)
        scenario["networks"][0]["name"] = rename
    manager = HungClipboardManager() if setup.get("clipboard_manager") else None
    with Standin(executable=os.environ["KORVANE_STANDIN"], scenario_json=scenario) as s:
        proxy = WORLD["proxy"] = ServiceProxy(s) if setup.get("proxy") else None
        extra = {"NO_AT_BRIDGE": None} if argv[0] == "join" else None  # the dialog is driven over AT-SPI
        app = TrayApp(desktop, proxy.home if proxy else s.home, extra_env=extra, browser=setup.get("browser"),
                      wait_for_item=False)
        try:
            app.wait_for_item(timeout=setup.get("item_timeout", 15))
            CASES[argv[0]](app, s, desktop)
        except BaseException:
            sys.stderr.write("--- menu:\n%s\n--- tray output:\n%s\n" % (
                "\n".join(app.menu.lines()) if app.menu and app.proc.poll() is None else "(exited)",
                app.output()))
            raise
        finally:
            app.stop()
            if proxy:
                proxy.close()
            if manager:
                manager.close()
            desktop.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
