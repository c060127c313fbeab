"""A `korvane-ui secure_chat` window as one user's process, optionally inside a
network namespace, with the few finders the multi-user and responsiveness
tests need (AT-SPI roles and names of the window's accessible tree).

    w = ChatUser(exe, standin.home, namespace=ns.a)
    w.write_contacts([...])        # before start
    w.start()
    w.send("hello"); w.wait_thread_contains(": hello")
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

import pyatspi

from . import desktop
from .desktop import click, text_of, wait_until

NOT_DELIVERED = ("Message not delivered \u2014 check contact IP:port, webhub bind, and "
                 "install-secure-chat-deps.sh on both machines")


def _find_all(root, role, name=None):
    return pyatspi.findAllDescendants(
        root, lambda o: o is not None and o.getRoleName() == role and (name is None or (o.name or "").strip() == name))


def showing(acc):
    return acc.getState().contains(pyatspi.STATE_SHOWING)


class ChatUser:
    def __init__(self, exe, service_home, namespace=None, label="user"):
        self.exe = exe
        self.label = label
        self.namespace = namespace
        self.home = tempfile.mkdtemp(prefix="korvane-chat-%s-" % label)
        self.app_home = os.path.join(self.home, "Library", "Application Support", "Korvane")
        self.contacts_path = os.path.join(self.app_home, "secure_contacts.json")
        self.qr_path = os.path.join(self.app_home, "my-secure-chat-qr.png")
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        KORVANE_SERVICE_HOME=service_home)
        self.proc = None
        self._main = None

    # ---- process ----

    def write_contacts(self, contacts):
        """contacts: dicts with peer_id, name, ip, port, network_id, added_at."""
        os.makedirs(self.app_home, exist_ok=True)
        with open(self.contacts_path, "w") as f:
            json.dump({"contacts": contacts}, f, indent=2)

    def start(self):
        prefix = ["ip", "netns", "exec", self.namespace] if self.namespace else []
        self.out = open(os.path.join(self.home, "output"), "w+b")
        self.proc = subprocess.Popen(prefix + [self.exe, "secure_chat"], stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=self.env)
        self.pid = self.proc.pid  # `ip netns exec` execs the program: same process
        return self

    def output(self):
        with open(self.out.name, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def check_running(self):
        if self.proc.poll() is not None:
            raise AssertionError("%s's window ended with status %s; its output:\n%s"
                                 % (self.label, self.proc.returncode, self.output()))

    def window_id(self, title):
        """The X window of this process with this title."""
        def search():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid)],
                               capture_output=True, text=True)
            for wid in r.stdout.split():
                name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True)
                if desktop.title_is(name.stdout, title):
                    return int(wid)
            return None
        return wait_until(search, "%s's X window %r" % (self.label, title))

    # ---- main window ----

    def app(self):
        return desktop.accessible_app(self.pid)

    def main(self):
        if self._main is None:
            self._main = desktop.find_accessible(self.app, "frame", "Korvane", "%s's main window" % self.label)
        return self._main

    def texts(self):
        """The main window's text widgets in tree order: Search, thread view,
        compose box."""
        found = _find_all(self.main(), "text")
        if len(found) < 3:
            raise AssertionError("%s's main window has %d text widgets, not 3" % (self.label, len(found)))
        return found

    def thread_view(self):
        return self.texts()[1]

    def compose(self):
        return self.texts()[2]

    def thread_text(self):
        return text_of(self.thread_view())

    def label_starting(self, prefix, root=None):
        for label in _find_all(root or self.main(), "label"):
            if text_of(label).startswith(prefix):
                return label
        return None

    def wait_label_starting(self, prefix, timeout=desktop.TIMEOUT):
        return wait_until(lambda: self.label_starting(prefix), "%s's label starting %r" % (self.label, prefix),
                          timeout)

    def combos(self, root=None):
        return _find_all(root or self.main(), "combo box")

    def network_combo(self):
        return self.combos()[0]

    def contact_combo(self):
        return self.combos()[1]

    def button(self, name, root=None):
        return desktop.find_accessible(root or self.main(), "push button", name, "%s's %r button" % (self.label, name))

    def wait_thread_contains(self, text, timeout=desktop.TIMEOUT):
        def has():
            self.check_running()
            return text in self.thread_text()
        try:
            return wait_until(has, "", timeout)
        except AssertionError:
            raise AssertionError("%s's thread never showed %r within %.0f s; it shows:\n%s"
                                 % (self.label, text, timeout, self.thread_text())) from None

    def send(self, text):
        compose = self.compose()
        wait_until(lambda: desktop.sensitive(compose), "%s's compose box enabled" % self.label)
        compose.queryEditableText().setTextContents(text)
        wait_until(lambda: text_of(compose) == text, "%s's compose box holding the text" % self.label)
        click(self.button("Send"))
        wait_until(lambda: text_of(compose) == "", "%s's compose box emptied by Send" % self.label)

    # ---- combo boxes, contact windows and message boxes ----

    @staticmethod
    def selected_item(combo):
        """The text of a combo box's selected item (its name may be its label's)."""
        popup = combo.getChildAtIndex(0)
        if popup.getRoleName() == "table":  # a selector popping up a list selects its active row there
            table = popup.queryTable()
            rows = table.getSelectedRows()
            return table.getAccessibleAt(rows[0], 0).name if rows else combo.name
        try:
            return combo.querySelection().getSelectedChild(0).name
        except Exception:
            return combo.name

    @staticmethod
    def combo_items(combo):
        popup = combo.getChildAtIndex(0)
        if popup.getRoleName() == "table":  # a selector whose items pop up as a list
            table = popup.queryTable()
            return [table.getAccessibleAt(row, 0).name for row in range(table.nRows)]
        return [popup.getChildAtIndex(i).name for i in range(popup.childCount)]

    def select(self, combo, item):
        """Selects the item with this exact text, or the first one for which
        `item` is a callable returning true."""
        def index():
            items = self.combo_items(combo)
            for i, name in enumerate(items):
                if (item(name) if callable(item) else name == item):
                    return i + 1
            return None
        i = wait_until(index, "%s: a combo item %r" % (self.label, item)) - 1
        combo.querySelection().selectChild(i)
        wait_until(lambda: self.selected_item(combo) == self.combo_items(combo)[i],
                   "%s: combo showing item %d" % (self.label, i))

    def window(self, title):
        """A contact window (built hidden at start), once it shows."""
        def shown():
            for frame in _find_all(self.app(), "frame", title):
                if showing(frame):
                    return frame
            return None
        return wait_until(shown, "%s's %r window shown" % (self.label, title))

    def alert(self, title, timeout=desktop.TIMEOUT):
        """Waits for the message box with this title; returns its message (the
        labels after the one repeating the title) and presses OK."""
        box = wait_until(lambda: next(iter(_find_all(self.app(), "alert", title)), None),
                         "%s: message box %r" % (self.label, title), timeout)
        texts = [t for t in (text_of(lab) for lab in _find_all(box, "label")) if t]
        if texts and texts[0] == title:
            texts = texts[1:]
        text = "\n".join(texts)
        click(desktop.find_accessible(box, "push button", "OK"))
        wait_until(lambda: not _find_all(self.app(), "alert", title), "%s: message box %r closed" % (self.label, title))
        return text

    def set_text(self, root, name, value):
        entry = desktop.find_accessible(root, "text", name, "%s: text %r" % (self.label, name))
        entry.queryEditableText().setTextContents(value)
        wait_until(lambda: text_of(entry) == value, "%s: text %r holding %r" % (self.label, name, value))
        return entry


class Heartbeat:
    """Measures how long a window's user-interface thread takes to answer: an
    uncached AT-SPI getText on one of its labels every `period` seconds. Each
    answer's duration is recorded with the time it was asked."""

    def __init__(self, label, period=0.02):
        self.text = label.queryText()
        self.period = period
        self.samples = []  # (seconds since the heartbeat began, answer duration in seconds)
        self.began = time.monotonic()

    def beat_for(self, seconds, until=None, every=10):
        """Beats for `seconds`, or until until() is true (checked every
        `every` beats; its own calls are not counted). Returns whether `until`
        came true."""
        end = time.monotonic() + seconds
        n = 0
        next_at = time.monotonic()
        while time.monotonic() < end:
            t0 = time.monotonic()
            self.text.getText(0, -1)
            self.samples.append((t0 - self.began, time.monotonic() - t0))
            n += 1
            if until is not None and n % every == 0 and until():
                return True
            next_at += self.period
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_at = time.monotonic()
        return False

    def mark(self):
        return len(self.samples)

    @staticmethod
    def summary(samples):
        if not samples:
            return {"count": 0, "max_ms": 0.0, "p99_ms": 0.0, "median_ms": 0.0, "at_s": 0.0}
        durations = sorted(d for _, d in samples)
        worst = max(samples, key=lambda s: s[1])
        return {"count": len(samples), "max_ms": worst[1] * 1000, "at_s": worst[0],
                "p99_ms": durations[min(len(durations) - 1, int(len(durations) * 0.99))] * 1000,
                "median_ms": durations[len(durations) // 2] * 1000}
