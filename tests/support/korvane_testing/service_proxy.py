"""A service directory whose port file points at a proxy in front of a
stand-in service; the proxy passes requests on, delays every answer, accepts
and never answers, or refuses changes with 500."""

import http.client
import os
import shutil
import socketserver
import tempfile
import threading
import time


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
