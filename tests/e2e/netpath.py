"""A lossy, delayed network path between a server and a device, for the tests and the
benchmarks: two network namespaces of our own joined by the delay line (tests/tools), with
nftables dropping a share of the bridge port's packets.

    server side  10.200.0.1 ---- delay_line (D ms each way) ---- 10.200.0.2  device side

Each side has its loopback up; the server, its public ports and the test's clients live on
the server side, the daemon and the services it reaches on the device side. Only packets
of the bridge port (TCP and UDP, both directions) are dropped, so a tunnel's public side is
lossless. Every packet crossing the path, TCP or UDP, is held the same D ms. The link
carries IP packets, not the bytes of connections: a forwarder that ended each TCP connection
and opened another would hide the delay from the lossy leg and flatter TCP.

    with LossyPath(loss=5, delay_ms=20, bridge_port=p, delay_line=exe) as path:
        with path.server_side():
            ...  # sockets made and processes started here live on the server side
"""
import contextlib
import ctypes
import itertools
import json
import os
import shutil
import subprocess
from pathlib import Path

SERVER_ADDR = "10.200.0.1"
DEVICE_ADDR = "10.200.0.2"
_TUN = "tvpath0"
_MTU = 1500
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_serial = itertools.count()


class Unavailable(Exception):
    """This machine cannot make the path (no root, no namespaces): the reason."""


def _run(*args):
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip() or r.stdout.strip()}")
    return r.stdout


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


@contextlib.contextmanager
def _inside(ns):
    """Moves the calling thread into the namespace for the block. What the thread makes
    there stays there: sockets, threads it starts, processes it starts."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        _setns(target)
        try:
            yield
        finally:
            _setns(own)
    finally:
        os.close(target)
        os.close(own)


def delay_line_executable():
    """The delay line built beside the executables under test."""
    exe = os.environ.get("DELAY_LINE_BIN")
    if not exe and os.environ.get("TUVARIS_BIN"):
        exe = str(Path(os.environ["TUVARIS_BIN"]).with_name("delay_line"))
    return exe


class LossyPath:
    def __init__(self, loss, delay_ms, bridge_port, delay_line=None, work=None, tcp_cc=None):
        if os.geteuid() != 0:
            raise Unavailable("network namespaces need root")
        for tool in ("ip", "nft"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is not installed (scripts/deps.sh installs it)")
        self.delay_line = delay_line or delay_line_executable()
        if not self.delay_line or not Path(self.delay_line).exists():
            raise RuntimeError(f"the delay line is not built: {self.delay_line}")
        self.loss, self.delay_ms, self.bridge_port = loss, delay_ms, bridge_port
        self.work = Path(work) if work else None
        self.tcp_cc = tcp_cc  # TCP congestion control inside both namespaces (None: the host's default)
        tag = f"tvp{os.getpid()}x{next(_serial)}"
        self.server_ns, self.device_ns = f"{tag}s", f"{tag}d"
        self.made = []
        self.line = None

    def __enter__(self):
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _make(self):
        for ns, addr, peer in ((self.server_ns, SERVER_ADDR, DEVICE_ADDR), (self.device_ns, DEVICE_ADDR, SERVER_ADDR)):
            r = subprocess.run(["ip", "netns", "add", ns], capture_output=True, text=True)
            if r.returncode != 0:
                refused = "not permitted" in r.stderr or "denied" in r.stderr
                raise (Unavailable if refused else RuntimeError)(f"cannot make a network namespace: {r.stderr.strip()}")
            self.made.append(ns)
            run = lambda *a, ns=ns: _run("ip", "-n", ns, *a)
            run("link", "set", "lo", "up")
            run("tuntap", "add", "mode", "tun", "name", _TUN)
            run("link", "set", _TUN, "mtu", str(_MTU), "up")
            run("addr", "add", addr, "peer", peer, "dev", _TUN)
            if self.tcp_cc:
                key = "net.ipv4.tcp_congestion_control"
                if _run("ip", "netns", "exec", ns, "sysctl", "-n", key).strip() != self.tcp_cc:
                    _run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", f"{key}={self.tcp_cc}")
        out = open(self.work / "delay_line.err", "ab") if self.work else subprocess.DEVNULL
        self.line = subprocess.Popen([self.delay_line, self.server_ns, _TUN, self.device_ns, _TUN,
                                      str(self.delay_ms)], stdout=subprocess.PIPE, stderr=out)
        if out is not subprocess.DEVNULL:
            out.close()
        if self.line.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"the delay line did not start (exit {self.line.wait()})")
        self.set_loss(self.loss)

    def set_loss(self, loss):
        """Drops loss % of the bridge port's packets in each direction, at the server's side
        of the link; 0 drops none."""
        self.loss = loss
        rules = ["table inet tvpath {\n"]
        for hook, key in (("input", "dport"), ("output", "sport")):
            rules.append(f"  chain {hook} {{\n    type filter hook {hook} priority 0; policy accept;\n")
            if loss:
                for proto in ("tcp", "udp"):
                    rules.append(f"    {proto} {key} {self.bridge_port} numgen random mod 100 < {loss} counter drop\n")
            rules.append("  }\n")
        rules.append("}\n")
        subprocess.run(["ip", "netns", "exec", self.server_ns, "nft", "delete", "table", "inet", "tvpath"],
                       capture_output=True)
        r = subprocess.run(["ip", "netns", "exec", self.server_ns, "nft", "-f", "-"], input="".join(rules),
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"nft: {r.stderr.strip()}")

    def ruleset(self):
        """The server side's loss rules with their counters, for a failure's report."""
        return _run("ip", "netns", "exec", self.server_ns, "nft", "list", "table", "inet", "tvpath")

    def dropped(self):
        """Packets dropped so far: {("tcp" or "udp", "in" or "out"): count}, "in" being
        towards the server."""
        listing = json.loads(_run("ip", "netns", "exec", self.server_ns, "nft", "-j", "list", "table", "inet",
                                  "tvpath"))
        counts = {}
        for item in listing["nftables"]:
            rule = item.get("rule")
            if not rule:
                continue
            proto = next(e["match"]["left"]["payload"]["protocol"] for e in rule["expr"] if "match" in e)
            packets = next(e["counter"]["packets"] for e in rule["expr"] if "counter" in e)
            counts[(proto, "in" if rule["chain"] == "input" else "out")] = packets
        return counts

    def server_side(self):
        return _inside(self.server_ns)

    def device_side(self):
        return _inside(self.device_ns)

    def close(self):
        if self.line and self.line.poll() is None:
            self.line.kill()
            self.line.wait()
        if self.line:
            self.line.stdout.close()
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made.clear()
