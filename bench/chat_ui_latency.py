"""The secure chat window's latencies, measured on the real window.

  - Send to echo: the echo peer of the stand-in's demo world is a saved
    contact; N times the compose box gets a text, Send is clicked through
    AT-SPI, and the clock runs until the thread view shows "echo: <text>"
    (its text read over AT-SPI every 2 ms). Median and p95.
  - Start to window: from spawning `korvane-ui secure_chat` (and, beside it,
    `korvane-ui join_prompt`) until its X window is mapped, polled every few
    milliseconds. Median over M starts each, after one unmeasured start.

Run on a private desktop (see chat_ui_latency.sh):
  bench/chat_ui_latency.sh [BUILD_DIR] [--messages N] [--starts M]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from korvane_testing.chat_window import ChatWindow, contact_record
from korvane_testing.desktop import sensitive, text_of, wait_until
from korvane_testing.standin import Standin

ECHO_PEER, ECHO_IP, HOME_LAB = "e60c4a7d21", "127.0.0.2", "c7d3a1f0e8b24a61"


def percentile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * (len(s) - 1) + 0.5))]


def send_to_echo(exe, standin, count):
    echo = contact_record(ECHO_PEER, "Echo", ECHO_IP, standin.webhub_port, HOME_LAB)
    w = ChatWindow(exe, standin.home, contacts=[echo])
    try:
        w.select_network("home-lab")
        wait_until(lambda: w.send_enabled() and w.contacts_shown()[0].startswith("\u25cf Echo"),
                   "the Echo contact selected and online", 40)
        thread, compose, send = w.texts()[1], w.compose_box(), w.button("Send")
        # The first message also opens the hub's path to the peer: not measured.
        w.send("warm-up")
        wait_until(lambda: "echo: warm-up" in text_of(thread), "the warm-up echo", 20)
        times = []
        for i in range(count):
            text = "bench message %d" % i
            want = "echo: " + text
            compose.queryEditableText().setTextContents(text)
            wait_until(lambda: text_of(compose) == text and sensitive(send), "the compose box filled")
            action = send.queryAction()
            start = time.perf_counter()
            action.doAction(0)
            deadline = start + 20
            while want not in text_of(thread):
                if time.perf_counter() > deadline:
                    raise AssertionError("no %r in the thread within 20 s" % want)
                time.sleep(0.002)
            times.append((time.perf_counter() - start) * 1000)
        return times
    finally:
        w.close()


def visible_windows(pid):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True)
    return r.stdout.split()


def start_to_window(exe, mode, service_home):
    """Milliseconds from spawning `exe mode` to its first mapped X window."""
    root = tempfile.mkdtemp(prefix="korvane-start-bench-")
    env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=os.path.join(root, ".config"),
               KORVANE_SERVICE_HOME=service_home)
    try:
        start = time.perf_counter()
        proc = subprocess.Popen([exe, mode], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            while not visible_windows(proc.pid):
                if proc.poll() is not None:
                    raise AssertionError("%s %s ended with status %d before showing a window"
                                         % (exe, mode, proc.returncode))
                if time.perf_counter() - start > 30:
                    raise AssertionError("%s %s showed no window within 30 s" % (exe, mode))
                time.sleep(0.002)
            return (time.perf_counter() - start) * 1000
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("--messages", type=int, default=50)
    ap.add_argument("--starts", type=int, default=10)
    args = ap.parse_args()
    exe = os.path.abspath(os.path.join(args.build_dir, "korvane-ui"))
    standin_exe = os.path.abspath(os.path.join(args.build_dir, "korvane-standin"))

    with Standin(standin_exe) as s:
        sends = send_to_echo(exe, s, args.messages)
        starts = {"secure_chat": [], "join_prompt": []}
        for mode in starts:
            start_to_window(exe, mode, s.home)  # caches warm
        for _ in range(args.starts):
            for mode in starts:
                starts[mode].append(start_to_window(exe, mode, s.home))

    print("%-40s %6s %10s %10s %10s" % ("measure", "runs", "median", "p95", "max"))
    print("%-40s %6d %7.1f ms %7.1f ms %7.1f ms" % ("Send click to the echo in the thread view", len(sends),
                                                     percentile(sends, 0.5), percentile(sends, 0.95), max(sends)))
    for mode, label in (("secure_chat", "start to window: korvane-ui secure_chat"),
                        ("join_prompt", "start to window: korvane-ui join_prompt")):
        t = starts[mode]
        print("%-40s %6d %7.1f ms %7.1f ms %7.1f ms" % (label, len(t), percentile(t, 0.5), percentile(t, 0.95),
                                                         max(t)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
