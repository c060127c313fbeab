"""Helpers for driving korvane-ui windows under Xvfb: processes, AT-SPI, X."""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import pyatspi  # noqa: E402

from . import waiting  # noqa: E402

TIMEOUT = 20.0


def wait_until(condition, what, timeout=TIMEOUT):
    # AT-SPI objects come and go while windows build: their errors mean "not yet".
    return waiting.wait_until(condition, what, timeout, interval=0.05, tolerate=(Exception,))


def title_is(actual, wanted):
    """Whether a window's title reads `wanted`. The chat window's title carries
    its unread count ("Korvane (3)"): it still answers to "Korvane"."""
    actual = (actual or "").strip()
    return actual == wanted or (wanted == "Korvane" and re.fullmatch(r"Korvane \(\d+\)", actual) is not None)


def accessible_app(pid, timeout=TIMEOUT):
    """The accessible application of process `pid`."""
    def find():
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == pid:
                return app
        return None
    return wait_until(find, "the accessible application of pid %d" % pid, timeout)


def find_accessible(root, role, name=None, what=None):
    """Waits for a descendant with this role (and stripped name)."""
    def match(o):
        if o is None or o.getRoleName() != role:
            return False
        shown = (o.name or "").strip()
        return name is None or (title_is(shown, name) if role == "frame" else shown == name)
    return wait_until(lambda: pyatspi.findDescendant(root() if callable(root) else root, match),
                      what or "%s %r" % (role, name))


class Process:
    """A korvane-ui process with its own home directory and captured output."""

    def __init__(self, argv, env=None, stdout_pipe=False):
        self.home = tempfile.mkdtemp(prefix="korvane-ui-test-")
        self.env = dict(os.environ if env is None else env)
        self.env.update(HOME=self.home,
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        KORVANE_SERVICE_HOME=os.path.join(self.home, "service"))
        os.makedirs(self.env["KORVANE_SERVICE_HOME"])
        self.out = open(os.path.join(self.home, "stdout"), "w+b")
        self.err = open(os.path.join(self.home, "stderr"), "w+b")
        # stdout_pipe: standard output is a pipe, read as the tray reads it.
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE if stdout_pipe else self.out,
                                     stderr=self.err, env=self.env)
        self.pid = self.proc.pid

    def finish(self, timeout=TIMEOUT):
        """Waits for the end; returns (status, stdout bytes, stderr bytes)."""
        rc = self.proc.wait(timeout=timeout)
        self.out.seek(0)
        self.err.seek(0)
        return rc, self.out.read(), self.err.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def output(self):
        with open(self.out.name, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_line(self, line, timeout=TIMEOUT):
        """Waits until the process has printed this whole line."""
        wait_until(lambda: line in self.output().splitlines(), "output line %r" % line, timeout)

    def running(self):
        return self.proc.poll() is None

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    # ---- AT-SPI ----

    def application(self):
        return accessible_app(self.pid)

    def find(self, role, name=None, root=None, what=None):
        """Waits for a showing accessible with this role (and stripped name)."""
        return find_accessible(root or self.application, role, name, what)

    # ---- X11 ----

    def window_ids(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid)],
                           capture_output=True, text=True)
        return [int(w) for w in r.stdout.split()]

    def window_id(self, title):
        def search():
            for wid in self.window_ids():
                r = subprocess.run(["xdotool", "getwindowname", str(wid)], capture_output=True, text=True)
                if title_is(r.stdout, title):
                    return wid
            return None
        return wait_until(search, "X window %r" % title)


def click(acc):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "activate", "press"):
            action.doAction(i)
            return
    raise AssertionError("no click action on %s %r" % (acc.getRoleName(), acc.name))


def sensitive(acc):
    return acc.getState().contains(pyatspi.STATE_SENSITIVE)


def text_of(acc):
    return acc.queryText().getText(0, -1)


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True)


def focus(wid):
    xdotool("windowfocus", "--sync", wid)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def request_close(wid):
    """Sends WM_DELETE_WINDOW, as a window manager's close button does."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    if not dpy:
        raise AssertionError("cannot open the X display")
    ev = _Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = wid
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0  # CurrentTime
    x.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


class Clipboard:
    """Owns the CLIPBOARD selection with a text, through xclip."""

    def __init__(self, text):
        self.proc = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-i"],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.proc.stdin.write(text.encode())
        self.proc.stdin.close()
        wait_until(lambda: subprocess.run(["xclip", "-selection", "clipboard", "-o"],
                                          capture_output=True).stdout == text.encode(), "the clipboard text")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


def without_display(env=None):
    e = dict(os.environ if env is None else env)
    for k in ("DISPLAY", "WAYLAND_DISPLAY"):
        e.pop(k, None)
    return e
