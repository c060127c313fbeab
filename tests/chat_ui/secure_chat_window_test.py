"""The secure chat window as a real process under Xvfb, driven through AT-SPI,
against the stand-in service's world: start-up, networks, the conversation
with the echo peer, search and removal."""
import os
import re
import shutil
import signal
import sys
import tempfile
import unittest

from korvane_testing import desktop
from korvane_testing.chat_window import (ChatWindow, app_home, combo_items, combo_selected, contact_record, demo_scenario,
                                         shows)
from korvane_testing.desktop import text_of, wait_until
from korvane_testing.standin import Standin

EXE = None
STANDIN = os.environ.get("KORVANE_STANDIN", "")
SELF = "8f3e2a91c4"
ECHO = "e60c4a7d21"
HOME_LAB = "c7d3a1f0e8b24a61"
CORP = "3f5a9c2e71d04b68"
HUB_STATES = ("WebHub connected", "WebHub available \u2014 reconnecting",
              "Relay-only mode \u2014 local WebHub reachable", "Relay-only mode \u2014 local WebHub unavailable")
NO_CONTACTS_LIST = "No saved contacts \u2014 use Add Contact or Scan QR"
_STAMPED = re.compile(r"^\[[A-Z][a-z]{2} \d\d \d\d:\d\d\] (.*)$")


def thread_lines(text):
    """The thread view's lines without their time stamps."""
    lines = []
    for line in text.splitlines():
        m = _STAMPED.match(line)
        if not m:
            raise AssertionError("thread line without a time stamp: %r in %r" % (line, text))
        lines.append(m.group(1))
    return lines


def scenario(change=None):
    s = demo_scenario(STANDIN)
    if change:
        change(s)
    return s


class WindowTestCase(unittest.TestCase):
    """One stand-in and one window for the whole class; its tests run in name order."""
    world = None

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin(scenario_json=cls.world or scenario()).start()
        cls.hub = cls.standin.webhub_port
        try:
            cls.w = ChatWindow(EXE, cls.standin.home, contacts=cls.contacts_for(cls.hub))
            cls.w.frame()
        except Exception:
            cls.standin.close()
            raise

    @classmethod
    def contacts_for(cls, hub):
        return None

    @classmethod
    def tearDownClass(cls):
        cls.w.close()
        cls.standin.close()

    shows = staticmethod(shows)


class OfflineStartTest(unittest.TestCase):
    def test_an_unusable_service_is_told_on_stderr_and_no_window_opens(self):
        root = tempfile.mkdtemp(prefix="korvane-chat-offline-")
        self.addCleanup(shutil.rmtree, root, True)

        def no_files():
            home = os.path.join(root, "empty")
            os.makedirs(home)
            return home, "Korvane auth token not found"

        def stopped():
            s = Standin(home=os.path.join(root, "stopped")).start()
            s.stop()  # its port file and token stay behind
            return s.home, "Korvane service not listening on 127.0.0.1:%d" % s.port

        def bad_config():
            home = os.path.join(root, "bad-config")
            os.makedirs(home)
            with open(os.path.join(home, "local.conf"), "w") as f:
                f.write('{"settings": ')
            with open(os.path.join(home, "authtoken.secret"), "w") as f:
                f.write("token")
            return home, "Korvane config is invalid JSON: %s" % os.path.join(home, "local.conf")

        for name, make in (("no service files", no_files), ("service stopped", stopped),
                           ("invalid config", bad_config)):
            with self.subTest(case=name):
                home, hint = make()
                w = ChatWindow(EXE, home)
                try:
                    rc, out, err = w.p.finish()
                    self.assertEqual(rc, 1)
                    # Lines before it may tell of the attempt to copy the token with more rights.
                    self.assertEqual(err.decode().splitlines()[-1:], [hint])
                    self.assertTrue(err.endswith(b"\n"))
                    self.assertEqual(out, b"")
                finally:
                    w.close()


class EndingTest(unittest.TestCase):
    def test_closing_or_a_signal_ends_at_once_with_status_0(self):
        with Standin() as s:
            ways = {
                "close": lambda w: desktop.request_close(w.p.window_id("Korvane")),
                "sigterm": lambda w: w.p.signal(signal.SIGTERM),
                "sigint": lambda w: w.p.signal(signal.SIGINT),
            }
            for name, end in ways.items():
                with self.subTest(way=name):
                    w = ChatWindow(EXE, s.home)
                    try:
                        w.frame()
                        end(w)
                        rc, out, _ = w.p.finish()
                        self.assertEqual(rc, 0)
                        self.assertEqual(out, b"")
                    finally:
                        w.close()


def _no_joined_networks(s):
    for n in s["networks"]:
        n["joined"] = False


class NoNetworkTest(WindowTestCase):
    world = scenario(_no_joined_networks) if STANDIN else None

    def test_1_the_window_asks_for_a_network(self):
        w = self.w
        self.shows("the network selector", lambda: combo_items(w.network_combo()), ["No networks joined"])
        self.assertEqual(combo_selected(w.network_combo()), "No networks joined")
        self.shows("the banner", w.banner, "No network \u2014 join one from the tray menu")
        self.shows("the thread header", w.thread_header, "Join a network to start secure chat")
        self.assertEqual(w.contacts_shown(), ["No saved contacts"])
        self.assertEqual(w.contact_list(), [NO_CONTACTS_LIST])
        self.assertEqual(w.thread(), "Choose a contact from your saved list")
        self.assertEqual(w.selected_label(), "")
        self.assertFalse(desktop.sensitive(w.button("Send")))
        self.assertFalse(desktop.sensitive(w.compose_box()))
        status = w.core_status()
        prefix = "Korvane online: %s \u00b7 no network \u00b7 0 saved contact(s) \u00b7 auth token OK \u00b7 " % SELF
        self.assertTrue(status.startswith(prefix), status)
        self.assertIn(status[len(prefix):], HUB_STATES)
        for item in ("Cut", "Copy", "Paste", "Select All"):
            w.p.find("menu item", item)

    def test_2_contact_windows_need_a_network(self):
        w = self.w
        w.open_window("Add Contact", "Add Contact")
        self.shows("the peer picker", lambda: combo_items(w.find("combo box", "Peer", "Add Contact")),
                   ["No VL1 peers available"])
        w.press("Save", "Add Contact")
        w.expect_message("Add Contact", "Select a network first")
        self.assertTrue(w.showing("Add Contact"))
        w.press("Cancel", "Add Contact")
        w.wait_hidden("Add Contact")

        w.open_window("My QR", "My QR")
        w.press("Generate", "My QR")
        w.expect_message("My QR", "Select a network first")
        w.press("Close", "My QR")
        w.wait_hidden("My QR")
        self.assertFalse(os.path.exists(w.qr_path()))


class ConversationTest(WindowTestCase):
    """The demo world: select home-lab, add the echo peer, talk to it."""

    def test_1_networks_are_listed_and_selected(self):
        w = self.w
        items = wait_until(lambda: combo_items(w.network_combo()), "the network selector filled")
        self.assertEqual(len(items), 2)
        self.assertTrue(items[0].startswith("corp-sso (%s)" % CORP), items)
        self.assertEqual(items[1], "home-lab (%s)" % HOME_LAB)
        self.assertEqual(combo_selected(w.network_combo()), items[0])
        self.shows("the header", w.thread_header, "Select a saved contact on %s" % CORP)

        w.select_network("home-lab")
        self.shows("the header", w.thread_header, "Select a saved contact on %s" % HOME_LAB)
        self.shows("the banner", w.banner,
                   "Network: %s \u00b7 3 member(s) \u00b7 2 VL1 peer(s) for Add Contact picker" % HOME_LAB)
        status = w.core_status()
        self.assertTrue(status.startswith("Korvane online: %s \u00b7 %s \u00b7 0 saved contact(s) \u00b7 auth token OK"
                                          " \u00b7 " % (SELF, HOME_LAB)), status)
        self.assertEqual(w.contacts_shown(), ["No saved contacts"])
        self.assertEqual(w.thread(), "Choose a contact from your saved list")
        self.assertFalse(w.send_enabled())

    def test_2_the_echo_peer_is_added_from_the_picker(self):
        w, hub = self.w, self.hub
        w.open_window("Add Contact", "Add Contact")
        picker = lambda: w.find("combo box", "Peer", "Add Contact")  # noqa: E731
        self.shows("the picker", lambda: combo_items(picker()),
                   ["5d1b9e0f37 \u00b7 127.0.0.3", ECHO + " \u00b7 127.0.0.2"])
        fields = lambda: [w.entry_text(n, "Add Contact") for n in ("Name", "IP", "Port")]  # noqa: E731
        self.shows("the first peer's fields", fields, ["5d1b9e0f37", "127.0.0.3", str(hub)])
        picker().querySelection().selectChild(1)
        self.shows("the echo peer's fields", fields, [ECHO, "127.0.0.2", str(hub)])
        w.set_entry("Name", "Add Contact", "Echo Friend")
        w.press("Save", "Add Contact")
        w.expect_message("Add Contact", "Contact saved")
        w.wait_hidden("Add Contact")

        item = "\u25cf Echo Friend \u00b7 127.0.0.2:%d" % hub
        self.shows("the contacts", w.contacts_shown, [item])
        self.assertEqual(combo_selected(w.contact_combo()), item)
        self.assertEqual(w.selected_label(), "Selected: Echo Friend \u00b7 127.0.0.2:%d \u00b7 Online" % hub)
        self.assertEqual(w.thread_header(), "Echo Friend (%s) \u00b7 127.0.0.2:%d \u00b7 Online \u00b7 not encrypted" % (ECHO, hub))
        self.assertEqual(w.thread(), "No messages yet \u2014 start the conversation")
        self.assertEqual(w.contact_list(), ["\u25cf Echo Friend (%s)\n  127.0.0.2:%d \u00b7 Online" % (ECHO, hub)])
        self.assertEqual(w.selected_row(), 0)
        self.assertIn(" \u00b7 1 saved contact(s) \u00b7 ", w.core_status())
        self.shows("Send", w.send_enabled, True)
        [stored] = w.stored_contacts()
        del stored["added_at"]
        self.assertEqual(stored, {"peer_id": ECHO, "name": "Echo Friend", "ip": "127.0.0.2", "port": hub,
                                  "network_id": HOME_LAB})

    def test_3_a_message_is_shown_then_its_echo(self):
        w = self.w
        w.send("   ")
        w.barrier()
        self.assertEqual(text_of(w.compose_box()), "   ")
        self.assertEqual(w.thread(), "No messages yet \u2014 start the conversation")

        w.send("  hello there\n")
        self.shows("the thread", lambda: thread_lines(w.thread()),
                   ["(delivered) %s: hello there" % SELF, "Echo Friend: echo: hello there"])
        self.assertEqual(text_of(w.compose_box()), "")
        w.send("second")
        self.shows("the thread", lambda: thread_lines(w.thread())[2:],
                   ["(delivered) %s: second" % SELF, "Echo Friend: echo: second"])

    def test_4_each_network_keeps_its_own_threads(self):
        w, hub = self.w, self.hub
        home_lab_thread = w.thread()
        self.assertNotEqual(home_lab_thread, "No messages yet \u2014 start the conversation")
        w.select_network("corp-sso")
        self.shows("the header", w.thread_header, "Echo Friend (%s) \u00b7 127.0.0.2:%d \u00b7 Online \u00b7 not encrypted" % (ECHO, hub))
        self.shows("the thread", w.thread, "No messages yet \u2014 start the conversation")
        w.select_network("home-lab")
        self.shows("the banner", w.banner,
                   "Network: %s \u00b7 3 member(s) \u00b7 2 VL1 peer(s) for Add Contact picker" % HOME_LAB)
        self.shows("the thread", w.thread, home_lab_thread)


def _many_networks(s):
    s["networks"] += [{"id": "a0%014x" % i, "name": "lab-%02d" % i, "joined": True, "members": []}
                      for i in range(60)]


class ManyNetworksTest(WindowTestCase):
    """Sixty-two joined networks: the selector pops up as a scrolled list of
    every one, and any of them, far down or back at the top, is chosen."""
    world = scenario(_many_networks) if STANDIN else None

    def test_every_network_is_listed_and_chosen(self):
        w = self.w
        expected = ["corp-sso (%s)" % CORP] + ["lab-%02d (a0%014x)" % (i, i) for i in range(60)] \
            + ["home-lab (%s)" % HOME_LAB]
        items = wait_until(lambda: (lambda i: i if len(i) == 62 else None)(combo_items(w.network_combo())),
                           "the network selector filled")
        self.assertEqual([re.sub(r" \u2014 .*$", "", i) for i in items], expected)
        self.assertEqual(w.network_combo().getChildAtIndex(0).getRoleName(), "table")
        self.assertEqual(combo_selected(w.network_combo()), items[0])
        for name, network in (("lab-57", "a0%014x" % 57), ("home-lab", HOME_LAB), ("corp-sso", CORP)):
            w.select_network(name)
            self.shows("the header", w.thread_header, "Select a saved contact on %s" % network)
            status = w.core_status()
            self.assertTrue(status.startswith("Korvane online: %s \u00b7 %s \u00b7 " % (SELF, network)), status)
        self.assertEqual(combo_items(w.network_combo()), items)


def _only_home_lab(s):
    s["networks"] = [n for n in s["networks"] if n["id"] == HOME_LAB]


class SearchAndRemoveTest(WindowTestCase):
    """Three saved contacts: the echo peer (online) and two without an address
    (offline without any probe), one of them named with "online" in it."""
    world = scenario(_only_home_lab) if STANDIN else None

    @classmethod
    def contacts_for(cls, hub):
        return [contact_record(ECHO, "Echo Friend", "127.0.0.2", hub, HOME_LAB),
                contact_record("0b0c0d0e0f", "Onliner", "\u2014", 9994, HOME_LAB),
                contact_record("0a0b0c0d0e", "Ghost", "", 9994, HOME_LAB)]

    def items(self):
        return {"E": "\u25cf Echo Friend \u00b7 127.0.0.2:%d" % self.hub,
                "G": "\u25cb Ghost \u00b7 :9994",
                "O": "\u25cb Onliner \u00b7 \u2014:9994"}

    def test_1_search_by_name_address_and_state(self):
        w, hub, it = self.w, self.hub, self.items()
        self.shows("the contacts", w.contacts_shown, [it["E"], it["G"], it["O"]])
        self.assertEqual(w.contact_list(),
                         ["\u25cf Echo Friend (%s)\n  127.0.0.2:%d \u00b7 Online" % (ECHO, hub),
                          "\u25cb Ghost (0a0b0c0d0e)\n  :9994 \u00b7 Offline",
                          "\u25cb Onliner (0b0c0d0e0f)\n  \u2014:9994 \u00b7 Offline"])
        cases = [
            ("friend", "E"),
            ("GHO", "G"),
            ("e60c4a", "E"),
            ("127.0.0.2", "E"),
            ("127.0.0.2:%d" % hub, "E"),
            (":9994", "GO"),
            ("  ONLINE ", "EO"),
            ("offline", "GO"),
            ("unreachable", "GO"),
            ("", "EGO"),
        ]
        selected = it["E"]
        for query, keys in cases:
            with self.subTest(query=query):
                w.search(query)
                expected = [it[k] for k in keys]
                self.shows("the contacts", w.contacts_shown, expected)
                # The selected contact stays selected while it is listed.
                selected = selected if selected in expected else expected[0]
                self.assertEqual(combo_selected(w.contact_combo()), selected)
                names = [row.split(" (")[0][2:] for row in w.contact_list()]
                self.assertEqual(names, [e.split(" \u00b7 ")[0][2:] for e in expected])
                self.assertTrue(w.send_enabled())
                self.assertEqual(w.selected_row(), expected.index(selected))

        # Picking a row selects its contact and the selector follows; the other way round too.
        w.select_row(1)
        self.shows("the selector", lambda: combo_selected(w.contact_combo()), it["G"])
        self.shows("the selected label", lambda: w.selected_label().startswith("Selected: Ghost \u00b7 "), True)
        w.select_contact(2)
        self.shows("the selected row", w.selected_row, 2)
        # A search that keeps the contact keeps its row selected, wherever the row moves.
        w.search("offline")
        self.shows("the contacts", w.contacts_shown, [it["G"], it["O"]])
        self.shows("the selected row", w.selected_row, 1)
        w.search("")
        self.shows("the selected row", w.selected_row, 2)
        self.assertEqual(combo_selected(w.contact_combo()), it["O"])

        w.search("zzz")
        self.shows("the contacts", w.contacts_shown, ["No matches"])
        self.assertEqual(w.contact_list(), [NO_CONTACTS_LIST])
        self.assertEqual(w.selected_label(), "")
        self.assertEqual(w.thread_header(), "Select a saved contact on %s" % HOME_LAB)
        self.assertEqual(w.thread(), "Choose a contact from your saved list")
        self.shows("Send", w.send_enabled, False)

    def test_2_a_search_keeps_the_selected_contact(self):
        w, it = self.w, self.items()
        w.search("")
        self.shows("the contacts", w.contacts_shown, [it["E"], it["G"], it["O"]])
        w.select_contact(2)
        self.shows("the header", w.thread_header, "Onliner (0b0c0d0e0f) \u00b7 \u2014:9994 \u00b7 Offline \u00b7 not encrypted")
        for query, keys in (("o", "EGO"), ("offline", "GO"), ("ONLINER", "O")):
            with self.subTest(query=query):
                w.search(query)
                self.shows("the contacts", w.contacts_shown, [it[k] for k in keys])
                self.assertEqual(combo_selected(w.contact_combo()), it["O"])
                self.assertEqual(w.selected_label(), "Selected: Onliner \u00b7 \u2014:9994 \u00b7 Offline")

    def test_3_remove(self):
        w, it = self.w, self.items()
        w.search("zzz")
        self.shows("the contacts", w.contacts_shown, ["No matches"])
        w.press("Remove")
        w.expect_message("Remove Contact", "Select a contact first")
        self.assertEqual(len(w.stored_contacts()), 3)

        w.search("")
        self.shows("the contacts", w.contacts_shown, [it["E"], it["G"], it["O"]])
        w.select_contact(1)
        self.shows("the selection", w.selected_label, "Selected: Ghost \u00b7 :9994 \u00b7 Offline")
        w.press("Remove")
        question = w.alert("Remove Contact")
        self.assertEqual(question.text, "Delete the conversation with Ghost too? Choose No to keep it.")
        question.press("Yes")
        w.expect_message("Remove Contact", "Removed Ghost (0a0b0c0d0e)")
        self.shows("the contacts", w.contacts_shown, [it["E"], it["O"]])
        self.assertEqual(combo_selected(w.contact_combo()), it["E"])
        self.assertEqual([c["peer_id"] for c in w.stored_contacts()], [ECHO, "0b0c0d0e0f"])

        for name, peer in (("Echo Friend", ECHO), ("Onliner", "0b0c0d0e0f")):
            w.press("Remove")
            w.alert("Remove Contact").press("No")
            w.expect_message("Remove Contact", "Removed %s (%s)" % (name, peer))
        self.shows("the contacts", w.contacts_shown, ["No saved contacts"])
        self.assertEqual(w.contact_list(), [NO_CONTACTS_LIST])
        self.assertEqual(w.stored_contacts(), [])
        w.press("Remove")
        w.expect_message("Remove Contact", "Select a contact first")


class LongListTest(WindowTestCase):
    """Forty saved contacts without an address: a search that hides or brings
    back most of them gives the list and the selector all their rows anew,
    and the selection still follows the contact, not the row."""
    world = scenario(_only_home_lab) if STANDIN else None
    names = ["Member %02d" % i for i in range(40)]

    @classmethod
    def contacts_for(cls, hub):
        return [contact_record("%010x" % (0xa0 + i), name, "", 9994, HOME_LAB) for i, name in enumerate(cls.names)]

    def item(self, i):
        return "\u25cb %s \u00b7 :9994" % self.names[i]

    def selection_is(self, i):
        w = self.w
        self.shows("the selected row", w.selected_row, i)
        self.assertEqual(combo_selected(w.contact_combo()), self.item(i))
        self.assertEqual(w.selected_label(), "Selected: %s \u00b7 :9994 \u00b7 Offline" % self.names[i])

    def test_picks_and_searches_across_whole_list_changes(self):
        w, every = self.w, [self.item(i) for i in range(40)]
        self.shows("the contacts", w.contacts_shown, every)
        w.select_contact(25)
        self.selection_is(25)

        w.search("member 25")  # thirty-nine rows go
        self.shows("the contacts", w.contacts_shown, [self.item(25)])
        self.assertEqual(w.contact_list(), ["\u25cb Member 25 (%010x)\n  :9994 \u00b7 Offline" % (0xa0 + 25)])
        self.assertEqual(w.selected_row(), 0)
        self.assertEqual(combo_selected(w.contact_combo()), self.item(25))

        w.search("")  # and come back
        self.shows("the contacts", w.contacts_shown, every)
        self.selection_is(25)
        self.assertEqual(len(w.contact_list()), 40)

        # The rows handed over anew are picked like any others, either way.
        w.select_contact(3)
        self.selection_is(3)
        w.select_row(31)
        self.shows("the selector", lambda: combo_selected(w.contact_combo()), self.item(31))
        self.selection_is(31)

        w.search("zzz")
        self.shows("the contacts", w.contacts_shown, ["No matches"])
        self.assertEqual(w.contact_list(), [NO_CONTACTS_LIST])
        self.assertEqual(w.selected_label(), "")
        w.search("")
        self.shows("the contacts", w.contacts_shown, every)
        # Nothing was selected while nothing was listed: the first contact is.
        self.selection_is(0)


class KeptConversationTest(unittest.TestCase):
    def test_the_conversation_and_its_states_are_back_after_the_window_closes(self):
        with Standin() as s:
            contacts = [contact_record(ECHO, "Echo Friend", "127.0.0.2", s.webhub_port, HOME_LAB)]
            expected = ["(delivered) %s: kept across a restart" % SELF, "Echo Friend: echo: kept across a restart"]
            kept = tempfile.mkdtemp(prefix="korvane-chat-kept-")
            self.addCleanup(shutil.rmtree, kept, True)
            first = ChatWindow(EXE, s.home, contacts=contacts)
            try:
                first.select_network("home-lab")
                shows("the thread", first.thread, "No messages yet \u2014 start the conversation")
                first.send("kept across a restart")
                shows("the thread", lambda: thread_lines(first.thread()), expected)
                desktop.request_close(first.p.window_id("Korvane"))
                rc, _, _ = first.p.finish()
                self.assertEqual(rc, 0)
                shutil.copytree(app_home(first.home), app_home(kept))
            finally:
                first.close()
            # The same application home (contacts and conversations) in a new session.
            second = ChatWindow(EXE, s.home, extra_env={"HOME": kept})
            try:
                second.select_network("home-lab")
                shows("the thread", lambda: thread_lines(second.thread()), expected)
            finally:
                second.close()


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
