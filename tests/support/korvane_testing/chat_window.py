"""The secure chat window (korvane-ui secure_chat) driven through AT-SPI: a
small page object for the main window and its three contact windows, plus
the files and tools around them (contacts file, QR images).

    with Standin(scenario_json=...) as s:
        w = ChatWindow(exe, s.home)
        w.select_network("home-lab")
        ...
        w.close()

Every read goes to the application afresh (labels through their Text
interface), so waits see what the window shows now.
"""

import json
import os
import subprocess
import tempfile

import pyatspi

from . import desktop
from .desktop import Process, click, sensitive, text_of, wait_until

MAIN_TITLE = "Korvane"
CONTACT_WINDOWS = ("Add Contact", "My QR", "Scan QR")


def demo_scenario(standin_exe):
    """The stand-in's demo world as a dict, to be changed by a test."""
    out = subprocess.run([standin_exe, "--print-demo-scenario"], capture_output=True, check=True, text=True)
    return json.loads(out.stdout)


def app_home(home):
    """The per-user application directory under a home directory."""
    return os.path.join(home, "Library", "Application Support", "Korvane")


def contact_record(peer_id, name, ip, port, network_id="", added_at=1700000000000):
    return {"peer_id": peer_id, "name": name, "ip": ip, "port": port, "network_id": network_id,
            "added_at": added_at}


def qr_png(path, text):
    """A QR image of `text`, drawn by the qrencode tool."""
    subprocess.run(["qrencode", "-o", path, text], check=True)
    return path


def decode_png(path):
    """The text of the QR code in a PNG, read by zbarimg as the bytes stored
    (without -Sbinary it guesses a character set and garbles UTF-8)."""
    out = subprocess.run(["zbarimg", "--raw", "-q", "-Sbinary", path], capture_output=True, check=True)
    return out.stdout.decode()


def viewer_environment(root, config_home):
    """A desktop whose only application for PNG images records the path it is
    given. Returns (environment additions, the file the paths are written to).
    The system's data folders stay visible except its applications, so the
    MIME database, settings schemas and themes still work."""
    data_home = os.path.join(root, "share")
    apps = os.path.join(data_home, "applications")
    dirs = os.path.join(root, "data-dirs")
    os.makedirs(apps)
    os.makedirs(dirs)
    os.makedirs(config_home, exist_ok=True)
    for name in ("mime", "glib-2.0", "icons", "themes"):
        if os.path.exists(os.path.join("/usr/share", name)):
            os.symlink(os.path.join("/usr/share", name), os.path.join(dirs, name))
    opened = os.path.join(root, "opened-images")
    script = os.path.join(root, "viewer.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % opened)
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "korvane-test-viewer.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test viewer\nExec=%s %%f\nMimeType=image/png;\n" % script)
    with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nimage/png=korvane-test-viewer.desktop\n")
    return {"XDG_DATA_HOME": data_home, "XDG_DATA_DIRS": dirs}, opened


class _ChatProcess(Process):
    """desktop.Process with a home and environment made by the caller (the
    service directory is the stand-in's)."""

    def __init__(self, argv, home, env):  # noqa: super().__init__ would start a second process
        self.home = home
        self.env = env
        self.out = open(os.path.join(home, "stdout"), "w+b")
        self.err = open(os.path.join(home, "stderr"), "w+b")
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err, env=env, stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def errors(self):
        with open(self.err.name, "rb") as f:
            return f.read().decode(errors="replace")


class Alert:
    """An open message box: its title and text."""

    def __init__(self, window, title):
        self.window = window
        self.title = title
        self.box = window.p.find("alert", title)
        labels = pyatspi.findAllDescendants(self.box, lambda o: o.getRoleName() == "label")
        texts = [text_of(label) for label in labels]
        if title in texts:
            texts.remove(title)
        self.text = "\n".join(t for t in texts if t)

    def ok(self):
        self.press("OK")

    def press(self, button):
        click(self.window.p.find("push button", button, root=self.box))
        wait_until(lambda: not self.window.top_level("alert", self.title), "the %r box to close" % self.title)


class ChatWindow:
    def __init__(self, exe, service_home, contacts=None, viewer=False, extra_env=None, before_start=None):
        """contacts: records written to the contacts file before the start.
        viewer: PNG files open in a recording viewer (opened_images()).
        before_start: called with the home directory before the window starts."""
        self.root = tempfile.mkdtemp(prefix="korvane-chat-ui-")
        self.home = os.path.join(self.root, "home")
        config = os.path.join(self.home, ".config")
        os.makedirs(config)
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_CONFIG_HOME=config, KORVANE_SERVICE_HOME=service_home)
        self.opened_file = None
        if viewer:
            extra, self.opened_file = viewer_environment(self.root, config)
            env.update(extra)
        env.update(extra_env or {})
        if contacts is not None:
            self.write_contacts(contacts)
        if before_start is not None:
            before_start(self.home)
        self.p = _ChatProcess([exe, "secure_chat"], self.root, env)

    def close(self):
        """Stops the window; fails when a sanitizer reported a fault on its way."""
        errors = self.p.errors() if os.path.exists(self.p.err.name) else ""
        self.p.close()
        for mark in ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"):
            if mark in errors:
                raise AssertionError("korvane-ui secure_chat reported a fault:\n" + errors[-4000:])

    # ---- files ----

    def contacts_path(self):
        return os.path.join(app_home(self.home), "secure_contacts.json")

    def qr_path(self):
        return os.path.join(app_home(self.home), "my-secure-chat-qr.png")

    def write_contacts(self, records):
        os.makedirs(app_home(self.home), exist_ok=True)
        with open(self.contacts_path(), "w") as f:
            json.dump({"contacts": records}, f)

    def stored_contacts(self):
        try:
            with open(self.contacts_path()) as f:
                return json.load(f)["contacts"]
        except OSError:
            return []

    def opened_images(self):
        try:
            with open(self.opened_file) as f:
                return f.read().splitlines()
        except (OSError, TypeError):
            return []

    # ---- windows ----

    def top_level(self, role, title):
        """The shown top-level window of this role and title, or None."""
        app = self.p.application()
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if (w is not None and w.getRoleName() == role and desktop.title_is(w.name, title)
                    and w.getState().contains(pyatspi.STATE_SHOWING)):
                return w
        return None

    def showing(self, title):
        return self.top_level("frame", title) is not None

    def frame(self, title=MAIN_TITLE):
        return wait_until(lambda: self.top_level("frame", title), "the %r window shown" % title)

    def wait_hidden(self, title):
        wait_until(lambda: not self.showing(title), "the %r window hidden" % title)

    def find(self, role, name=None, window=MAIN_TITLE):
        return self.p.find(role, name, root=lambda: self.frame(window))

    def all(self, role, window=MAIN_TITLE):
        """Every descendant with this role, tables' rows left out: each row is
        asked of the window one by one, which at thousands of contacts takes
        seconds and leaves an accessible behind for every cell."""
        found = []

        def walk(o):
            for i in range(o.childCount):
                c = o.getChildAtIndex(i)
                if c is None:
                    continue
                r = c.getRoleName()
                if r == role:
                    found.append(c)
                if r not in ("table", "tree table", "tree"):
                    walk(c)
        walk(self.frame(window))
        return found

    def button(self, name, window=MAIN_TITLE):
        return self.find("push button", name, window)

    def press(self, name, window=MAIN_TITLE):
        click(self.button(name, window))

    def alert(self, title):
        return Alert(self, title)

    def expect_message(self, title, text=None, prefix=None):
        """Waits for the message box, checks its text, presses OK; returns the text."""
        box = self.alert(title)
        try:
            if text is not None and box.text != text:
                raise AssertionError("%r box says %r, expected %r" % (title, box.text, text))
            if prefix is not None and not box.text.startswith(prefix):
                raise AssertionError("%r box says %r, expected it to start with %r" % (title, box.text, prefix))
        finally:
            box.ok()
        return box.text

    # ---- main window parts ----

    def labels(self):
        return [text_of(label) for label in self.all("label")]

    def label_after(self, fixed):
        texts = self.labels()
        return texts[texts.index(fixed) + 1]

    def core_status(self):
        return self.label_after("Korvane")

    def banner(self):
        return self.label_after("User-managed contacts \u00b7 send to stored IP:WebHub port")

    def selected_label(self):
        return self.label_after("Search")

    def thread_header(self):
        texts = self.labels()
        return texts[texts.index("Search") + 2]

    def contact_key_line(self):
        """The selected contact's key fingerprint, or that it has none (under the thread header)."""
        texts = self.labels()
        return texts[texts.index("Search") + 3]

    def texts(self):
        """Search entry, thread view, compose box."""
        found = self.all("text")
        if len(found) != 3:
            raise AssertionError("expected 3 text fields, found %d" % len(found))
        return found

    def search_entry(self):
        return wait_until(lambda: next((t for t in self.all("text") if (t.name or "").strip() == "Search"), None),
                          "the Search box")

    def contact_table(self):
        """The contact list: the main window's table outside the selectors (their pop-up lists are tables too)."""
        def in_window(t):
            roles = []
            while t is not None and len(roles) < 12:
                roles.append(t.getRoleName())
                t = t.parent
            return "frame" in roles and "combo box" not in roles
        return wait_until(lambda: next((t for t in self.all("table") if in_window(t)), None), "the contact list")

    def contact_list(self):
        """The contact list's rows, each a contact's two lines (or the one placeholder)."""
        table = self.contact_table().queryTable()
        return [table.getAccessibleAt(row, 0).name for row in range(table.nRows)]

    def selected_row(self):
        """The contact list's selected row, or None."""
        table = self.contact_table().queryTable()
        rows = [row for row in range(table.nRows) if table.isRowSelected(row)]
        return rows[0] if rows else None

    def select_row(self, index):
        """Selects a row of the contact list, as a click on it does."""
        self.contact_table().queryTable().addRowSelection(index)
        wait_until(lambda: self.selected_row() == index, "contact row %d selected" % index)

    def thread(self):
        return text_of(self.texts()[1])

    def compose_box(self):
        return self.texts()[2]

    def network_combo(self):
        return self.find("combo box", "Network")

    def contact_combo(self):
        # The Network selector is named by its label; the other one is the contacts'.
        return next(c for c in self.all("combo box") if c.name != "Network")

    def search(self, text):
        self.search_entry().queryEditableText().setTextContents(text)

    def send(self, text):
        self.compose_box().queryEditableText().setTextContents(text)
        wait_until(lambda: text_of(self.compose_box()) == text, "the compose box to hold %r" % text)
        self.press("Send")

    def send_enabled(self):
        return sensitive(self.button("Send")) and sensitive(self.compose_box())

    def select_network(self, name):
        """Selects the first network whose label starts with `name`."""
        combo = self.network_combo()
        items = combo_items(combo)
        index = next(i for i, item in enumerate(items) if item.startswith(name + " ("))
        combo.querySelection().selectChild(index)
        wait_until(lambda: combo_selected(self.network_combo()) == items[index], "network %r selected" % name)

    def select_contact(self, index):
        combo = self.contact_combo()
        combo.querySelection().selectChild(index)
        wait_until(lambda: combo_selected(self.contact_combo()) == combo_items(self.contact_combo())[index],
                   "contact %d selected" % index)

    def contacts_shown(self):
        return combo_items(self.contact_combo())

    def barrier(self):
        """Returns once every button press made so far has been handled:
        presses are handled in order, and this one shows a window."""
        self.press("My QR")
        self.frame("My QR")
        self.press("Close", "My QR")
        self.wait_hidden("My QR")

    # ---- contact windows ----

    def open_window(self, button, title):
        self.press(button)
        return self.frame(title)

    def entry(self, name, window):
        return self.find("text", name, window)

    def set_entry(self, name, window, text):
        e = self.entry(name, window)
        e.queryEditableText().setTextContents(text)
        wait_until(lambda: text_of(self.entry(name, window)) == text, "%s field to hold %r" % (name, text))

    def entry_text(self, name, window):
        return text_of(self.entry(name, window))

    def choose_file(self, path):
        """Picks `path` in the open file chooser, through its location field."""
        wid = self.p.window_id("Open File")
        chooser = wait_until(lambda: self.top_level("file chooser", "Open File"), "the file chooser")

        def location():
            return pyatspi.findDescendant(chooser, lambda o: o is not None and o.getRoleName() == "text" and
                                          o.getState().contains(pyatspi.STATE_EDITABLE) and
                                          o.getState().contains(pyatspi.STATE_SHOWING))

        def accepted():
            if wid not in self.p.window_ids():
                return True
            desktop.focus(wid)
            field = location()
            if field is None:
                desktop.xdotool("key", "ctrl+l")
                field = wait_until(location, "the location field", 2.0)
            if text_of(field) != path:
                field.queryEditableText().setTextContents(path)
            # The chooser may still be loading the folder and ignore the key; press again.
            desktop.xdotool("key", "Return")
            return wait_until_or_none(lambda: wid not in self.p.window_ids(), 1.0)
        wait_until(accepted, "the file chooser to take %r" % path)


def shows(what, getter, expected):
    """Waits until getter() returns `expected`; the failure names what it returned last."""
    try:
        wait_until(lambda: getter() == expected, "")
    except AssertionError:
        try:
            last = getter()
        except Exception as e:  # noqa: BLE001 - only for the message
            last = "<%s>" % e
        raise AssertionError("timed out waiting for %s to show %r; it shows %r" % (what, expected, last)) from None


def wait_until_or_none(condition, timeout):
    try:
        return wait_until(condition, "", timeout)
    except AssertionError:
        return None


def combo_items(combo):
    popup = combo.getChildAtIndex(0)
    if popup.getRoleName() == "table":  # a selector whose items pop up as a list
        table = popup.queryTable()
        return [table.getAccessibleAt(row, 0).name for row in range(table.nRows)]
    return [popup.getChildAtIndex(i).name for i in range(popup.childCount)]


def combo_selected(combo):
    popup = combo.getChildAtIndex(0)
    if popup.getRoleName() == "table":
        # A selector popping up a list selects its active row there; one without
        # a label is also named by that row's text.
        table = popup.queryTable()
        rows = table.getSelectedRows()
        return table.getAccessibleAt(rows[0], 0).name if rows else (combo.name or None)
    sel = combo.querySelection()
    return sel.getSelectedChild(0).name if sel.nSelectedChildren else None
