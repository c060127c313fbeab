"""Slow and hung desktop parts for the tray's stall tests and measurements.

- HungClipboardManager: owns the X selection CLIPBOARD_MANAGER and never
  answers anything (a copy that asks it to save the clipboard waits forever).
- ServiceProxy: a service directory whose port file points at a proxy in front
  of a stand-in service; the proxy passes requests on, delays every answer,
  accepts and never answers, or refuses changes with 500.
- Heartbeats: GetLayout round trips over dbusmenu, timed.
"""

import ctypes
import http.client
import os
import shutil
import socket
import socketserver
import tempfile
import threading
import time


class HungClipboardManager:
    def __init__(self):
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
            [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x11.XGetSelectionOwner.restype = ctypes.c_ulong
        x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        root = x11.XDefaultRootWindow(self.display)
        window = x11.XCreateSimpleWindow(self.display, root, 0, 0, 1, 1, 0, 0, 0)
        atom = x11.XInternAtom(self.display, b"CLIPBOARD_MANAGER", 0)
        x11.XSetSelectionOwner(self.display, atom, window, 0)
        x11.XFlush(self.display)
        if x11.XGetSelectionOwner(self.display, atom) != window:
            raise RuntimeError("could not take CLIPBOARD_MANAGER")

    def close(self):
        if self.display:
            self.x11.XCloseDisplay(self.display)
            self.display = None


def _read_request(sock):
    """One HTTP request: (method, path, headers dict, body) or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0") or 0)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return method, path, headers, body


class ServiceProxy:
    """Mode "pass", "slow" (each answer `delay` s late), "hang" (never answers)
    or "fail_changes" (POST and DELETE answered 500, GETs passed on)."""

    def __init__(self, standin, delay=1.8):
        self.standin = standin
        self.mode = "pass"
        self.delay = delay
        self.root = tempfile.mkdtemp(prefix="korvane-proxy-")
        self.home = os.path.join(self.root, "service")
        os.makedirs(self.home)
        for name in ("authtoken.secret", "local.conf"):
            if os.path.exists(os.path.join(standin.home, name)):
                shutil.copy(os.path.join(standin.home, name), self.home)
        self.held = []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                proxy._serve(self.request)

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        with open(os.path.join(self.home, "korvane.port"), "w") as f:
            f.write(str(self.port))
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _serve(self, sock):
        request = _read_request(sock)
        if request is None:
            return
        method, path, headers, body = request
        mode = self.mode
        if mode == "hang":
            self.held.append(sock)
            while self.mode == "hang" and sock in self.held:
                time.sleep(0.1)
            return
        if mode == "fail_changes" and method in ("POST", "DELETE"):
            status, reply = 500, b'{"error":"refused"}'
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.standin.port, timeout=10)
            conn.request(method, path, body=body or None,
                         headers={k: v for k, v in headers.items() if k in ("x-od7-auth", "content-type")})
            r = conn.getresponse()
            status, reply = r.status, r.read()
            conn.close()
        if mode == "slow":
            time.sleep(self.delay)
        try:
            sock.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % (status, len(reply)) + reply)
        except OSError:
            pass

    def close(self):
        self.mode = "pass"
        self.held = []
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.root, ignore_errors=True)


def heartbeats(menu, seconds, interval=0.05):
    """GetLayout round trips for `seconds`: the list of their durations (s)."""
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        menu.layout()
        out.append(time.monotonic() - start)
        time.sleep(interval)
    return out
