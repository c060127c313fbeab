"""The join dialog driven as a real process under Xvfb through AT-SPI and X."""
import signal
import sys
import unittest

import pyatspi

from korvane_testing import desktop
from korvane_testing.desktop import Clipboard, Process, click, sensitive, text_of, wait_until, xdotool

EXE = None
TITLE = "Join Korvane Network"
PROMPT = "Enter 16-digit Network ID to Join:"


class Dialog:
    def __init__(self, env=None, stdout_pipe=False):
        self.p = Process([EXE, "join_prompt"], env, stdout_pipe)
        self.frame = self.p.find("frame", TITLE)
        self.entry = self.p.find("text", PROMPT)
        self.join = self.p.find("push button", "Join")
        self.cancel = self.p.find("push button", "Cancel")
        self.wid = self.p.window_id(TITLE)

    def focus_entry(self):
        desktop.focus(self.wid)
        self.entry.queryComponent().grabFocus()
        wait_until(lambda: self.entry.getState().contains(pyatspi.STATE_FOCUSED), "focus in the entry")

    def shows(self, text):
        wait_until(lambda: text_of(self.entry) == text, "entry text %r (has %r)" % (text, text_of(self.entry)))

    def join_enabled(self, on):
        wait_until(lambda: sensitive(self.join) == on, "Join %s" % ("enabled" if on else "disabled"))


class JoinDialogTest(unittest.TestCase):
    def setUp(self):
        self.d = Dialog()

    def tearDown(self):
        self.d.p.close()

    def test_accessible_layout(self):
        d = self.d
        labels = [r for r in d.entry.getRelationSet() if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        self.assertEqual(len(labels), 1)
        self.assertEqual(labels[0].getTarget(0).name, PROMPT)
        self.assertTrue(d.entry.getState().contains(pyatspi.STATE_EDITABLE))
        self.assertFalse(sensitive(d.join))
        self.assertTrue(sensitive(d.cancel))
        for item in ("Cut", "Copy", "Paste", "Select All"):
            d.p.find("menu item", item)

    def test_typing_upper_case_then_join_writes_the_line(self):
        d = self.d
        d.focus_entry()
        xdotool("type", "--delay", "15", "ABCDEF0123456789")
        d.shows("abcdef0123456789")
        d.join_enabled(True)
        xdotool("key", "BackSpace")
        d.shows("abcdef012345678")
        d.join_enabled(False)
        click(d.join)  # insensitive: nothing happens
        xdotool("type", "A")
        d.shows("abcdef012345678a")
        d.join_enabled(True)
        click(d.join)
        rc, out, _ = d.p.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"!!!JOINabcdef012345678a\n")
        self.assertEqual(len(out), 24)

    def test_enter_presses_join_once_the_id_is_complete(self):
        d = self.d
        d.focus_entry()
        xdotool("type", "--delay", "15", "0123456789abcde")
        d.shows("0123456789abcde")
        xdotool("key", "Return")  # incomplete: nothing happens
        xdotool("type", "f")
        d.shows("0123456789abcdef")
        self.assertTrue(d.p.running())
        self.assertEqual(d.p.output(), "")
        xdotool("key", "Return")
        rc, out, _ = d.p.finish()
        self.assertEqual(rc, 0)
        self.assertEqual(out, b"!!!JOIN0123456789abcdef\n")

    def test_pasted_ids_keep_only_their_hex_digits(self):
        d = self.d
        cases = [
            ("8056-C2E2 1c00-0001", "8056c2e21c000001", True),
            ("0123456789abcdef0123", "0123456789abcdef", True),
            (" ID: 12 34\tzz", "d1234", False),
            ("ñéü€ 0xFF", "0ff", False),
        ]
        for pasted, shown, enabled in cases:
            with self.subTest(pasted=pasted), Clipboard(pasted):
                d.focus_entry()
                xdotool("key", "ctrl+a", "ctrl+v")
                d.shows(shown)
                d.join_enabled(enabled)

    def test_edit_menu_items_act_on_the_entry(self):
        d = self.d
        d.focus_entry()
        d.entry.queryEditableText().setTextContents("00112233AABBCCDD")
        d.shows("00112233aabbccdd")
        d.join_enabled(True)
        click(d.p.find("menu item", "Select All"))
        click(d.p.find("menu item", "Cut"))
        d.shows("")
        d.join_enabled(False)
        click(d.p.find("menu item", "Paste"))
        d.shows("00112233aabbccdd")
        d.join_enabled(True)


class EndingTest(unittest.TestCase):
    def test_cancel_close_and_sigterm_end_silently(self):
        ways = {
            "cancel": lambda d: click(d.cancel),
            "close": lambda d: desktop.request_close(d.wid),
            "sigterm": lambda d: d.p.signal(signal.SIGTERM),
            "sigint": lambda d: d.p.signal(signal.SIGINT),
        }
        for name, end in ways.items():
            with self.subTest(way=name):
                d = Dialog()
                try:
                    d.entry.queryEditableText().setTextContents("0123456789abcdef")
                    d.join_enabled(True)
                    end(d)
                    rc, out, _ = d.p.finish()
                    self.assertEqual(rc, 0)
                    self.assertEqual(out, b"")
                finally:
                    d.p.close()

    def test_join_after_the_tray_has_gone_tells_the_user_and_fails(self):
        d = Dialog(stdout_pipe=True)
        try:
            d.p.proc.stdout.close()  # the tray quit: nobody reads the line any more
            d.entry.queryEditableText().setTextContents("0123456789abcdef")
            d.join_enabled(True)
            click(d.join)
            box = d.p.find("alert", "Network Not Joined")
            labels = pyatspi.findAllDescendants(box, lambda o: o.getRoleName() == "label")
            message = " ".join(label.name or "" for label in labels)
            self.assertIn("0123456789abcdef was not joined", message)
            self.assertIn("tray is no longer running", message)
            self.assertTrue(d.p.running())  # waits for the user
            click(d.p.find("push button", "OK", root=box))
            self.assertEqual(d.p.proc.wait(timeout=desktop.TIMEOUT), 1)
        finally:
            d.p.close()

    def test_without_display_fails_on_stderr(self):
        p = Process([EXE, "join_prompt"], desktop.without_display())
        try:
            rc, out, err = p.finish()
            self.assertNotEqual(rc, 0)
            self.assertEqual(out, b"")
            self.assertIn(b"display", err)
        finally:
            p.close()


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
