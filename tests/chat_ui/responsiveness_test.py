"""The chat window keeps answering while its contacts never do.

Ten saved contacts live on hosts that never answer: the window and its
stand-in service run in a network namespace whose veth pair leads to a
namespace of the test's own where nothing has an address, so every probe,
direct send and relay to 10.77.0.x waits for its time limit. The stand-in's
scenario names those hosts, so its ping probe really tries them too.

A heartbeat asks the window's user-interface thread for a label's text over
AT-SPI every 20 ms (an uncached D-Bus call the window's main loop answers) and
records how long each answer took, while the window refreshes the contacts'
status (every 10 s, and at once on a network change), filters them, and
relays a message that cannot be delivered. No answer may take over 100 ms
(a phase that passes it runs once more and must stay under it then: load on a
small machine delays an answer now and then, a wait on the network every
time); the first seconds after start-up are not measured. The message then
ends with the failure notice in that contact's thread.

The desktop is reached from inside the namespace through its socket files (see
two_people_test.py). Needs root and iproute2; exits 77 (skipped) without them.
"""
import os
import sys
import time
import unittest

from gi.repository import GLib

from korvane_testing.chat_people import NOT_DELIVERED, ChatUser, Heartbeat
from korvane_testing import desktop
from korvane_testing.desktop import wait_until
from korvane_testing.netns import NamespacePair, NamespacedStandin

EXE = None
STALL_MS = 100.0
NET_FAR, NET_OTHER = "1000000000000f01", "9000000000000f02"
SELF = "5e1f5e1f00"
FAR = [("fa0000000%d" % i, "Far %02d" % i, "10.77.0.%d" % (10 + i)) for i in range(10)]


def scenario(**extra):
    return dict({"node": {"address": SELF},
                 "peers": [{"address": peer, "ip": ip, "name": name, "behavior": "remote"} for peer, name, ip in FAR],
                 "networks": [{"id": NET_FAR, "name": "far-away", "joined": True, "members": [p for p, _, _ in FAR]},
                              {"id": NET_OTHER, "name": "other", "joined": True, "members": []}]}, **extra)


def contacts():
    now = int(time.time() * 1000)
    return [{"peer_id": peer, "name": name, "ip": ip, "port": 9994, "network_id": NET_FAR, "added_at": now}
            for peer, name, ip in FAR]


class ResponsivenessTest(unittest.TestCase):
    def start(self, scenario, hub_state):
        """The window among its ten unreachable contacts, once it shows them
        with its status line ending in (one of) `hub_state`; then a heartbeat
        on it in self.beat."""
        self.ns = NamespacePair("kvr", "10.77.0.1", None)
        self.addCleanup(self.ns.close)
        self.assertTrue(self.ns.ok, self.ns.reason)
        self.standin = NamespacedStandin(self.ns.a, scenario_json=scenario, request_log=True)
        self.standin.start()
        self.addCleanup(self.standin.close)
        self.open_window(hub_state)

    def open_window(self, hub_state):
        self.user = user = ChatUser(EXE, self.standin.home, self.ns.a, "the user")
        user.write_contacts(contacts())
        user.start()
        self.addCleanup(user.close)
        status = user.wait_label_starting("Korvane online: %s \u00b7 %s \u00b7 10 saved contact(s)"
                                          % (SELF, NET_FAR), 30)
        self.assertTrue(desktop.text_of(status).endswith(hub_state), desktop.text_of(status))
        self.combo = combo = user.contact_combo()
        wait_until(lambda: user.selected_item(combo) == "\u25cb Far 00 \u00b7 10.77.0.10:9994",
                   "Far 00 selected (has %r)" % user.combo_items(combo))
        # The list changes as each first probe result comes; the measurement
        # starts once every contact has one.
        def all_probed():
            try:
                return not any(item.startswith("\u25cc") for item in user.combo_items(combo))
            except GLib.GError:  # the items were replaced while being read
                return False
        wait_until(all_probed, "every contact probed")
        time.sleep(3)  # start-up is not measured
        # Other programs' load on a small machine should not count against the
        # window: its user-interface thread (the thread whose id is the process
        # id) and this test get a higher priority. A wait on the network takes
        # as long at any priority.
        os.setpriority(os.PRIO_PROCESS, user.pid, -10)
        os.setpriority(os.PRIO_PROCESS, 0, -10)
        self.beat = Heartbeat(user.label_starting("Korvane"))
        self.sent = []

    def far_pings(self, since_ms):
        return [e for e in self.standin.log_entries("ping")
                if "host=10.77.0." in e.get("target", "") and e["at"] >= since_ms]

    def relay(self):
        """Sends to the selected unreachable contact and waits for its notice."""
        user = self.user
        self.sent.append("are you there? %d" % len(self.sent))
        user.send(self.sent[-1])
        noticed = self.beat.beat_for(90, until=lambda: user.thread_text().count(NOT_DELIVERED) == len(self.sent))
        self.assertTrue(noticed, "no failure notice within 90 s of sending to an unreachable contact; "
                        "the thread:\n" + user.thread_text())
        lines = user.thread_text().splitlines()
        self.assertRegex(lines[-2], r": %s$" % self.sent[-1].replace("?", r"\?"))
        self.assertRegex(lines[-1], r"\] system: " + NOT_DELIVERED + "$")

    def no_stalls(self, phases):
        # A real wait on the network stalls every time; an answer delayed by
        # another program's load on a small machine rarely twice in a row. So
        # a phase whose longest answer passed the bound runs once more, and
        # fails only when it stalls again.
        beat = self.beat
        report, stalled = [], []
        for name, body in phases:
            for attempt in (1, 2):
                first = beat.mark()
                body()
                s = Heartbeat.summary(beat.samples[first:])
                report.append("  %-34s %4d answers  median %5.1f ms  p99 %6.1f ms  longest %7.1f ms at %5.1f s"
                              % (name + (" (again)" if attempt == 2 else ""), s["count"], s["median_ms"],
                                 s["p99_ms"], s["max_ms"], s["at_s"]))
                if s["max_ms"] <= STALL_MS:
                    break
            else:
                stalled.append(name)
        print("heartbeat (AT-SPI getText every 20 ms):\n" + "\n".join(report))
        self.assertEqual(stalled, [], "the window's user-interface thread stalled over %.0f ms twice in a row:\n%s"
                         % (STALL_MS, "\n".join(report)))
        self.user.check_running()

    def test_no_stall_during_status_refreshes_search_and_a_failing_relay(self):
        self.start(scenario(), ("\u00b7 WebHub connected", "\u00b7 WebHub available \u2014 reconnecting"))
        user, beat, combo = self.user, self.beat, self.combo
        network, search = user.network_combo(), user.texts()[0]

        def refresh():
            since = int(time.time() * 1000)
            beat.beat_for(22)
            self.assertGreaterEqual(len(self.far_pings(since)), 10,
                                    "the window probed the unreachable contacts less than once in 22 s")

        def network_change():
            user.select(network, lambda item: "(%s)" % NET_OTHER in item)
            beat.beat_for(4)
            since = int(time.time() * 1000)
            user.select(network, lambda item: "(%s)" % NET_FAR in item)
            beat.beat_for(8)
            # The same contacts keep their states and their place in the probes'
            # round (about one a second here): a network change neither stops
            # nor restarts it.
            self.assertGreaterEqual(len(self.far_pings(since)), 4, "the probes stopped across a network change")

        def searching():
            search.queryEditableText().setTextContents("Far 0")
            beat.beat_for(3)
            search.queryEditableText().setTextContents("")
            beat.beat_for(3)
            wait_until(lambda: user.selected_item(combo).startswith("\u25cb Far 00 "), "Far 00 selected again")

        self.no_stalls((("status refresh every 10 s", refresh), ("network change and back", network_change),
                        ("search and clearing it", searching), ("failing direct send, then relay", self.relay)))

    def test_no_stall_relaying_at_once_without_a_hub(self):
        # The service does not answer the start-up ping: no hub worker, every
        # message goes by relay straight from Send.
        self.start(scenario(disabledPaths=["/controller/comms/ping"]),
                   "\u00b7 Relay-only mode \u2014 local WebHub reachable")
        self.no_stalls((("relay at once, no hub", self.relay),))

    def test_closing_or_stopping_ends_at_once_while_network_work_waits(self):
        self.start(scenario(), ("\u00b7 WebHub connected", "\u00b7 WebHub available \u2014 reconnecting"))
        for way in ("close", "SIGTERM"):
            with self.subTest(way=way):
                if way == "SIGTERM":
                    self.open_window(("\u00b7 WebHub connected", "\u00b7 WebHub available \u2014 reconnecting"))
                user = self.user
                wid = user.window_id("Korvane")
                user.send("one for the road")  # a direct send, then a relay, wait on hosts that never answer
                network = user.network_combo()
                user.select(network, lambda item: "(%s)" % NET_OTHER in item)
                user.select(network, lambda item: "(%s)" % NET_FAR in item)  # ten probes in flight
                time.sleep(0.5)
                t0 = time.monotonic()
                if way == "close":
                    desktop.request_close(wid)
                else:
                    user.proc.terminate()
                rc = user.proc.wait(10)
                took = time.monotonic() - t0
                print("%s ended the window in %.3f s with status %d" % (way, took, rc))
                self.assertEqual(rc, 0)
                self.assertLess(took, 2.0, "the window took %.1f s to end" % took)

if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    probe = NamespacePair("kvs", None)
    probe.close()
    if not probe.ok:
        print("SKIP: network namespaces cannot be created here: %s" % probe.reason)
        sys.exit(77)
    unittest.main(verbosity=2, warnings="ignore")
