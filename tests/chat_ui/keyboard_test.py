"""The chat window from the keyboard, with synthetic key events on the private
X server and AT-SPI to see where the focus is: Enter sends and Shift+Enter
starts a new line, Ctrl+F goes to Search, and Tab walks the window in the
order it is laid out. (Escape and the small windows: contact_windows_test.)"""
import os
import sys
import unittest

import pyatspi

from korvane_testing import desktop
from korvane_testing.chat_window import ChatWindow, contact_record, demo_scenario
from korvane_testing.desktop import text_of, wait_until
from korvane_testing.standin import Standin

EXE = None
STANDIN = os.environ.get("KORVANE_STANDIN", "")
HOME_LAB, ECHO = "c7d3a1f0e8b24a61", "e60c4a7d21"


class Keyboard(unittest.TestCase):
    def setUp(self):
        self.standin = Standin(scenario_json=demo_scenario(STANDIN)).start()
        self.addCleanup(self.standin.close)
        self.w = ChatWindow(EXE, self.standin.home,
                            contacts=[contact_record(ECHO, "Echo", "127.0.0.2", self.standin.webhub_port, HOME_LAB)])
        self.addCleanup(self.w.close)
        self.w.select_network("home-lab")
        wait_until(self.w.send_enabled, "sending enabled")
        desktop.focus(self.w.p.window_id("Korvane"))

    def focused(self):
        frame = self.w.frame()
        return pyatspi.findDescendant(frame, lambda o: o is not None and o.getState().contains(pyatspi.STATE_FOCUSED))

    def focus_on(self, acc, what):
        acc.queryComponent().grabFocus()
        wait_until(lambda: self.focused() == acc, what + " focused")

    def keys(self, *keys):
        for k in keys:
            desktop.xdotool("key", k)

    def type(self, text):
        desktop.xdotool("type", "--delay", 5, text)

    def test_enter_sends_and_shift_enter_starts_a_new_line(self):
        compose = self.w.compose_box()
        self.focus_on(compose, "the compose box")
        self.type("first line")
        self.keys("shift+Return")
        self.type("second line")
        wait_until(lambda: text_of(self.w.compose_box()) == "first line\nsecond line",
                   "two lines in the compose box (%r)" % text_of(self.w.compose_box()))
        self.assertNotIn("first line", self.w.thread())  # nothing sent yet
        self.keys("Return")
        wait_until(lambda: text_of(self.w.compose_box()) == "", "the compose box emptied")
        wait_until(lambda: ": first line\n    second line" in self.w.thread(),
                   "one message of two lines (%r)" % self.w.thread())
        wait_until(lambda: "echo: first line" in self.w.thread(), "its echo")

        # Enter in a blank compose box sends nothing.
        self.keys("Return")
        self.w.barrier()
        self.assertEqual(self.w.thread().count("first line"), 2, self.w.thread())

    def test_ctrl_f_goes_to_search_from_anywhere(self):
        search = self.w.search_entry()
        for where, acc in (("the compose box", self.w.compose_box()), ("Send", self.w.button("Send"))):
            self.focus_on(acc, where)
            self.keys("ctrl+f")
            wait_until(lambda: self.focused() == search, "Search focused from " + where)
        self.type("Ech")
        wait_until(lambda: text_of(self.w.search_entry()) == "Ech", "the typed text in Search")
        self.assertEqual(text_of(self.w.compose_box()), "")  # the key reached no other field

    def test_tab_walks_the_window_in_layout_order(self):
        texts = self.w.texts()
        table = self.w.contact_table()

        def describe(acc):
            if acc is None:
                return "a selector"  # a selector's focus sits in a part it does not expose
            if acc == table or acc.parent == table:
                return "contact list"  # the list itself, or its cell with the focus
            for i, what in enumerate(("Search", "thread", "compose box")):
                if acc == texts[i]:
                    return what
            return acc.name
        self.focus_on(self.w.search_entry(), "Search")
        seen = [describe(self.focused())]
        for _ in range(14):
            before = seen[-1]
            self.keys("Tab")
            wait_until(lambda: describe(self.focused()) != before, "the focus to move on from " + before)
            seen.append(describe(self.focused()))
        self.assertEqual(seen, ["Search", "contact list", "a selector", "Show older", "Clear conversation", "thread",
                                "compose box", "Send", "Send again", "a selector", "Add Contact", "Scan QR", "My QR",
                                "Remove", "Search"])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
