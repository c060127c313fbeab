"""Runs a korvane-standin for a script or GUI test.

    from korvane_testing.standin import Standin
    with Standin() as s:                       # demo world, free ports
        env = dict(os.environ, KORVANE_SERVICE_HOME=s.home)
        ...  s.port, s.webhub_port, s.token, s.get("/status")

The stand-in gets a fresh service directory and is stopped (SIGTERM, then
SIGKILL) when the block ends. Standin(request_log=True) turns on its request
log; s.log_entries() reads it (one dict per hub frame or chat request).
Other options go in extra_args, e.g. ["--hub-ping-seconds", "5"]. Its path comes from the argument, else
$KORVANE_STANDIN, else korvane-standin beside $KORVANE_BUILD_DIR, else build/.

Run as a script it starts one and prints shell assignments, then stays in the
foreground until stopped:  PYTHONPATH=tests/support /usr/bin/python3 -m korvane_testing.standin [--scenario FILE]
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

_STARTED = re.compile(r"API http://127\.0\.0\.1:(\d+)/, hub ws://127\.0\.0\.1:(\d+)/")


def default_executable():
    if os.environ.get("KORVANE_STANDIN"):
        return os.environ["KORVANE_STANDIN"]
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    build = os.environ.get("KORVANE_BUILD_DIR", os.path.join(repo, "build"))
    return os.path.join(build, "korvane-standin")


class Standin:
    def __init__(self, executable=None, scenario=None, scenario_json=None, port=0, webhub_port=0,
                 home=None, timeout=10.0, request_log=False, extra_args=(), command_prefix=()):
        self.executable = executable or default_executable()
        self.root = tempfile.mkdtemp(prefix="korvane-standin-")
        self.home = home or os.path.join(self.root, "service")
        self.log = os.path.join(self.root, "standin.log")
        self.scenario = scenario
        if scenario_json is not None:
            self.scenario = os.path.join(self.root, "scenario.json")
            with open(self.scenario, "w") as f:
                f.write(scenario_json if isinstance(scenario_json, str) else json.dumps(scenario_json))
        self.requested = (port, webhub_port)
        self.request_log = os.path.join(self.root, "requests.log") if request_log else None
        self.extra_args = list(extra_args)
        self.command_prefix = list(command_prefix)  # e.g. ["ip", "netns", "exec", NS]
        self.timeout = timeout
        self.proc = None
        self.port = self.webhub_port = 0
        self.token = ""

    def start(self):
        args = self.command_prefix + [self.executable, "--home", self.home, "--port", str(self.requested[0]),
                "--webhub-port", str(self.requested[1])]
        if self.scenario:
            args += ["--scenario", self.scenario]
        if self.request_log:
            args += ["--request-log", self.request_log]
        args += self.extra_args
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + self.timeout
        while True:
            if self.proc.poll() is not None:
                self._fail("exited before it was ready")
            m = _STARTED.search(self.output())
            port_file = os.path.join(self.home, "korvane.port")
            if m and os.path.exists(port_file):
                self.port, self.webhub_port = int(m.group(1)), int(m.group(2))
                with open(os.path.join(self.home, "authtoken.secret")) as f:
                    self.token = f.read().strip()
                if self.token and self.get_status_code("/status") == 200:
                    return self
            if time.monotonic() > deadline:
                self._fail("not ready after %.0f s" % self.timeout)
            time.sleep(0.02)

    def _fail(self, why):
        out = self.output()
        self.close()
        raise RuntimeError("korvane-standin %s; its output:\n%s" % (why, out))

    def output(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_entries(self, kind=None):
        """The request log's entries so far, optionally of one kind."""
        entries = []
        try:
            with open(self.request_log, encoding="utf-8") as f:
                for line in f:
                    if line.endswith("\n"):  # a line still being written is left for later
                        entries.append(json.loads(line))
        except (OSError, TypeError):
            return []
        return [e for e in entries if kind is None or e["kind"] == kind]

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def request(self, method, path, body=None, auth=True):
        req = urllib.request.Request(self.url(path), method=method,
                                     data=None if body is None else body.encode())
        if auth:
            req.add_header("X-OD7-Auth", self.token)
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, ""
        except OSError:
            return 0, ""

    def get(self, path):
        status, body = self.request("GET", path)
        return json.loads(body) if status == 200 else None

    def get_status_code(self, path):
        return self.request("GET", path)[0]

    def stop(self, grace=5.0):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(grace)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def main(argv):
    scenario = None
    if len(argv) >= 2 and argv[0] == "--scenario":
        scenario = argv[1]
    with Standin(scenario=scenario) as s:
        print("KORVANE_SERVICE_HOME=%s" % s.home)
        print("KORVANE_STANDIN_PORT=%d" % s.port)
        print("KORVANE_STANDIN_WEBHUB_PORT=%d" % s.webhub_port, flush=True)
        stop = []
        signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
        signal.signal(signal.SIGINT, lambda *a: stop.append(1))
        while not stop and s.proc.poll() is None:
            time.sleep(0.2)


if __name__ == "__main__":
    main(sys.argv[1:])
