"""The python helper that GUI tests use to run a stand-in."""

import os
import sys
import unittest

from korvane_testing.standin import Standin


class StandinHelperTest(unittest.TestCase):
    def test_starts_answers_and_cleans_up(self):
        s = Standin()
        with s:
            self.assertGreater(s.port, 0)
            self.assertGreater(s.webhub_port, 0)
            self.assertEqual(s.get("/status")["address"], "8f3e2a91c4")
            self.assertEqual(s.request("GET", "/status", auth=False)[0], 401)
            self.assertEqual(s.get("/app/api/webrtc-config")["webhubPort"], s.webhub_port)
            root = s.root
        self.assertEqual(s.proc.returncode, 0)
        self.assertFalse(os.path.exists(root))

    def test_scenario_and_startup_failure(self):
        with Standin(scenario_json={"networks": [{"id": "1111222233334444", "joined": True}]}) as s:
            self.assertEqual([n["id"] for n in s.get("/network")], ["1111222233334444"])
        with self.assertRaises(RuntimeError) as err:
            Standin(scenario_json="{").start()
        self.assertIn("not valid JSON", str(err.exception))

    def test_request_log_and_extra_args(self):
        with Standin(request_log=True, extra_args=["--hub-ping-seconds", "5"]) as s:
            status, _ = s.request("GET", "/controller/comms/ping?host=127.0.0.9")
            self.assertEqual(status, 200)
            s.get("/status")  # not a chat request
            pings = s.log_entries("ping")
            self.assertEqual(len(pings), 1)
            self.assertEqual(pings[0]["target"], "/controller/comms/ping?host=127.0.0.9")
            self.assertIn(["x-od7-auth", "<token>"], [[n.lower(), v] for n, v in pings[0]["headers"]])
            self.assertEqual([e["kind"] for e in s.log_entries()], ["ping"])
        with self.assertRaises(RuntimeError) as err:
            Standin(extra_args=["--hub-ping-seconds", "0"]).start()
        self.assertIn("--hub-ping-seconds", str(err.exception))

    unittest.main()
