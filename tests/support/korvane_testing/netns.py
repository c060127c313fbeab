"""Network namespaces for tests of what crosses a network.

    from korvane_testing.netns import NamespacePair, in_namespace, NamespacedStandin
    with NamespacePair("kvp", "10.213.79.1", "10.213.79.2") as ns:
        if not ns.ok: skip(ns.reason)
        subprocess.Popen(ns.exec_prefix(ns.a) + ["prog"])   # runs inside ns.a
        in_namespace(ns.b, lambda: socket.create_connection(...))

Two namespaces joined by a veth pair ("kva" in a, "kvb" in b), loopback up in
both. A side given no address is a far end that never answers: with the other
side at 10.77.0.1/24, every other address of that /24 gets no ARP reply, so a
connection to it times out (or fails with "no route to host" after about 3 s).
Needs root and iproute2; `ok` stays false otherwise, with the reason in
`reason`. Everything is removed again by close().

Programs run inside a namespace still reach the desktop of with-desktop.sh:
Xvfb, the session bus and the accessibility bus all listen on socket files,
which every network namespace sees. (Abstract unix sockets are per network
namespace; X clients fall back from the abstract socket to the file.)
"""

import ctypes
import os
import shutil
import subprocess
import threading

from .standin import Standin

CLONE_NEWNET = 0x40000000


def _sh(*args):
    return subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


class NamespacePair:
    def __init__(self, prefix, ip_a, ip_b=None, prefix_len=24):
        # The process id keeps two runs apart; the prefix two tests.
        tag = str(os.getpid() % 100000)
        self.a, self.b = prefix + "a" + tag, prefix + "b" + tag
        self.ok = False
        self.reason = ""
        self._created = []
        if os.geteuid() != 0:
            self.reason = "network namespaces need root (running as uid %d)" % os.geteuid()
            return
        if shutil.which("ip") is None:
            self.reason = "the ip command (iproute2) is not installed"
            return
        steps = []
        for ns in (self.a, self.b):
            _sh("ip", "netns", "del", ns)  # left over by a killed run with the same process id
            steps.append(("ip", "netns", "add", ns))
        steps.append(("ip", "-n", self.a, "link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", self.b))
        for ns, dev, ip in ((self.a, "kva", ip_a), (self.b, "kvb", ip_b)):
            if ip:
                steps.append(("ip", "-n", ns, "addr", "add", "%s/%d" % (ip, prefix_len), "dev", dev))
            steps.append(("ip", "-n", ns, "link", "set", dev, "up"))
            steps.append(("ip", "-n", ns, "link", "set", "lo", "up"))
        for step in steps:
            r = _sh(*step)
            if r.returncode != 0:
                self.reason = "cannot set up network namespaces: `%s` failed: %s" % (" ".join(step), r.stderr.strip())
                return
            if step[:3] == ("ip", "netns", "add"):
                self._created.append(step[3])
        self.ok = True

    @staticmethod
    def exec_prefix(ns):
        return ["ip", "netns", "exec", ns]

    def close(self):
        for ns in self._created:
            _sh("ip", "netns", "del", ns)  # takes its end of the veth pair, and so the pair, with it
        self._created = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def in_namespace(ns, fn):
    """fn() on a thread that entered network namespace `ns`, so the sockets it
    opens live there. Returns its result, or raises what it raised."""
    result = {}

    def run():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open("/var/run/netns/" + ns, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "cannot enter network namespace " + ns)
            finally:
                os.close(fd)
            result["value"] = fn()
        except BaseException as e:  # handed to the caller
            result["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


class NamespacedStandin(Standin):
    """A stand-in service run inside a network namespace; its requests from the
    test are made from inside that namespace too."""

    def __init__(self, namespace, **kwargs):
        super().__init__(command_prefix=NamespacePair.exec_prefix(namespace), **kwargs)
        self.namespace = namespace

    def request(self, method, path, body=None, auth=True):
        parent = super()
        return in_namespace(self.namespace, lambda: parent.request(method, path, body, auth))
