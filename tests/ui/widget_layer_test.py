"""The widget layer's test program, operated from outside under Xvfb."""
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

import pyatspi

from korvane_testing import desktop, waiting
from korvane_testing.desktop import Process, click, sensitive, text_of, wait_until

PROBE = None


class Probe:
    def __init__(self):
        self.p = Process([PROBE])
        self.p.wait_line("ready")
        self.frame = self.p.find("frame", "Widget Probe")
        self.wid = self.p.window_id("Widget Probe")

    def showing(self, title):
        return any(subprocess.run(["xdotool", "getwindowname", str(w)], capture_output=True,
                                          text=True).stdout.strip() == title for w in self.p.window_ids())


class WidgetLayerTest(unittest.TestCase):
    def setUp(self):
        self.w = Probe()
        self.p = self.w.p

    def tearDown(self):
        self.p.close()

    def test_self_checks_pass(self):
        self.p.wait_line("check ok timer repeated while its handler returned non-zero")
        self.p.wait_line("check ok uiQueueMain ran 100 calls on the main thread")
        self.p.wait_line("check ok read-only multi-line text shows no cursor, an editable one does")
        self.p.wait_line("check ok a 2,000-character label and selector item leave the windows narrow")
        self.assertNotIn("FAILED", self.p.output())

    def test_controls_carry_roles_and_names(self):
        p = self.p
        combo = p.find("combo box", "Peer")
        notes = p.find("text", "Notes")
        entry = p.find("text", "Name")
        self.assertEqual(text_of(notes), "first line\nsecond line")
        self.assertFalse(notes.getState().contains(pyatspi.STATE_EDITABLE))
        self.assertTrue(entry.getState().contains(pyatspi.STATE_EDITABLE))
        self.assertEqual(text_of(entry), "start")
        label = [r.getTarget(0) for r in combo.getRelationSet()
                 if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        self.assertEqual([t.name for t in label], ["Peer"])
        for name in ("Info", "Error", "Toggle"):
            p.find("push button", name)
        p.find("menu item", "Do Thing")
        self.assertFalse(sensitive(p.find("menu item", "Never")))
        for name in ("Cut", "Copy", "Paste", "Select All"):
            p.find("menu item", name)

    def test_user_changes_fire_handlers(self):
        p = self.p
        combo = p.find("combo box", "Peer")
        combo.querySelection().selectChild(0)
        p.wait_line("selected 0")
        p.find("text", "Name").queryEditableText().setTextContents("hello")
        p.wait_line("changed hello")
        click(p.find("menu item", "Do Thing"))
        p.wait_line("menu Do Thing in Widget Probe")

    def test_message_boxes_are_modal_over_their_window(self):
        p = self.p
        for button, title, text in (("Info", "Info Title", "Info text"), ("Error", "Error Title", "Error text")):
            with self.subTest(box=button):
                before = p.output().count("msgbox returned")
                click(p.find("push button", button))
                box = p.find("alert", title)
                self.assertTrue(box.getState().contains(pyatspi.STATE_MODAL))
                p.find("label", text, root=box)
                owner = subprocess.run(["xprop", "-id", str(p.window_id(title)), "WM_TRANSIENT_FOR"],
                                       capture_output=True, text=True).stdout
                self.assertIn(hex(self.w.wid), owner)
                self.assertEqual(p.output().count("msgbox returned"), before)  # still waiting
                click(p.find("push button", "OK", root=box))
                wait_until(lambda: p.output().count("msgbox returned") == before + 1, "the box to return")

    def test_enable_disable_show_hide(self):
        p = self.p
        entry = p.find("text", "Name")
        notes = p.find("text", "Notes")
        toggle = p.find("push button", "Toggle")
        click(toggle)
        wait_until(lambda: not sensitive(entry), "the entry disabled")
        wait_until(lambda: not sensitive(notes), "the multi-line text disabled")
        wait_until(lambda: self.w.showing("Second"), "the second window shown")
        click(toggle)
        wait_until(lambda: sensitive(entry), "the entry enabled")
        wait_until(lambda: sensitive(notes), "the multi-line text enabled")
        wait_until(lambda: not self.w.showing("Second"), "the second window hidden")

    def open_file_chooser(self):
        p = self.p
        before = p.output().count("chosen")
        click(p.find("push button", "Choose File"))
        chooser = p.find("file chooser", "Open File")
        self.assertTrue(chooser.getState().contains(pyatspi.STATE_MODAL))
        owner = subprocess.run(["xprop", "-id", str(p.window_id("Open File")), "WM_TRANSIENT_FOR"],
                               capture_output=True, text=True).stdout
        self.assertIn(hex(self.w.wid), owner)
        self.assertEqual(p.output().count("chosen"), before)  # the call waits for the answer
        return chooser

    def test_open_file_returns_the_path_typed_into_the_chooser(self):
        p = self.p
        folder = tempfile.mkdtemp(prefix="korvane-chooser-")
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "contact card \u00e9.png")  # a space and a non-ASCII letter
        with open(path, "wb") as f:
            f.write(b"not really a picture")
        chooser = self.open_file_chooser()
        desktop.focus(p.window_id("Open File"))
        desktop.xdotool("key", "ctrl+l")
        location = wait_until(lambda: pyatspi.findDescendant(
            chooser, lambda o: o is not None and o.getRoleName() == "text"
            and o.getState().contains(pyatspi.STATE_SHOWING)), "the chooser's location entry")
        location.queryEditableText().setTextContents(path)
        open_button = p.find("push button", "Open", root=chooser)

        def chosen():
            if "chosen " + path in p.output().splitlines():
                return True
            # The chooser ignores Open while it still reads the typed folder.
            click(open_button)
            return False
        waiting.wait_until(chosen, "the chosen path", desktop.TIMEOUT, interval=0.5, tolerate=(Exception,))
        self.assertEqual(p.output().count("chosen"), 1)

    def test_open_file_cancelled_or_closed_chooses_nothing(self):
        p = self.p
        dismissals = (("Cancel", lambda chooser: click(p.find("push button", "Cancel", root=chooser))),
                      ("close", lambda chooser: desktop.request_close(p.window_id("Open File"))))
        for n, (how, dismiss) in enumerate(dismissals, start=1):
            with self.subTest(dismissed_by=how):
                dismiss(self.open_file_chooser())
                wait_until(lambda: p.output().count("chosen nothing") == n, "the chooser to return nothing")
                wait_until(lambda: not self.w.showing("Open File"), "the chooser gone")
        self.assertNotIn("chosen /", p.output())

    def test_edit_items_copy_from_read_only_text_but_do_not_cut(self):
        p = self.p
        notes = p.find("text", "Notes")
        desktop.focus(self.w.wid)
        notes.queryComponent().grabFocus()
        wait_until(lambda: notes.getState().contains(pyatspi.STATE_FOCUSED), "focus in the notes")
        click(p.find("menu item", "Select All"))
        click(p.find("menu item", "Cut"))
        click(p.find("menu item", "Copy"))
        wait_until(lambda: subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True)
                   .stdout == b"first line\nsecond line", "the notes on the clipboard")
        self.assertEqual(text_of(notes), "first line\nsecond line")

    def focus_on(self, acc, title="Widget Probe"):
        desktop.focus(self.p.window_id(title))
        acc.queryComponent().grabFocus()
        wait_until(lambda: acc.getState().contains(pyatspi.STATE_FOCUSED), "focus in %s" % acc.name)

    def test_tab_and_shift_tab_leave_a_multiline_entry(self):
        p = self.p
        compose = p.find("text", "Compose")
        name = p.find("text", "Name")
        for key, destination in (("Tab", name), ("shift+Tab", p.find("text", "Notes"))):
            with self.subTest(key=key):
                self.focus_on(compose)
                desktop.xdotool("type", "ab")
                wait_until(lambda: text_of(compose) == "ab", "the typed text")
                desktop.xdotool("key", key)
                wait_until(lambda: destination.getState().contains(pyatspi.STATE_FOCUSED),
                           "focus moved on by %s" % key)
                self.assertEqual(text_of(compose), "ab")
                compose.queryEditableText().setTextContents("")

    def test_enter_submits_and_shift_enter_starts_a_line(self):
        p = self.p
        compose = p.find("text", "Compose")
        self.focus_on(compose)
        desktop.xdotool("type", "hello")
        wait_until(lambda: text_of(compose) == "hello", "the typed text")
        desktop.xdotool("key", "shift+Return")
        wait_until(lambda: text_of(compose) == "hello\n", "a new line")
        desktop.xdotool("type", "there")
        desktop.xdotool("key", "Return")
        wait_until(lambda: "submitted hello\nthere\n" in p.output(), "the submitted text")
        self.assertEqual(text_of(compose), "hello\nthere")
        # Enter in a multi-line entry without the hook is an ordinary new line.
        notes = p.find("text", "Notes")
        self.assertEqual(p.output().count("submitted"), 1)
        self.assertEqual(text_of(notes), "first line\nsecond line")

    def test_appended_text_follows_a_reader_at_the_bottom_only(self):
        p = self.p
        log = p.find("text", "Log", root=p.find("frame", "Log"))
        appended = [0]

        def append():
            appended[0] += 40
            click(p.find("push button", "Append"))
            p.wait_line("appended %d" % appended[0])

        def at_bottom():
            # The bar's maximum is the text's height; the view shows one page of it.
            page = log.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).height
            return value.maximumValue > page and value.currentValue + page >= value.maximumValue - 4

        append()
        # The scroll bar shows up once the text is longer than the view.
        bar = wait_until(lambda: pyatspi.findDescendant(
            log.parent, lambda o: o is not None and o.getRoleName() == "scroll bar"
            and o.getState().contains(pyatspi.STATE_VERTICAL)), "the log's scroll bar")
        value = bar.queryValue()
        wait_until(at_bottom, "the view following the new lines")
        # A reader who scrolled up keeps their place while lines come in.
        value.currentValue = 0
        top_max = value.maximumValue
        append()
        wait_until(lambda: value.maximumValue > top_max, "the new lines laid out")
        self.assertEqual(value.currentValue, 0)
        # Back at the bottom, the view follows again.
        value.currentValue = value.maximumValue  # held back to the last page
        wait_until(at_bottom, "the view back at the bottom")
        bottom_max = value.maximumValue
        append()
        wait_until(lambda: value.maximumValue > bottom_max and at_bottom(), "the view following again")

    def test_escape_acts_like_the_close_button_where_asked(self):
        p = self.p
        log = p.find("text", "Log", root=p.find("frame", "Log"))
        self.focus_on(log, "Log")
        desktop.xdotool("key", "Escape")
        p.wait_line("log closing")
        wait_until(lambda: not self.w.showing("Log"), "the log hidden")
        # Escape in a window that did not ask for it changes nothing.
        self.focus_on(p.find("text", "Name"))
        desktop.xdotool("key", "Escape")
        p.find("push button", "Info")
        self.assertTrue(self.w.showing("Widget Probe"))
        self.assertNotIn("closing\n", p.output().replace("log closing\n", ""))

    def test_a_long_word_wraps_in_a_message_box(self):
        p = self.p
        click(p.find("push button", "Long"))
        box = p.find("alert", "Long")
        width = int(re.search(r"Width: (\d+)", subprocess.run(
            ["xwininfo", "-id", str(p.window_id("Long"))], capture_output=True, text=True).stdout).group(1))
        self.assertLess(width, 1280)
        click(p.find("push button", "OK", root=box))
        p.wait_line("msgbox returned")

    def test_closing_only_windows_with_a_handler(self):
        p = self.p
        click(p.find("push button", "Toggle"))
        second = p.window_id("Second")
        desktop.request_close(second)
        desktop.request_close(self.w.wid)
        p.wait_line("closing")
        rc, out, _ = p.finish()
        self.assertEqual(rc, 0)
        self.assertIn("main returned", out.decode())


class QuitRequestTest(unittest.TestCase):
    def test_signals_and_session_end_reach_the_handler(self):
        sm = subprocess.Popen(["/usr/bin/python3", "-m", "korvane_testing.session_manager"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l.strip()) for l in sm.stdout], daemon=True).start()

        def expect(line):
            got = lines.get(timeout=desktop.TIMEOUT)
            while got != "ready" and "widget_probe" not in got:  # other programs' clients
                got = lines.get(timeout=desktop.TIMEOUT)
            self.assertEqual(got, line)

        def tell(command):
            sm.stdin.write(command + "\n")
            sm.stdin.flush()

        try:
            expect("ready")
            w = Probe()
            p = w.p
            try:
                expect("registered widget_probe")
                tell("query widget_probe")
                expect("response widget_probe True")
                self.assertTrue(p.running())
                tell("end widget_probe")
                expect("response widget_probe True")
                p.wait_line("should-quit 1")  # refused: the probe goes on
                self.assertTrue(p.running())
                p.signal(signal.SIGINT)
                p.wait_line("should-quit 2")  # accepted: the main loop ends
                rc, out, _ = p.finish()
                self.assertEqual(rc, 0)
                self.assertIn("main returned, failures 0", out.decode())
                expect("unregistered widget_probe")
            finally:
                p.close()
        finally:
            sm.stdin.close()
            sm.wait(timeout=desktop.TIMEOUT)

    def test_sigterm_without_session_manager(self):
        w = Probe()
        try:
            w.p.signal(signal.SIGTERM)
            w.p.wait_line("should-quit 1")
            self.assertTrue(w.p.running())
            w.p.signal(signal.SIGHUP)
            w.p.wait_line("should-quit 2")
            self.assertEqual(w.p.finish()[0], 0)
        finally:
            w.p.close()


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
