"""Two people chatting: two nodes in two network namespaces joined by a veth
pair, each with its own stand-in service and its own secure chat window.

Alice adds Bob from the Add Contact picker, Bob imports Alice's QR card; their
messages go both ways through the hubs. Then Bob's hub stops and their
messages still arrive, by relay, without a failure notice; once it is back,
Bob's window registers on it again and the hubs carry the next message. When
Bob's whole service stops, Alice's thread gets the failure notice.

The same two, having scanned each other's cards with their keys, talk sealed:
through the hubs, by a direct send from a window that lost its own hub, and by
relay. Each side shows the other's lines as verified and the other's key
fingerprint as the other's My QR shows it, and neither service's request log
holds a word of what they said.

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


def sealed_carriers(standin, kind):
    """The sealed messages a service's log holds as hub frames or as relays."""
    field = "payload" if kind == "hub_frame" else "body"
    return {e[field] for e in standin.log_entries(kind)
            if "kvs1:" in e.get(field, "") and (kind != "hub_frame" or '"chat_message"' in e[field])}


class TwoPeopleTest(unittest.TestCase):
    def setUp(self):
        self.ns = NamespacePair("kvp", IP_A, IP_B)
        self.addCleanup(self.ns.close)
        self.assertTrue(self.ns.ok, self.ns.reason)
        self.standins = {}
        self.sent = {}
        self.fingerprints = {}
        for who, ns, me, ip, other, other_ip, name in (("alice", self.ns.a, ALICE, IP_A, BOB, IP_B, "Bob"),
                                                        ("bob", self.ns.b, BOB, IP_B, ALICE, IP_A, "Alice")):
            s = NamespacedStandin(ns, scenario_json=scenario(me, ip, other, other_ip, name), port=API_PORT,
                                  webhub_port=HUB_PORT, request_log=True)
            s.start()
            self.addCleanup(s.close)
            self.standins[who] = s
        self.logs = list(self.standins.values())
        self.alice = ChatUser(EXE, self.standins["alice"].home, self.ns.a, "Alice").start()
        self.addCleanup(self.alice.close)
        self.bob = ChatUser(EXE, self.standins["bob"].home, self.ns.b, "Bob").start()
        self.addCleanup(self.bob.close)
        for user, me in ((self.alice, ALICE), (self.bob, BOB)):
            user.wait_label_starting("Korvane online: %s \u00b7 %s \u00b7 0 saved contact(s)" % (me, NET))

    def my_card(self, user, name):
        """Generates the user's card in My QR; returns the PNG's path and the
        key fingerprint the window shows under the code."""
        click(user.button("My QR"))
        my_qr = user.window("My QR")
        user.set_text(my_qr, "Display name", name)
        click(user.button("Generate", my_qr))
        self.assertTrue(user.alert("My QR").startswith("QR saved to " + user.qr_path))
        shown = text_of(wait_until(lambda: user.label_starting("Key fingerprint: ", my_qr),
                                   "%s's key fingerprint in My QR" % user.label))
        click(user.button("Close", my_qr))
        self.fingerprints[name] = shown[len("Key fingerprint: "):]
        return user.qr_path

    def import_card(self, user, name, peer, pasted="", image=""):
        click(user.button("Scan QR"))
        scan = user.window("Scan QR")
        user.set_text(scan, "Paste contact JSON or enter a QR image file path", pasted)
        user.set_text(scan, "Image path", image)
        click(user.button("Import", scan))
        self.assertEqual(user.alert("Scan QR"), "Added contact %s (%s)" % (name, peer))

    def add_each_other(self, with_keys=False):
        alice, bob = self.alice, self.bob
        if with_keys:
            # Each scans the other's card, key included: both sides seal.
            self.import_card(bob, "Alice", ALICE, image=self.my_card(alice, "Alice"))
            self.import_card(alice, "Bob", BOB, image=self.my_card(bob, "Bob"))
        else:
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
            card = json.loads(decode_png(self.my_card(alice, "Alice")))
            self.assertIn("key", card)
            del card["key"]
            self.import_card(bob, "Alice", ALICE, pasted=json.dumps(card, separators=(",", ":"), sort_keys=True))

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

    def restart_bobs_service(self, hub_port):
        """Bob's service again, on the same home and API port, with its hub on `hub_port`."""
        old = self.standins["bob"]
        old.stop()
        new = NamespacedStandin(self.ns.b, home=old.home, scenario=old.scenario, port=API_PORT,
                                webhub_port=hub_port, request_log=True)
        new.start()
        self.addCleanup(new.close)
        self.standins["bob"] = new
        self.logs.append(new)
        return new

    def test_sealed_both_ways_over_hub_direct_send_and_relay(self):
        alice, bob = self.alice, self.bob
        self.add_each_other(with_keys=True)
        users = {ALICE: alice, BOB: bob}
        whose = {ALICE: "alice", BOB: "bob"}

        # Each side shows the other's key as the other's own My QR shows it, so they can compare.
        for user, name, other in ((alice, "Bob", BOB), (bob, "Alice", ALICE)):
            user.wait_label_starting("%s (%s) \u00b7 " % (name, other))
            header = text_of(user.label_starting("%s (%s) \u00b7 " % (name, other)))
            self.assertTrue(header.endswith(" \u00b7 end-to-end encrypted, key from a scanned card"), header)
            details = "Key fingerprint of %s: %s" % (name, self.fingerprints[name])
            self.assertEqual(text_of(user.wait_label_starting("Key fingerprint of ")), details)

        # Where each message travels, and which of the receiving service's log kinds carries it.
        paths = (
            ("hub", "up", ALICE, BOB, "hub_frame"),
            ("hub", "up", BOB, ALICE, "hub_frame"),
            # Bob's window has lost its own hub session; its direct send still reaches Alice's hub.
            ("direct send", "down", BOB, ALICE, "hub_frame"),
            ("relay", "down", ALICE, BOB, "relay"),
        )
        texts = []
        for path, bobs_hub, sender, receiver, carrier in paths:
            if bobs_hub == "down" and self.standins["bob"].webhub_port == HUB_PORT:
                self.restart_bobs_service(UNUSED_HUB_PORT)
            service = self.standins[whose[receiver]]
            before = {kind: sealed_carriers(service, kind) for kind in ("hub_frame", "relay")}
            text = "sealed from %s by %s" % (SAVED_AS[sender], path)
            texts.append(text)
            users[sender].send(text)
            line = "(verified) %s: %s\n" % (SAVED_AS[sender], text)
            users[receiver].wait_thread_contains(line, 40)
            users[sender].wait_thread_contains("%s: %s\n" % (sender, text))
            for kind in ("hub_frame", "relay"):
                new = sealed_carriers(service, kind) - before[kind]
                self.assertEqual(len(new), 1 if kind == carrier else 0, "%s: %d sealed %s entries at %s's service"
                                 % (path, len(new), kind, whose[receiver]))
            self.assertEqual(users[receiver].thread_text().count(line), 1, users[receiver].thread_text())

        # No service on the way saw a word of it.
        for log in self.logs:
            with open(log.request_log, encoding="utf-8") as f:
                seen = f.read()
            self.assertIn("kvs1:", seen)
            for text in texts:
                self.assertNotIn(text, seen)
        for user in (alice, bob):
            self.assertNotIn(NOT_DELIVERED, user.thread_text())
            self.assertNotIn("(unverified)", user.thread_text())
            user.check_running()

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
        b_log2 = self.restart_bobs_service(UNUSED_HUB_PORT)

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
        b_log3 = self.restart_bobs_service(HUB_PORT)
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
