"""Notifications for incoming messages, in the real window against the stand-in
and a recording notification server on the private session bus: one for each
message the user could not see arrive, none for the conversation on screen in
the focused window, one notification per conversation that later messages
update, picking it brings that conversation to the front, and reading the
conversation in the focused window withdraws it. The window's title carries the
unread total throughout.

Without a window manager the keyboard focus goes where xdotool puts it: on the
main window, or on the root window when the test wants the chat in the
background."""
import json
import os
import re
import subprocess
import sys
import unittest

import pyatspi

from korvane_testing import desktop
from korvane_testing.chat_window import ChatWindow, app_home, combo_selected, contact_record, demo_scenario
from korvane_testing.desktop import wait_until
from korvane_testing.desktop_standins import DesktopBus
from korvane_testing.standin import Standin

EXE = None
BUS = None  # one recording server for the whole run: its name and object stay on the bus
STANDIN = os.environ.get("KORVANE_STANDIN", "")
HOME_LAB, CORP = "c7d3a1f0e8b24a61", "3f5a9c2e71d04b68"
ECHO, QUIET = "e60c4a7d21", "5d1b9e0f37"


def root_window():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Window id: (0x[0-9a-f]+)", out).group(1), 16)


def user_time(wid):
    out = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_USER_TIME"], capture_output=True, text=True).stdout
    found = re.search(r"= (\d+)", out)
    return int(found.group(1)) if found else None


class Notices(unittest.TestCase):
    message_text = None  # the notices.json member written before the start, when set

    def setUp(self):
        self.bus = BUS
        with self.bus.lock:
            self.bus.notifications.clear()
            self.bus.closed.clear()
        self.standin = Standin(scenario_json=demo_scenario(STANDIN)).start()
        self.addCleanup(self.standin.close)
        hub = self.standin.webhub_port
        self.w = ChatWindow(EXE, self.standin.home,
                            contacts=[contact_record(ECHO, "Echo", "127.0.0.2", hub, HOME_LAB),
                                      contact_record(QUIET, "Quiet", "127.0.0.3", hub, HOME_LAB)],
                            before_start=self.write_settings)
        self.addCleanup(self.w.close)
        self.w.select_network("home-lab")
        self.select("Echo")

    def write_settings(self, home):
        if self.message_text is None:
            return
        os.makedirs(app_home(home), exist_ok=True)
        with open(os.path.join(app_home(home), "notices.json"), "w") as f:
            json.dump({"messageText": self.message_text}, f)

    # ---- helpers ----

    def select(self, name):
        def chosen():
            if self.w.thread_header().startswith(name + " ("):
                return True
            index = next(i for i, item in enumerate(self.w.contacts_shown()) if (" %s \u00b7" % name) in item)
            self.w.contact_combo().querySelection().selectChild(index)
            return False
        wait_until(chosen, "%s selected (header %r)" % (name, self.w.thread_header()))

    def title(self):
        return self.w.frame().name

    def focus_window(self, focused):
        if not focused:
            # Where the focus is the root window, keys go to the window under the pointer.
            desktop.xdotool("mousemove", 1279, 799)
        desktop.focus(self.w.p.window_id("Korvane") if focused else root_window())
        wait_until(lambda: self.w.frame().getState().contains(pyatspi.STATE_ACTIVE) == focused,
                   "the window %s" % ("focused" if focused else "in the background"))

    def notices(self):
        return self.bus.sent_notifications()

    def wait_notices(self, count):
        return wait_until(lambda: len(self.notices()) >= count and self.notices(),
                          "%d notification(s) (got %r)" % (count, self.notices()))

    def echo_of(self, text):
        """Sends `text` to Echo and waits for the answer in its thread."""
        self.w.send(text)
        wait_until(lambda: "echo: " + text in self.w.thread(), "the echo of %r" % text)


class Shown(Notices):
    def test_1_a_message_in_the_background_is_notified_and_counted_until_the_window_is_focused(self):
        self.focus_window(False)
        self.echo_of("first")
        [notice] = self.wait_notices(1)
        self.assertEqual(notice["summary"], "Echo")
        self.assertEqual(notice["body"], "echo: first")
        self.assertEqual(notice["replaces"], 0)
        self.assertEqual(notice["actions"][:1], ["default"])
        wait_until(lambda: self.title() == "Korvane (1)", "the unread count in the title (%r)" % self.title())

        self.focus_window(True)  # the conversation on screen is read now, and its notification goes
        wait_until(lambda: self.title() == "Korvane", "the plain title (%r)" % self.title())
        wait_until(lambda: self.bus.closed_notifications() == [notice["id"]],
                   "the notification withdrawn (closed: %r)" % self.bus.closed_notifications())
        self.echo_of("while looking")
        self.focus_window(False)
        self.echo_of("looked away")
        # Messages of one sender arrive in order: had the one seen landing
        # been notified, its notice would come before this one's.
        later = self.wait_notices(2)[1:]
        self.assertEqual([n["body"] for n in later], ["echo: looked away"])
        self.assertEqual(later[0]["replaces"], 0)  # a new notification: the first one was withdrawn
        self.assertNotEqual(later[0]["id"], notice["id"])
        self.assertEqual(self.title(), "Korvane (1)")

        # On screen in the background is not read: this notice goes out on the
        # same connection after any close would have.
        self.echo_of("still away")
        wait_until(lambda: self.notices()[-1]["body"] == "echo: still away", "the update (%r)" % self.notices())
        self.assertEqual(self.bus.closed_notifications(), [notice["id"]])
        # Read by choosing it in the focused window.
        self.select("Quiet")
        self.focus_window(True)
        self.select("Echo")
        wait_until(lambda: self.bus.closed_notifications() == [notice["id"], later[0]["id"]],
                   "the second one withdrawn (closed: %r)" % self.bus.closed_notifications())

    def test_2_messages_of_one_sender_update_one_notification(self):
        self.focus_window(False)
        for text in ("one", "two", "three"):
            self.echo_of(text)
        wait_until(lambda: self.notices() and self.notices()[-1]["body"] == "echo: three",
                   "the last message notified (%r)" % self.notices())
        first = self.notices()[0]["id"]
        self.assertEqual({n["id"] for n in self.notices()}, {first}, self.notices())
        self.assertEqual([n["replaces"] for n in self.notices()][1:], [first] * (len(self.notices()) - 1))
        wait_until(lambda: self.title() == "Korvane (3)", "three unread (%r)" % self.title())

    def notice_for(self, text):
        """Echo's answer to `text`, arriving with the window in the background: its notification."""
        self.focus_window(False)
        self.echo_of(text)
        return wait_until(lambda: self.notices() and self.notices()[-1]["body"] == "echo: " + text and
                          self.notices()[-1], "the notification of %r (%r)" % (text, self.notices()))

    def test_3_picking_the_notification_brings_its_conversation_back(self):
        # Each click is on a notification still open: once its conversation
        # is read in the focused window it is withdrawn.
        notice = self.notice_for("over here")
        # The user moved on: another contact, then another network.
        self.select("Quiet")
        self.bus.invoke_action(notice["id"], "default")
        wait_until(lambda: self.w.thread_header().startswith("Echo ("), "Echo's conversation shown")
        self.assertIn("echo: over here", self.w.thread())

        # The click's activation token (on X11 carrying its time) reaches the window.
        wid = self.w.p.window_id("Korvane")
        notice = self.notice_for("once more")
        self.bus.invoke_action(notice["id"], "default", token="korvane-test_TIME4242")
        wait_until(lambda: user_time(wid) == 4242, "the click's time on the window (%r)" % user_time(wid))

        notice = self.notice_for("and again")
        self.w.select_network("corp-sso")
        wait_until(lambda: not self.w.thread_header().startswith("Echo (") or
                   combo_selected(self.w.network_combo()).startswith("corp-sso"), "the other network")
        self.bus.invoke_action(notice["id"], "default")
        wait_until(lambda: combo_selected(self.w.network_combo()).startswith("home-lab"), "home-lab selected again")
        wait_until(lambda: self.w.thread_header().startswith("Echo ("),
                   "Echo's conversation shown (header %r)" % self.w.thread_header())
        self.assertIn("echo: and again", self.w.thread())


class TextTurnedOff(Notices):
    message_text = False

    def test_the_notification_names_the_sender_and_counts_without_the_text(self):
        self.focus_window(False)
        self.echo_of("a secret")
        wait_until(lambda: self.notices(), "a notification")
        self.echo_of("another secret")
        wait_until(lambda: self.notices()[-1]["body"] == "2 new messages", "the count (%r)" % self.notices())
        for n in self.notices():
            self.assertEqual(n["summary"], "Echo")
            self.assertNotIn("secret", n["body"])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    BUS = DesktopBus(watcher=False)
    try:
        unittest.main(verbosity=2, warnings="ignore")
    finally:
        BUS.close()
