"""How the secure chat window holds up while a flood of messages arrives,
measured on the real window against the stand-in service.

A WebSocket client of this script's own joins the stand-in's hub (no token:
the hub takes chat messages from anyone, as a network member's would be)
and sends chat messages addressed to this node, which the hub hands to the
window's registered session. Two floods, each in a fresh window:

  (a) 2,000 messages of 1 KB from the saved contact Echo, whose thread is open;
  (b) 300 messages of ~200 KB from 300 made-up sender IDs that are not
      contacts (the hub takes frames up to 256 KiB).

Figures per flood:
  - the longest answer gap: an AT-SPI getText on the window's status label
    every 20 ms (an uncached call its main loop answers), from the first
    message sent until the last one shows (for (b): until a message from
    Echo sent after the 300 shows in the open thread, which arrives after
    them on the same session);
  - for (a), the time to show one more message with 100 and with 2,000 lines
    in the thread: from writing the frame to the hub until its text appears
    at the end of the thread view, read over AT-SPI every 2 ms (median of 5);
  - the window process's memory from /proc/PID/status: VmRSS before, the peak
    (VmHWM, reset before the flood) and VmRSS when the flood has shown, and
    VmRSS 10 s later;
  - how many of the messages sent the hub passed on to the window (its
    chat_delivery answers). The hub ends a session that falls 8 MB or 1,000
    frames behind, as any hub must; a window that stops reading then loses
    messages until it reconnects, and the count says so.
A flood that has not shown within --cap seconds (default 60) is reported as
"did not finish"; its figures are then those up to the cap.

Run on a private desktop (see chat_flood.sh):
  nice -n 19 bench/chat_flood.sh [BUILD_DIR] [--cap SECONDS] [--only a|b] [--standin EXE] [--pace-ms MS]
--standin measures one build's window against another build's stand-in;
--pace-ms pauses after each flood message, for a steadier stream.
"""
import argparse
import base64
import json
import os
import queue
import socket
import struct
import sys
import threading
import time

from gi.repository import GLib

from korvane_testing.chat_people import Heartbeat
from korvane_testing.chat_window import ChatWindow, contact_record
from korvane_testing.desktop import text_of, wait_until
from korvane_testing.standin import Standin

NODE, ECHO, HOME_LAB = "8f3e2a91c4", "e60c4a7d21", "c7d3a1f0e8b24a61"
WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
         "quebec romeo sierra tango uniform victor whiskey xray yankee zulu ").split()


def body_of(size, tag):
    """A readable body of `size` bytes starting with `tag`."""
    out, n = [tag], len(tag)
    i = 0
    while n < size:
        w = WORDS[i % len(WORDS)]
        out.append(w)
        n += len(w) + 1
        i += 1
    return " ".join(out)[:size]


class HubClient:
    """A plain WebSocket client on the stand-in's hub: sends text frames and
    collects the hub's chat_delivery answers (a reader thread; pings are
    answered)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the hub closed during the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("the hub refused the upgrade: %r" % head[:80])
        self.pending = head.split(b"\r\n\r\n", 1)[1]
        self.sock.settimeout(None)
        self.deliveries = queue.Queue()
        self.send_lock = threading.Lock()
        self.closed = False
        self.sent = self.delivered = 0
        threading.Thread(target=self._read_loop, daemon=True).start()

    def _frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
        masked = (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big") if n else b""
        return head + mask + masked

    def send_json(self, doc):
        frame = self._frame(0x1, json.dumps(doc).encode())
        with self.send_lock:
            self.sock.sendall(frame)

    def _read_exact(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def _read_loop(self):
        try:
            while True:
                b0, b1 = self._read_exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._read_exact(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._read_exact(8))[0]
                payload = self._read_exact(n)
                opcode = b0 & 0x0F
                if opcode == 0x9:
                    with self.send_lock:
                        self.sock.sendall(self._frame(0xA, payload))
                elif opcode == 0x8:
                    break
                elif opcode == 0x1:
                    doc = json.loads(payload)
                    if doc.get("type") == "chat_delivery":
                        self.delivered += bool(doc.get("delivered"))
                        self.deliveries.put(bool(doc.get("delivered")))
        except (EOFError, OSError, ValueError):
            pass
        self.closed = True
        self.deliveries.put(None)

    def chat(self, sender, body, name=""):
        self.sent += 1
        self.send_json({"type": "chat_message", "networkId": HOME_LAB, "senderId": sender, "senderName": name,
                        "targetId": NODE, "body": body, "at": int(time.time() * 1000)})

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def memory(pid):
    """VmRSS and VmHWM of a process in MB."""
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    out[key] = int(value.split()[0]) / 1024.0
    except OSError:
        pass
    return out


def reset_peak(pid):
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Beat(Heartbeat):
    """The heartbeat, also through a window so busy that AT-SPI gives up on
    an answer: that beat counts as long as the call waited, and is counted
    as unanswered."""

    def __init__(self, label, period=0.02):
        super().__init__(label, period)
        self.unanswered = 0
        self.answered = []  # one flag per sample

    def beat_for(self, seconds, until=None, every=10):
        end = time.monotonic() + seconds
        n = 0
        next_at = time.monotonic()
        while time.monotonic() < end:
            t0 = time.monotonic()
            try:
                self.text.getText(0, -1)
                self.answered.append(True)
            except GLib.Error:
                self.unanswered += 1
                self.answered.append(False)
            self.samples.append((t0 - self.began, time.monotonic() - t0))
            n += 1
            if until is not None and n % every == 0 and until():
                return True
            next_at += self.period
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_at = time.monotonic()
        return False

    def longest_silence(self, first):
        """The longest time from an ask to the next answer (over asks given up
        on), in ms, from sample `first` on."""
        longest, waiting_since = 0.0, None
        for (at, took), ok in zip(self.samples[first:], self.answered[first:]):
            if waiting_since is None:
                waiting_since = at
            if ok:
                longest = max(longest, at + took - waiting_since)
                waiting_since = None
        if waiting_since is not None and first < len(self.samples):
            at, took = self.samples[-1]
            longest = max(longest, at + took - waiting_since)
        return longest * 1000


class Flood:
    """One fresh window with Echo as the open contact, and a hub client."""

    def __init__(self, exe, standin, pace):
        self.w = ChatWindow(exe, standin.home, contacts=[contact_record(ECHO, "Echo", "127.0.0.2",
                                                                         standin.webhub_port, HOME_LAB)])
        self.pid = self.w.p.pid
        self.pace = pace
        self.hub = HubClient(standin.webhub_port)
        w = self.w
        w.select_network("home-lab")
        wait_until(lambda: w.send_enabled() and w.contacts_shown()[0].startswith("\u25cf Echo"),
                   "the Echo contact selected and online", 40)
        self.thread = w.texts()[1].queryText()
        status = next(lab for lab in w.all("label") if text_of(lab).startswith("Korvane"))
        self.beat = Beat(status)
        # The window registers on the hub a moment after it shows the hub as
        # connected: until then the hub answers delivered=false.
        deadline = time.monotonic() + 30
        while True:
            self.hub.chat(ECHO, "warm-up", "Echo")
            if self.hub.deliveries.get(timeout=10):
                break
            if time.monotonic() > deadline:
                raise AssertionError("the hub never delivered to the window")
            time.sleep(0.5)
        wait_until(lambda: self.tail_has("warm-up"), "the warm-up message shown", 20)
        time.sleep(2)  # start-up is not measured

    def tail_has(self, text):
        try:
            n = self.thread.characterCount
            return text in self.thread.getText(max(0, n - 2048), n)
        except GLib.Error:  # no answer in time: not shown yet
            return False

    def show_one(self, tag, cap):
        """Milliseconds from sending one message from Echo to its text at the
        end of the thread view; None past `cap` seconds."""
        body = body_of(64, tag)
        start = time.perf_counter()
        self.hub.chat(ECHO, body, "Echo")
        while not self.tail_has(tag):
            if time.perf_counter() - start > cap:
                return None
            time.sleep(0.002)
        return (time.perf_counter() - start) * 1000

    def send_in_background(self, messages):
        """Sends (sender, body) pairs from another thread; returns the thread."""
        def run():
            for sender, body in messages:
                self.hub.chat(sender, body)
                if self.pace:
                    time.sleep(self.pace)
        t = threading.Thread(target=run, daemon=True)
        t.start()
        return t

    def flood(self, messages, last_tag, deadline):
        """Heartbeats while the messages are sent, until `last_tag` shows or
        the deadline passes. Returns whether it showed, and the seconds it took."""
        start = time.monotonic()
        sender = self.send_in_background(messages)
        shown = self.beat.beat_for(max(0.0, deadline - time.monotonic()), until=lambda: self.tail_has(last_tag))
        sender.join(0.1)
        time.sleep(0.2)  # the hub's last delivery answers
        return shown, time.monotonic() - start

    def counts(self):
        return self.hub.sent, self.hub.delivered

    def close(self):
        self.hub.close()
        self.w.p.close()


def flood_open_thread(exe, standin, cap, pace, count=2000, size=1024):
    f = Flood(exe, standin, pace)
    try:
        before = memory(f.pid)
        reset_peak(f.pid)
        deadline = time.monotonic() + cap
        mark, silent, counts = f.beat.mark(), f.beat.unanswered, f.counts()
        first = [(ECHO, body_of(size, "flood-a-%04d" % i)) for i in range(99)]
        finished, took = f.flood(first, "flood-a-0098", deadline)
        at_100 = [f.show_one("one-more-100-%d" % i, 10) for i in range(5)] if finished else []
        rest = [(ECHO, body_of(size, "flood-a-%04d" % i)) for i in range(99, count)]
        if finished:
            finished, more = f.flood(rest, "flood-a-%04d" % (count - 1), deadline)
            took += more
        gap = dict(Heartbeat.summary(f.beat.samples[mark:]), unanswered=f.beat.unanswered - silent,
                   silence_ms=f.beat.longest_silence(mark))
        end = memory(f.pid)
        hub = [now - then for now, then in zip(f.counts(), counts)]
        at_2000 = [f.show_one("one-more-2000-%d" % i, 10) for i in range(5)] if finished else []
        f.beat.beat_for(10)
        after = memory(f.pid)
        return {"finished": finished, "took": took, "gap": gap, "at_100": at_100, "at_2000": at_2000,
                "before": before, "end": end, "after": after, "hub": hub}
    finally:
        f.close()


def flood_strangers(exe, standin, cap, pace, count=300, size=200_000):
    f = Flood(exe, standin, pace)
    try:
        before = memory(f.pid)
        reset_peak(f.pid)
        deadline = time.monotonic() + cap
        mark, silent, counts = f.beat.mark(), f.beat.unanswered, f.counts()
        messages = [("5a%08x" % (0x100 + i), body_of(size, "flood-b-%03d" % i)) for i in range(count)]
        messages.append((ECHO, body_of(64, "flood-b-done")))
        finished, took = f.flood(messages, "flood-b-done", deadline)
        gap = dict(Heartbeat.summary(f.beat.samples[mark:]), unanswered=f.beat.unanswered - silent,
                   silence_ms=f.beat.longest_silence(mark))
        end = memory(f.pid)
        hub = [now - then for now, then in zip(f.counts(), counts)]
        f.beat.beat_for(10)
        after = memory(f.pid)
        return {"finished": finished, "took": took, "gap": gap, "before": before, "end": end, "after": after,
                "hub": hub}
    finally:
        f.close()


def median(values):
    done = sorted(v for v in values if v is not None)
    if not done or len(done) < len(values):
        return "did not show"
    return "%.1f ms" % done[len(done) // 2]


def report(name, r):
    print("\n%s: %s" % (name, "shown in %.1f s" % r["took"] if r["finished"]
                          else "DID NOT FINISH: not shown after %.0f s" % r["took"]))
    g = r["gap"]
    print("  %-44s %d of %d sent" % ("passed on to the window by the hub", r["hub"][1], r["hub"][0]))
    print("  %-44s %d asked, median %.1f ms, p99 %.1f ms, longest %.1f ms%s" % (
        "AT-SPI answers during the flood", g["count"], g["median_ms"], g["p99_ms"], g["max_ms"],
        "; %d given up by AT-SPI, longest time without an answer %.1f ms" % (g["unanswered"], g["silence_ms"])
        if g["unanswered"] else ""))
    if "at_100" in r:
        print("  %-44s %s" % ("one more message shown, 100 lines", median(r["at_100"]) if r["at_100"] else "-"))
        print("  %-44s %s" % ("one more message shown, 2,000 lines", median(r["at_2000"]) if r["at_2000"] else "-"))
    mb = lambda m, k: "%.0f MB" % m[k] if k in m else "?"  # noqa: E731
    print("  %-44s before %s | peak %s, at end %s | 10 s later %s" % (
        "window memory (VmRSS; peak = VmHWM)", mb(r["before"], "VmRSS"), mb(r["end"], "VmHWM"),
        mb(r["end"], "VmRSS"), mb(r["after"], "VmRSS")))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--cap", type=float, default=60.0, help="seconds a flood may take to show (default 60)")
    ap.add_argument("--only", choices=("a", "b"))
    ap.add_argument("--standin", help="the stand-in to use (default: the build's)")
    ap.add_argument("--pace-ms", type=float, default=0.0,
                    help="a pause after each flood message (default 0: as fast as the hub takes them)")
    args = ap.parse_args()
    exe = os.path.abspath(os.path.join(args.build_dir, "korvane-ui"))
    standin_exe = os.path.abspath(args.standin or os.path.join(args.build_dir, "korvane-standin"))
    print("window: %s\nstand-in: %s" % (exe, standin_exe))
    pace = args.pace_ms / 1000.0
    with Standin(standin_exe) as s:
        if args.only in (None, "a"):
            report("(a) 2,000 messages of 1 KB into the open thread", flood_open_thread(exe, s, args.cap, pace))
        if args.only in (None, "b"):
            report("(b) 300 messages of ~200 KB from 300 strangers", flood_strangers(exe, s, args.cap, pace))
    return 0


if __name__ == "__main__":
    sys.exit(main())
