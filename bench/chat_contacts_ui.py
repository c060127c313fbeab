"""The secure chat window with a large contact book, measured on the real
window through AT-SPI (the contact list's row count read every millisecond):

  - start to list: from spawning `korvane-ui secure_chat` to its window
    shown, and from the window shown to the list holding every contact;
  - a Search keystroke to the list updated: one character typed into an
    empty Search box ("7", which keeps a few hundred contacts), and one
    typed at the end of "friend 12" (one hundred to eleven);
  - clearing the search ("7" to empty) to every contact listed again;
  - idle CPU: the window's process over S seconds once its probes settled.

Contacts are on the IPv6 loopback at a closed port, so every probe ends at
once (offline). Medians over R rounds.
  bench/chat_contacts_ui.sh [BUILD_DIR] [--contacts N] [--rounds R] [--idle-seconds S]
"""
import argparse
import os
import subprocess
import sys
import time

from korvane_testing.chat_window import ChatWindow, contact_record
from korvane_testing.desktop import wait_until
from korvane_testing.standin import Standin

HOME_LAB = "c7d3a1f0e8b24a61"
PORT = 9


def book(n):
    return [contact_record("%010x" % (i + 1), "Friend %04d" % i, "[::1]", PORT, HOME_LAB) for i in range(n)]


def matches(record, query):
    """The window's search rule, for the expected row counts (every contact is offline)."""
    fields = (record["name"].lower(), record["peer_id"].lower(), record["ip"].lower(),
              "%s:%d" % (record["ip"], record["port"]))
    return any(query in f for f in fields) or query in ("offline", "unreachable")


def visible_windows(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True)
    return r.stdout.split()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_rows(table, count, limit=30.0, start=None):
    """Milliseconds from `start` (now by default) until the list holds `count` rows."""
    start = start if start is not None else time.perf_counter()
    while table.nRows != count:
        if time.perf_counter() - start > limit:
            raise AssertionError("the list holds %d rows, not %d, after %.0f s" % (table.nRows, count, limit))
        time.sleep(0.001)
    return (time.perf_counter() - start) * 1000


def settle(pid, limit=60.0):
    """Waits until the process used under 5 % of a core over a second (its probes are done)."""
    deadline = time.perf_counter() + limit
    while time.perf_counter() < deadline:
        before = cpu_seconds(pid)
        time.sleep(1)
        if cpu_seconds(pid) - before < 0.05:
            return
    raise AssertionError("the window never went idle")


def median(values):
    s = sorted(values)
    return s[len(s) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--contacts", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--idle-seconds", type=int, default=20)
    args = ap.parse_args()
    exe = os.path.abspath(os.path.join(args.build_dir, "korvane-ui"))
    standin_exe = os.path.abspath(os.path.join(args.build_dir, "korvane-standin"))
    records = book(args.contacts)

    def count(query):
        return len([r for r in records if matches(r, query)]) or 1  # none: the placeholder row

    with Standin(standin_exe) as s:
        spawned = time.perf_counter()
        w = ChatWindow(exe, s.home, contacts=records)
        try:
            while not visible_windows(w.p.pid):
                if time.perf_counter() - spawned > 120:
                    raise AssertionError("no window within 120 s")
                time.sleep(0.002)
            shown = time.perf_counter()
            table = w.contact_table().queryTable()
            wait_rows(table, len(records), 120)
            listed = time.perf_counter()
            settle(w.p.pid)
            search = w.search_entry()
            edit = search.queryEditableText()
            first, narrow, clear = [], [], []
            # The box's change is handled within the call that makes it: the clock starts before it.
            for _ in range(args.rounds):
                t = time.perf_counter()
                edit.insertText(0, "7", 1)
                first.append(wait_rows(table, count("7"), start=t))
                t = time.perf_counter()
                edit.setTextContents("")
                clear.append(wait_rows(table, len(records), start=t))
                edit.setTextContents("friend 12")
                wait_rows(table, count("friend 12"))
                t = time.perf_counter()
                edit.insertText(len("friend 12"), "3", 1)
                narrow.append(wait_rows(table, count("friend 123"), start=t))
                edit.setTextContents("")
                wait_rows(table, len(records))
            settle(w.p.pid)
            before, t0 = cpu_seconds(w.p.pid), time.perf_counter()
            time.sleep(args.idle_seconds)
            idle = (cpu_seconds(w.p.pid) - before) / (time.perf_counter() - t0)
        finally:
            w.close()

    n = len(records)
    print("contacts: %d (%d rounds)" % (n, args.rounds))
    print("start to window shown: %.0f ms; window shown to every contact listed: %.0f ms"
          % ((shown - spawned) * 1000, (listed - shown) * 1000))
    print("Search keystroke, '' -> '7' (%d rows): %.1f ms median, %.1f ms max"
          % (count("7"), median(first), max(first)))
    print("Search keystroke, 'friend 12' -> 'friend 123' (%d rows): %.1f ms median, %.1f ms max"
          % (count("friend 123"), median(narrow), max(narrow)))
    print("clearing the search ('7' -> '', %d rows): %.1f ms median, %.1f ms max" % (n, median(clear), max(clear)))
    print("idle CPU: %.2f %% of one core over %d s" % (idle * 100, args.idle_seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
