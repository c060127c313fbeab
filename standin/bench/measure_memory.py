"""Peak memory of korvane-standin under large chat traffic (a measurement, not a test).

    /usr/bin/python3 standin/bench/measure_memory.py [path/to/korvane-standin]

Three loads, each on a fresh stand-in: 300 relayed messages of 1 MB to this
node; the same followed by incoming polls until the queue is empty; and a hub
session that registers and never reads while 300 messages of 1 MB are sent to
it. Prints the peak resident size (VmHWM) after each.
"""
import json
import os
import socket
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from korvane_testing.standin import Standin  # noqa: E402

SELF = "8f3e2a91c4"
BODY = "m" * 1_000_000
COUNT = 300


def peak_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def relay_all(s):
    taken = 0
    for i in range(COUNT):
        data = json.dumps({"targetId": SELF, "senderId": "aaaaaaaaaa", "body": BODY}).encode()
        req = urllib.request.Request(s.url("/controller/comms/chat/relay"), data=data, method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            taken += b'"queued":true' in r.read()
    return taken


def poll_all(s):
    got = 0
    while True:
        answer = s.get("/controller/comms/chat/incoming?peerId=" + SELF)
        if not answer or not answer["messages"]:
            return got
        got += len(answer["messages"])


def frame(text):
    """A masked client text frame (mask key 0, so the payload stays as is)."""
    data = text.encode()
    n = len(data)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    return head + b"\0\0\0\0" + data


def hub_socket(port, target="/"):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  % target).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    return sock


def flood_idle_session(s):
    idle = hub_socket(s.webhub_port, "/?auth=" + s.token)
    idle.sendall(frame(json.dumps({"type": "register", "peerId": SELF, "networkId": "c7d3a1f0e8b24a61"})))
    time.sleep(0.2)
    sender = hub_socket(s.webhub_port)
    sender.settimeout(10)
    for _ in range(COUNT):
        sender.sendall(frame(json.dumps({"type": "chat_message", "targetId": SELF, "body": BODY})))
    time.sleep(1)
    idle.close()
    sender.close()


def main(argv):
    exe = argv[0] if argv else None
    for name, load in (("relay %d x 1 MB" % COUNT, lambda s: "taken %d" % relay_all(s)),
                       ("relay, then poll", lambda s: "taken %d, polled %d" % (relay_all(s), poll_all(s))),
                       ("hub session that never reads", lambda s: flood_idle_session(s) or "")):
        with Standin(executable=exe) as s:
            note = load(s)
            print("%-32s peak %7.1f MB  %s" % (name, peak_mb(s.proc.pid), note), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
