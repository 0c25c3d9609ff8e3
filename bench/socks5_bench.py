#!/usr/bin/env python3
"""SOCKS5 benchmark on 127.0.0.1, everything in one run:

  - download throughput of one large HTTP body (curl, to /dev/null): directly, through a
    plain TCP tunnel (tuvaris + tuvarid), through a SOCKS5 tunnel of the same device, and
    through Debian's microsocks and dante-server run directly on loopback;
  - CONNECTs per second (8 clients: greeting, CONNECT, one byte each way, close) through
    the SOCKS5 tunnel, microsocks and dante; connections per second through the plain
    tunnel (connect, one byte each way, close) for scale.

Usage: bench/socks5_bench.py BUILD_BIN_DIR [--seconds 5] [--body-mib 4096]
Prints a Markdown table for bench/RESULTS.md. microsocks and dante-server are installed
with apt-get when missing (the benchmark is not run by CI).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tunnel_bench import SEP, echo_process, free_port, wait_port  # noqa: E402


def ensure_installed(binary, package):
    if shutil.which(binary) or Path(binary).exists():
        return True
    subprocess.run(["apt-get", "install", "-y", "-q", package], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return bool(shutil.which(binary) or Path(binary).exists())


class BodyOrigin:
    """An HTTP origin in a process of its own that answers every request with the same
    large body, sent from a sparse file with sendfile (the origin is never the bottleneck)."""

    def __init__(self, work: Path, size: int):
        self.path = work / "body"
        with open(self.path, "wb") as f:
            f.truncate(size)
        self.size = size
        self.port = free_port()
        code = f"""
import os, socket, threading
path, size = {str(self.path)!r}, {size}
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", {self.port})); srv.listen(64)
def serve(c):
    with c:
        data = b""
        while b"\\r\\n\\r\\n" not in data:
            d = c.recv(4096)
            if not d: return
            data += d
        c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n\\r\\n" % size)
        with open(path, "rb") as f:
            c.sendfile(f)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""
        self.proc = subprocess.Popen([sys.executable, "-c", code])
        wait_port(self.port)


def download(url, proxy_args=(), attempts=3):
    """Gbit/s of one curl download (to /dev/null)."""
    for i in range(attempts):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{http_code}", *proxy_args, url],
                             capture_output=True, text=True, timeout=600)
        parts = out.stdout.split()
        if out.returncode == 0 and len(parts) == 2 and parts[1] == "200":
            return float(parts[0]) * 8 / 1e9
        time.sleep(1)
    raise RuntimeError(f"download through {proxy_args} failed: {out.stderr or out.stdout}")


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def socks_connect(port, target_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise OSError("method refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    head = b""
    while len(head) < 10:
        d = s.recv(10 - len(head))
        if not d:
            raise OSError("closed before the reply")
        head += d
    if head[1] != 0:
        raise OSError(f"reply {head[1]}")
    return s


def rate(seconds, one):
    """Completed operations per second of 8 clients running `one` in a loop."""
    stop = time.time() + seconds
    counts = [0] * 8

    def worker(i):
        while time.time() < stop:
            try:
                s = one()
                with s:
                    s.sendall(b"x")
                    if s.recv(1) == b"x":
                        counts[i] += 1
            except OSError:
                pass

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(len(counts))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(counts) / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--body-mib", type=int, default=4096)
    ap.add_argument("--repeat", type=int, default=3, help="downloads per path; the median is reported")
    ap.add_argument("--rate-kib", type=int, default=8 * 1024 * 1024, help="the client's RateLimit in KiB/s")
    args = ap.parse_args()

    have_micro = ensure_installed("microsocks", "microsocks")
    have_dante = ensure_installed("/usr/sbin/danted", "dante-server")
    work = Path(tempfile.mkdtemp(prefix="tuv_socks_bench_"))
    procs = []
    groups = []
    echo_proc = None
    try:
        origin = BodyOrigin(work, args.body_mib << 20)
        procs.append(origin.proc)
        echo_proc, echo_port = echo_process()

        # the gateway: a plain tunnel to the origin, one to the echo server, and a SOCKS5 task
        bridge, web, tport, eport, sport = (free_port() for _ in range(5))
        server = work / "server"
        (server / "configs" / ".conf.d").mkdir(parents=True)
        shutil.copy2(Path(args.bindir) / "tuvaris", server / "tuvaris")
        src = Path(__file__).resolve().parents[1] / "configs" / "tvs.toml"
        text = src.read_text().replace("Port = 8024", f"Port = {bridge}", 1).replace("  Port = 8025", f"  Port = {web}", 1)
        text = text.replace('Level = "info"', 'Level = "error"')
        (server / "configs" / "tvs.toml").write_text(text)
        key = "benchmark-device"
        client = {"Cnf": {"U": "", "P": "", "Compress": False, "Crypt": False}, "Id": 1, "VerifyKey": key,
                  "Status": True, "RateLimit": args.rate_kib, "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0}}
        tunnels = [{"Id": 1, "Port": tport, "ServerIp": "127.0.0.1", "Mode": "tcp", "Status": True,
                    "Client": {"Id": 1}, "Target": {"TargetStr": f"127.0.0.1:{origin.port}"}},
                   {"Id": 2, "Port": eport, "ServerIp": "127.0.0.1", "Mode": "tcp", "Status": True,
                    "Client": {"Id": 1}, "Target": {"TargetStr": f"127.0.0.1:{echo_port}"}},
                   {"Id": 3, "Port": sport, "ServerIp": "127.0.0.1", "Mode": "socks5", "Status": True,
                    "Client": {"Id": 1}, "Target": {"TargetStr": ""}}]
        (server / "configs" / ".conf.d" / "d.d").write_text(json.dumps(client) + SEP)
        (server / "configs" / ".conf.d" / "t.d").write_text("".join(json.dumps(t) + SEP for t in tunnels))
        procs.append(subprocess.Popen([str(server / "tuvaris")], cwd="/", stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        device = work / "device"
        (device / "configs").mkdir(parents=True)
        shutil.copy2(Path(args.bindir) / "tuvarid", device / "tuvarid")
        (device / "configs" / "tvd.toml").write_text(f'ServerAddr = "127.0.0.1:{bridge}"\nVkey = "{key}"\n[Web]\nPort = 0\n')
        procs.append(subprocess.Popen([str(device / "tuvarid")], cwd="/", stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        wait_port(tport)
        wait_port(sport)
        # the device's data connection is in once a byte goes through the tunnel
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", eport), timeout=2) as s:
                    s.sendall(b"x")
                    if s.recv(1) == b"x":
                        break
            except OSError:
                pass
            time.sleep(0.1)

        micro_port = dante_port = None
        if have_micro:
            micro_port = free_port()
            procs.append(subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(micro_port)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_port(micro_port)
        if have_dante:
            dante_port = free_port()
            conf = work / "danted.conf"
            conf.write_text(f"logoutput: /dev/null\ninternal: 127.0.0.1 port = {dante_port}\nexternal: 127.0.0.1\n"
                            "clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                            "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                            "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n")
            # its own process group: dante forks workers, which go with the group
            dante = subprocess.Popen(["/usr/sbin/danted", "-f", str(conf), "-p", str(work / "danted.pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            groups.append(dante.pid)
            procs.append(dante)
            wait_port(dante_port)

        url = f"http://127.0.0.1:{origin.port}/body"
        paths = [("direct", url, ()), ("plain tunnel", f"http://127.0.0.1:{tport}/body", ()),
                 ("SOCKS5 tunnel", url, ("--socks5", f"127.0.0.1:{sport}"))]
        if micro_port:
            paths.append(("microsocks", url, ("--socks5", f"127.0.0.1:{micro_port}")))
        if dante_port:
            paths.append(("dante-server", url, ("--socks5", f"127.0.0.1:{dante_port}")))
        # interleaved rounds, so that a change of the machine's load hits every path alike
        speeds = {name: [] for name, _, _ in paths}
        for _ in range(args.repeat):
            for name, u, proxy in paths:
                speeds[name].append(download(u, proxy))
        gbit = {name: median(v) for name, v in speeds.items()}

        cps = {"plain tunnel": rate(args.seconds, lambda: socket.create_connection(("127.0.0.1", eport), timeout=5)),
               "SOCKS5 tunnel": rate(args.seconds, lambda: socks_connect(sport, echo_port))}
        if micro_port:
            cps["microsocks"] = rate(args.seconds, lambda: socks_connect(micro_port, echo_port))
        if dante_port:
            cps["dante-server"] = rate(args.seconds, lambda: socks_connect(dante_port, echo_port))

        print(f"One {args.body_mib} MiB body per download, median of {args.repeat} interleaved rounds.")
        print()
        print("| path | download | connections/s (8 clients) |")
        print("|---|---|---|")
        plain, direct = gbit["plain tunnel"], gbit["direct"]
        for name, _, _ in paths:
            g = gbit[name]
            rel = "" if name == "direct" else f" ({g / direct:.0%} of direct" + (
                f", {g / plain:.0%} of the plain tunnel)" if name != "plain tunnel" else ")")
            c = cps.get(name)
            c_text = "" if c is None else f"{c:.0f}" + (
                f" ({c / cps['SOCKS5 tunnel']:.0%} of the SOCKS5 tunnel)" if name in ("microsocks", "dante-server")
                else "")
            print(f"| {name} | {g:.2f} Gbit/s{rel} | {c_text} |")
        if not have_micro or not have_dante:
            print()
            print("microsocks or dante-server could not be installed; their rows are missing.")
    finally:
        if echo_proc is not None:
            try:
                echo_proc.kill()
            except Exception:
                pass
        for g in groups:
            try:
                os.killpg(g, signal.SIGKILL)
            except OSError:
                pass
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
