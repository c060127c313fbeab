"""Two people chatting: two nodes in two network namespaces joined by a veth
pair, each with its own stand-in service and its own secure chat window.

Alice adds Bob from the Add Contact picker, Bob imports Alice's QR card; their
messages go both ways through the hubs. Then Bob's hub stops and their
messages still arrive, by relay, without a failure notice; once it is back,
Bob's window registers on it again and the hubs carry the next message. When
Bob's whole service stops, Alice's thread gets the failure notice.

How the windows reach the desktop from inside a namespace: Xvfb, the session
bus of dbus-run-session and the accessibility bus all listen on socket files
(/tmp/.X11-unix/X*, unix:path=...), which every network namespace sees; only
abstract unix sockets are per namespace, and X clients fall back from the
abstract one to the file. So with-desktop.sh is used as it is; start() checks
the addresses and says so when one is abstract.

How Bob's hub stops: the stand-in runs its hub in the service's process, so
Bob's service is restarted with its hub on a port number nobody uses. Bob's
window then loses its hub session and cannot get it back, and Alice's direct
sends find no hub on any port they try (the contact's port, 9994, 9993); the
service itself, and its relay, stay where they were. Both nodes use API port
9991 and hub port 9992, so that the relay (sent to the local API port number)
reaches the other's service and no port the direct send tries is the API port,
which answers hub upgrades too.

Needs root and iproute2 for the namespaces; exits 77 (skipped) without them.
"""
import json
import os
import sys
import time
import unittest

from korvane_testing import desktop
from korvane_testing.chat_people import NOT_DELIVERED, ChatUser
from korvane_testing.chat_window import decode_png
from korvane_testing.desktop import click, text_of, wait_until
from korvane_testing.netns import NamespacePair, NamespacedStandin

EXE = None
NET = "ace0b0b0000000a1"
ALICE, BOB = "a1ce00a1ce", "b0b000b0b0"
# The name each side saved the other under, which its thread shows.
SAVED_AS = {"a1ce00a1ce": "Alice", "b0b000b0b0": "Bob"}
IP_A, IP_B = "10.213.79.1", "10.213.79.2"
API_PORT, HUB_PORT, UNUSED_HUB_PORT = 9991, 9992, 9982


def scenario(self_id, self_ip, other_id, other_ip, other_name):
    return {"node": {"address": self_id, "ip": self_ip},
            "peers": [{"address": other_id, "ip": other_ip, "name": other_name, "behavior": "remote"}],
            "networks": [{"id": NET, "name": "two-people", "joined": True, "members": [other_id]}]}


def abstract_socket_addresses():
    """Desktop addresses a process in another network namespace could not reach."""
    bad = []
    if "abstract=" in os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""):
        bad.append("DBUS_SESSION_BUS_ADDRESS=" + os.environ["DBUS_SESSION_BUS_ADDRESS"])
    display = os.environ.get("DISPLAY", "")
    number = display.lstrip(":").split(".")[0]
    if not os.path.exists("/tmp/.X11-unix/X" + number):
        bad.append("DISPLAY=%s has no socket file /tmp/.X11-unix/X%s" % (display, number))
    return bad


def hub_chat_frames(standin, body):
    return [e for e in standin.log_entries("hub_frame") if '"chat_message"' in e.get("payload", "")
            and body in e.get("payload", "")]


def relays(standin, body):
    return [e for e in standin.log_entries("relay") if body in e.get("body", "")]


class TwoPeopleTest(unittest.TestCase):
    def setUp(self):
        self.ns = NamespacePair("kvp", IP_A, IP_B)
        self.addCleanup(self.ns.close)
        self.assertTrue(self.ns.ok, self.ns.reason)
        self.standins = {}
        self.sent = {}
        for who, ns, me, ip, other, other_ip, name in (("alice", self.ns.a, ALICE, IP_A, BOB, IP_B, "Bob"),
                                                        ("bob", self.ns.b, BOB, IP_B, ALICE, IP_A, "Alice")):
            s = NamespacedStandin(ns, scenario_json=scenario(me, ip, other, other_ip, name), port=API_PORT,
                                  webhub_port=HUB_PORT, request_log=True)
            s.start()
            self.addCleanup(s.close)
            self.standins[who] = s
        self.alice = ChatUser(EXE, self.standins["alice"].home, self.ns.a, "Alice").start()
        self.addCleanup(self.alice.close)
        self.bob = ChatUser(EXE, self.standins["bob"].home, self.ns.b, "Bob").start()
        self.addCleanup(self.bob.close)
        for user, me in ((self.alice, ALICE), (self.bob, BOB)):
            user.wait_label_starting("Korvane online: %s \u00b7 %s \u00b7 0 saved contact(s)" % (me, NET))

    def add_each_other(self):
        alice, bob = self.alice, self.bob
        # Alice picks Bob from the peers her node talks to.
        click(alice.button("Add Contact"))
        add = alice.window("Add Contact")
        peer = desktop.find_accessible(add, "combo box", "Peer")
        wait_until(lambda: alice.selected_item(peer) == "%s \u00b7 %s" % (BOB, IP_B),
                   "Bob in Alice's picker (has %r)" % alice.combo_items(peer))
        for field, value in (("Name", BOB), ("IP", IP_B), ("Port", str(HUB_PORT))):
            entry = desktop.find_accessible(add, "text", field)
            wait_until(lambda: text_of(entry) == value, "Alice's %s field pre-filled with %r" % (field, value))
        alice.set_text(add, "Name", "Bob")
        click(alice.button("Save", add))
        self.assertEqual(alice.alert("Add Contact"), "Contact saved")

        # Bob imports the card Alice's My QR wrote, without its key: Alice saved
        # Bob by hand (no key), so both sides talk the plain form this test
        # follows on the wire.
        click(alice.button("My QR"))
        my_qr = alice.window("My QR")
        alice.set_text(my_qr, "Display name", "Alice")
        click(alice.button("Generate", my_qr))
        self.assertTrue(alice.alert("My QR").startswith("QR saved to " + alice.qr_path))
        click(alice.button("Close", my_qr))
        click(bob.button("Scan QR"))
        scan = bob.window("Scan QR")
        card = json.loads(decode_png(alice.qr_path))
        self.assertIn("key", card)
        del card["key"]
        bob.set_text(scan, "Paste contact JSON or enter a QR image file path",
                     json.dumps(card, separators=(",", ":"), sort_keys=True))
        click(bob.button("Import", scan))
        self.assertEqual(bob.alert("Scan QR"), "Added contact Alice (%s)" % ALICE)

        # Selected, and online: each node answers the other's probe across the link.
        for user, name, ip in ((alice, "Bob", IP_B), (bob, "Alice", IP_A)):
            combo = user.contact_combo()
            item = "\u25cf %s \u00b7 %s:%d" % (name, ip, HUB_PORT)
            wait_until(lambda: user.selected_item(combo) == item, "%s's contact %r selected (has %r)"
                       % (user.label, item, user.combo_items(combo)))

    def exchange(self, sender, receiver, sender_id, body, timeout):
        """Sends body; returns the seconds until the receiver's thread shows it."""
        t0 = time.monotonic()
        sender.send(body)
        self.sent.setdefault(sender_id, []).append(body)
        receiver.wait_thread_contains("%s: %s\n" % (SAVED_AS[sender_id], body), timeout)
        elapsed = time.monotonic() - t0
        sender.wait_thread_contains(": %s\n" % body)
        return elapsed

    def test_messages_both_ways_through_the_hubs_then_by_relay_when_a_hub_stops(self):
        alice, bob = self.alice, self.bob
        a_log, b_log = self.standins["alice"], self.standins["bob"]
        self.add_each_other()

        # Through the hubs: each window's hub session gets the other's direct send.
        hub_times = []
        for i in range(3):
            hub_times.append(self.exchange(alice, bob, ALICE, "hello Bob %d" % i, 20))
            hub_times.append(self.exchange(bob, alice, BOB, "hello Alice %d" % i, 20))
        for s, body in ((b_log, "hello Bob 0"), (a_log, "hello Alice 0")):
            self.assertTrue(hub_chat_frames(s, body), "no hub frame carried %r" % body)
        self.assertEqual(relays(a_log, "hello") + relays(b_log, "hello"), [], "a hub message went by relay")

        # Bob's hub stops; his service goes on answering relays on his address.
        b_log.stop()
        b_log2 = NamespacedStandin(self.ns.b, home=b_log.home, scenario=b_log.scenario, port=API_PORT,
                                   webhub_port=UNUSED_HUB_PORT, request_log=True)
        b_log2.start()
        self.addCleanup(b_log2.close)

        relay_times = [self.exchange(alice, bob, ALICE, "Bob's hub is down", 40)]
        self.assertTrue(relays(b_log2, "Bob's hub is down"), "Alice's message reached Bob, but not by relay")
        # Two at once: each failed direct send relays its own message.
        for body in ("first of two", "second of two"):
            alice.send(body)
            self.sent[ALICE].append(body)
        for body in ("first of two", "second of two"):
            bob.wait_thread_contains("%s: %s\n" % (SAVED_AS[ALICE], body), 40)
            self.assertTrue(relays(b_log2, body), "%r reached Bob, but not by relay" % body)
        relay_times.append(self.exchange(bob, alice, BOB, "Bob writes with his hub down", 40))
        bob_path = "relay" if relays(a_log, "Bob writes") else "hub" if hub_chat_frames(a_log, "Bob writes") else "?"
        relay_times.append(self.exchange(alice, bob, ALICE, "and again", 40))

        # Bob's hub comes back: his window gets a session again, registers, and
        # the hubs carry the next message.
        b_log2.stop()
        b_log3 = NamespacedStandin(self.ns.b, home=b_log.home, scenario=b_log.scenario, port=API_PORT,
                                   webhub_port=HUB_PORT, request_log=True)
        b_log3.start()
        self.addCleanup(b_log3.close)
        t0 = time.monotonic()
        wait_until(lambda: [e for e in b_log3.log_entries("hub_frame")
                            if '"register"' in e.get("payload", "") and BOB in e.get("payload", "")],
                   "Bob's window registering on his hub again", 45)
        back_after = time.monotonic() - t0
        hub_again = self.exchange(alice, bob, ALICE, "the hub is back", 20)
        self.assertTrue(hub_chat_frames(b_log3, "the hub is back"), "Bob's hub did not carry the message")
        self.assertEqual(relays(b_log3, "the hub is back"), [], "the message went by relay with Bob's hub back")
        time.sleep(3)  # a late failure notice would show by now
        for user in (alice, bob):
            self.assertNotIn(NOT_DELIVERED, user.thread_text(), "%s's thread has a failure notice" % user.label)
        # Each message shows once on each side: a relay never follows a delivered direct send.
        for sender in (ALICE, BOB):
            for body in self.sent[sender]:
                for side, me in ((alice, ALICE), (bob, BOB)):
                    # Own lines carry the node's address; the other side shows the name it saved.
                    line = "%s: %s\n" % (sender if sender == me else SAVED_AS[sender], body)
                    self.assertEqual(side.thread_text().count(line), 1, "%s's thread shows %r not once:\n%s"
                                     % (side.label, line, side.thread_text()))
        for user in (alice, bob):
            user.check_running()

        # Bob's whole service stops: nothing takes Alice's message, so her thread says so.
        b_log3.stop()
        alice.send("anyone home?")
        alice.wait_thread_contains(": anyone home?\n", 5)
        alice.wait_thread_contains("] system: " + NOT_DELIVERED + "\n", 30)
        self.assertRegex(alice.thread_text(), r": anyone home\?\n\[[^]]*\] system: ")
        print("hub deliveries: %s s; with Bob's hub stopped: %s s (Bob's message went by %s); Bob's window "
              "registered %.1f s after his hub came back, and the next message took %.2f s"
              % (", ".join("%.2f" % t for t in hub_times), ", ".join("%.2f" % t for t in relay_times), bob_path,
                 back_after, hub_again))


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    probe = NamespacePair("kvq", None)
    probe.close()
    if not probe.ok:
        print("SKIP: two network namespaces cannot be created here: %s" % probe.reason)
        sys.exit(77)
    bad = abstract_socket_addresses()
    if bad:
        print("the desktop is not reachable from a network namespace: " + "; ".join(bad))
        sys.exit(1)
    unittest.main(verbosity=2, warnings="ignore")
