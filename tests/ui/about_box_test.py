"""The About box driven as a real process under Xvfb through AT-SPI and X."""
import subprocess
import sys
import unittest

import pyatspi

from korvane_testing import desktop
from korvane_testing.desktop import Process, click, text_of, wait_until, xdotool

EXE = None
TITLE = "About Korvane UI"


class About:
    def __init__(self, *args, env=None):
        self.p = Process([EXE, "about", *args], env)
        self.frame = self.p.find("frame", TITLE)
        self.text = self.p.find("text", root=self.frame, what="the About text")
        self.ok = self.p.find("push button", "Ok")
        self.wid = self.p.window_id(TITLE)


class AboutTextTest(unittest.TestCase):
    def test_version_lines(self):
        # The program's own version, as --version prints it, then the service's.
        own = subprocess.run([EXE, "--version"], capture_output=True, text=True, check=True).stdout.split()[-1]
        unknown = "Service: version not known"
        for args, service in ((["1.2.3"], "Service: Korvane 1.2.3"), ([], unknown), ([""], unknown)):
            with self.subTest(args=args):
                a = About(*args)
                try:
                    lines = text_of(a.text).split("\n")
                    self.assertEqual(lines[0], "")
                    self.assertEqual(lines[1], "Korvane UI " + own)
                    self.assertEqual(lines[2], "Desktop System Tray UI")
                    self.assertEqual(lines[3], service)
                    self.assertIn("This UI application contains the following additional open source software:",
                                  lines)
                finally:
                    a.p.close()


class AboutWindowTest(unittest.TestCase):
    def setUp(self):
        self.a = About("1.2.3")

    def tearDown(self):
        self.a.p.close()

    def test_window_carries_the_app_icon(self):
        icon = subprocess.run(["xprop", "-id", str(self.a.wid), "_NET_WM_ICON"], capture_output=True,
                              text=True).stdout
        self.assertNotIn("not found", icon)
        self.assertIn("_NET_WM_ICON(CARDINAL)", icon)

    def test_window_size(self):
        info = subprocess.run(["xwininfo", "-id", str(self.a.wid)], capture_output=True, text=True).stdout
        self.assertIn("Width: 500", info)
        self.assertIn("Height: 250", info)

    def test_text_cannot_be_edited(self):
        a = self.a
        before = text_of(a.text)
        self.assertFalse(a.text.getState().contains(pyatspi.STATE_EDITABLE))
        a.text.queryEditableText().insertText(0, "tampered", 8)
        a.text.queryEditableText().deleteText(0, 10)
        desktop.focus(a.wid)
        a.text.queryComponent().grabFocus()
        wait_until(lambda: a.text.getState().contains(pyatspi.STATE_FOCUSED), "focus in the text")
        xdotool("type", "typed")
        xdotool("key", "BackSpace", "Delete", "Return", "ctrl+a")
        # Keys arrive in order: once Ctrl+A has selected everything, the
        # editing keys before it have been handled too.
        wait_until(lambda: a.text.queryText().getNSelections() == 1
                   and a.text.queryText().getSelection(0) == (0, len(before)), "everything selected")
        self.assertEqual(text_of(a.text), before)


class AboutEndingTest(unittest.TestCase):
    def test_ok_and_close_end_with_status_0(self):
        ways = {"ok": lambda a: click(a.ok), "close": lambda a: desktop.request_close(a.wid)}
        for name, end in ways.items():
            with self.subTest(way=name):
                a = About("1.2.3")
                try:
                    end(a)
                    rc, out, _ = a.p.finish()
                    self.assertEqual(rc, 0)
                    self.assertEqual(out, b"")
                finally:
                    a.p.close()

    def test_without_display_reports_on_stdout(self):
        p = Process([EXE, "about", "1.2.3"], desktop.without_display())
        try:
            rc, out, _ = p.finish()
            self.assertNotEqual(rc, 0)
            self.assertTrue(out.startswith(b"libui init error: "), out)
            self.assertTrue(out.endswith(b"\n"))
            self.assertEqual(out.count(b"\n"), 1)
        finally:
            p.close()


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
