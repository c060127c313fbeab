"""What happens to a message that the contact's hub does not take, in the real
window against the stand-in: the relay, and the notice when that fails too."""
import sys
import unittest

from korvane_testing.chat_window import ChatWindow, combo_items, contact_record, demo_scenario
from korvane_testing.desktop import wait_until
from korvane_testing.standin import Standin

import os

EXE = None
STANDIN = os.environ.get("KORVANE_STANDIN", "")
HOME_LAB = "c7d3a1f0e8b24a61"
ECHO, QUIET, REFUSING = "e60c4a7d21", "5d1b9e0f37", "a1b2c3d4e5"
NOTICE = ("Message not delivered \u2014 check contact IP:port, webhub bind, and install-secure-chat-deps.sh "
          "on both machines")


def world(disabled_paths=()):
    s = demo_scenario(STANDIN)
    s["peers"].append({"address": REFUSING, "ip": "127.0.0.4", "name": "Refuser", "behavior": "refusing"})
    s["networks"][0]["members"].append(REFUSING)
    s["disabledPaths"] = list(disabled_paths)
    return s


def contacts(hub):
    # Listed by name: Echo, Quiet, Refuser (all offline or online, the order holds within each group).
    return [contact_record(ECHO, "Echo", "127.0.0.2", hub, HOME_LAB),
            contact_record(QUIET, "Quiet", "127.0.0.3", hub, HOME_LAB),
            contact_record(REFUSING, "Refuser", "127.0.0.4", hub, HOME_LAB)]


def thread_texts(w):
    # "[Mon 01 12:00] label: text" -> "label: text"
    return [line.split("] ", 1)[1] for line in w.thread().splitlines() if "] " in line]


class Delivery(unittest.TestCase):
    disabled = ()

    def setUp(self):
        self.standin = Standin(scenario_json=world(self.disabled), request_log=True).start()
        self.addCleanup(self.standin.close)
        self.w = ChatWindow(EXE, self.standin.home, contacts=contacts(self.standin.webhub_port))
        self.addCleanup(self.w.close)
        self.w.select_network("home-lab")
        wait_until(lambda: len([i for i in self.w.contacts_shown() if " \u00b7 127.0.0." in i]) == 3,
                   "the three contacts listed")

    def select(self, name):
        # A status refresh may re-sort the list (online first) between reading it and choosing.
        def chosen():
            if self.w.thread_header().startswith(name + " ("):
                return True
            index = next(i for i, item in enumerate(self.w.contacts_shown()) if (" %s \u00b7" % name) in item)
            self.w.contact_combo().querySelection().selectChild(index)
            return False
        wait_until(chosen, "%s selected (header %r)" % (name, self.w.thread_header()))

    def relays_to(self, host):
        return [e for e in self.standin.log_entries()
                if e.get("kind") == "relay" and e.get("local", "").startswith(host + ":")]

    def thread_of(self, name):
        self.select(name)
        return thread_texts(self.w)


class HubDoesNotDeliver(Delivery):
    def test_a_silent_contact_gets_the_notice_in_its_own_thread_after_the_user_moved_on(self):
        self.select("Quiet")
        self.w.send("are you there?")
        self.select("Echo")  # at once, while the direct send is still being tried
        self.w.send("hello echo")
        wait_until(lambda: any(t.endswith("echo: hello echo") for t in thread_texts(self.w)), "the echo")
        self.assertNotIn("system: " + NOTICE, thread_texts(self.w))
        self.select("Quiet")
        wait_until(lambda: thread_texts(self.w)[-1:] == ["system: " + NOTICE],
                   "the notice in Quiet's thread (shows %r)" % thread_texts(self.w))
        lines = thread_texts(self.w)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].endswith(": are you there?"), lines)

    def test_a_refusing_hub_hands_over_to_the_relay_without_a_notice(self):
        self.select("Refuser")
        self.w.send("through the relay")
        wait_until(lambda: self.relays_to("127.0.0.4"), "a relay to the contact's service")
        body = self.relays_to("127.0.0.4")[0]["body"]
        self.assertIn('"body":"through the relay"', body)
        self.assertIn('"targetId":"%s"' % REFUSING, body)
        # Its answer comes back by relay and the incoming poll.
        wait_until(lambda: any(t.endswith("echo: through the relay") for t in thread_texts(self.w)),
                   "the answer (shows %r)" % thread_texts(self.w))
        self.w.barrier()
        self.assertNotIn("system: " + NOTICE, thread_texts(self.w))
        self.assertEqual(len(self.relays_to("127.0.0.4")), 1)


class WithoutTheHub(Delivery):
    # The service does not answer the hub ping: no hub worker, every message goes by relay at once.
    disabled = ("/controller/comms/ping",)

    def test_status_tells_relay_only_and_messages_go_by_relay(self):
        wait_until(lambda: self.w.core_status().endswith("Relay-only mode \u2014 local WebHub reachable"),
                   "the relay-only status (shows %r)" % self.w.core_status())
        self.select("Echo")
        self.w.send("no hub here")
        wait_until(lambda: self.relays_to("127.0.0.2"), "a relay to the echo peer")
        wait_until(lambda: any(t.endswith("echo: no hub here") for t in thread_texts(self.w)), "the echo")
        self.assertFalse([e for e in self.standin.log_entries()
                          if e.get("kind") == "hub_open" and e.get("site") == ECHO])
        self.select("Quiet")
        self.w.send("anyone?")
        wait_until(lambda: thread_texts(self.w)[-1:] == ["system: " + NOTICE], "the notice")


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2, warnings="ignore")
