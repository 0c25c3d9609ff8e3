#!/usr/bin/env python3
"""Tunnel benchmark on 127.0.0.1, everything in one run:

  - iperf3 throughput: direct, through a plain socat relay, through an OpenSSH remote
    forward (ssh -R) and through a tuvaris TCP tunnel (tuvaris + tuvarid);
  - connections per second through the tunnel (connect, one byte each way, close);
  - server and daemon memory with N tunneled connections held open.

Usage: bench/tunnel_bench.py BUILD_BIN_DIR [--seconds 5] [--held 10000]
Prints a Markdown table for bench/RESULTS.md.
"""
import argparse
import json
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SEP = "\n*#*"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def iperf(port, seconds, attempts=3, streams=1):
    # the readiness probes leave iperf3's server resetting for a moment: try again
    for i in range(attempts):
        try:
            return iperf_once(port, seconds, streams)
        except (RuntimeError, ValueError):
            if i == attempts - 1:
                raise
            time.sleep(1)


def iperf_once(port, seconds, streams=1):
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-P", str(streams), "-J"],
                         capture_output=True, text=True, timeout=seconds + 30)
    data = json.loads(out.stdout)
    if "error" in data:
        raise RuntimeError(data["error"])
    return data["end"]["sum_received"]["bits_per_second"] / 1e9


def echo_process():
    """Runs an EchoServer in a process of its own (its sockets do not count against the
    benchmark's own descriptor limit); answers its port."""
    import multiprocessing
    parent, child = multiprocessing.Pipe()

    def run(conn):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        e = EchoServer()
        conn.send(e.port)
        while True:
            time.sleep(3600)

    p = multiprocessing.Process(target=run, args=(child,), daemon=True)
    p.start()
    return p, parent.recv()


class EchoServer:
    """A single-threaded selector echo server that can hold many connections."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.sock, selectors.EVENT_READ)
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            for key, _ in self.sel.select():
                if key.fileobj is self.sock:
                    try:
                        c, _ = self.sock.accept()
                    except OSError:
                        continue
                    c.setblocking(False)
                    self.sel.register(c, selectors.EVENT_READ)
                    continue
                c = key.fileobj
                try:
                    d = c.recv(65536)
                except OSError:
                    d = b""
                if not d:
                    self.sel.unregister(c)
                    c.close()
                    continue
                try:
                    c.sendall(d)
                except OSError:
                    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--held", type=int, default=10000)
    ap.add_argument("--rate-kib", type=int, default=8 * 1024 * 1024, help="the client's RateLimit in KiB/s")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65535)), hard))

    work = Path(tempfile.mkdtemp(prefix="tuv_bench_"))
    procs = []
    try:
        iperf_port = free_port()
        procs.append(subprocess.Popen(["iperf3", "-s", "-p", str(iperf_port)], stdout=subprocess.DEVNULL))
        echo_proc, echo_port = echo_process()
        wait_port(iperf_port)

        # the gateway: one tunnel to iperf3, one to the echo server
        bridge, web, tport, eport = free_port(), free_port(), free_port(), free_port()
        server = work / "server"
        (server / "configs" / ".conf.d").mkdir(parents=True)
        shutil.copy2(Path(args.bindir) / "tuvaris", server / "tuvaris")
        src = Path(__file__).resolve().parents[1] / "configs" / "tvs.toml"
        text = src.read_text().replace("Port = 8024", f"Port = {bridge}", 1).replace("  Port = 8025", f"  Port = {web}", 1)
        text = text.replace('Level = "info"', 'Level = "error"')
        (server / "configs" / "tvs.toml").write_text(text)
        key = "benchmark-device"
        # RateLimit in KiB/s: the default client limit (16 MiB/s) would measure the limiter,
        # not the tunnel
        client = {"Cnf": {"U": "", "P": "", "Compress": False, "Crypt": False}, "Id": 1, "VerifyKey": key,
                  "Status": True, "RateLimit": args.rate_kib, "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0}}
        tunnels = [{"Id": i, "Port": p, "ServerIp": "127.0.0.1", "Mode": "tcp", "Status": True, "Client": {"Id": 1},
                    "Target": {"TargetStr": f"127.0.0.1:{t}"}} for i, p, t in ((1, tport, iperf_port), (2, eport, echo_port))]
        (server / "configs" / ".conf.d" / "d.d").write_text(json.dumps(client) + SEP)
        (server / "configs" / ".conf.d" / "t.d").write_text("".join(json.dumps(t) + SEP for t in tunnels))
        srv = subprocess.Popen([str(server / "tuvaris")], cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(srv)
        device = work / "device"
        (device / "configs").mkdir(parents=True)
        shutil.copy2(Path(args.bindir) / "tuvarid", device / "tuvarid")
        (device / "configs" / "tvd.toml").write_text(f'ServerAddr = "127.0.0.1:{bridge}"\nVkey = "{key}"\n[Web]\nPort = 0\n')
        dev = subprocess.Popen([str(device / "tuvarid")], cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(dev)
        wait_port(tport)
        time.sleep(1.5)

        # socat relay
        sport = free_port()
        procs.append(subprocess.Popen(["socat", f"TCP-LISTEN:{sport},bind=127.0.0.1,fork,reuseaddr",
                                       f"TCP:127.0.0.1:{iperf_port}"]))
        wait_port(sport)

        # OpenSSH remote forward against a private sshd
        ssh_port, rport = free_port(), free_port()
        sshdir = work / "ssh"
        sshdir.mkdir()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(sshdir / "host")], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(sshdir / "user")], check=True)
        shutil.copy2(sshdir / "user.pub", sshdir / "authorized_keys")
        os.chmod(sshdir / "authorized_keys", 0o600)
        (sshdir / "sshd_config").write_text(
            f"Port {ssh_port}\nListenAddress 127.0.0.1\nHostKey {sshdir}/host\nAuthorizedKeysFile {sshdir}/authorized_keys\n"
            "PasswordAuthentication no\nPermitRootLogin yes\nStrictModes no\nAllowTcpForwarding yes\nUsePAM no\n"
            f"PidFile {sshdir}/sshd.pid\n")
        Path("/run/sshd").mkdir(exist_ok=True)
        ssh_rate = None
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(sshdir / "sshd_config")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sshd)
        try:
            wait_port(ssh_port)
            user = os.environ.get("USER") or "root"
            ssh = subprocess.Popen(["ssh", "-N", "-i", str(sshdir / "user"), "-p", str(ssh_port),
                                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                    "-o", "ExitOnForwardFailure=yes", "-R", f"127.0.0.1:{rport}:127.0.0.1:{iperf_port}",
                                    f"{user}@127.0.0.1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(ssh)
            wait_port(rport)
            ssh_rate = iperf(rport, args.seconds)
        except Exception as e:  # keep the other figures when sshd cannot run here
            print(f"ssh -R skipped: {e}", file=sys.stderr)

        direct = iperf(iperf_port, args.seconds)
        socat = iperf(sport, args.seconds)
        tunnel = iperf(tport, args.seconds)
        direct4 = iperf(iperf_port, args.seconds, streams=4)
        tunnel4 = iperf(tport, args.seconds, streams=4)

        # connections per second through the tunnel and directly
        def cps(port):
            stop = time.time() + args.seconds
            counts = [0] * 8

            def worker(i):
                while time.time() < stop:
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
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
            return sum(counts) / args.seconds

        cps_direct = cps(echo_port)
        cps_tunnel = cps(eport)

        # memory with N connections held open through the tunnel
        time.sleep(1)
        srv_before, dev_before = rss_kib(srv.pid), rss_kib(dev.pid)
        held = []
        # opened in batches of 500, each connection carrying one byte both ways, so that
        # every one is fully set up through the tunnel before the next batch
        for start in range(0, args.held, 500):
            batch = [socket.create_connection(("127.0.0.1", eport), timeout=30)
                     for _ in range(min(500, args.held - start))]
            for s in batch:
                s.sendall(b"y")
            for s in batch:
                s.recv(1)
            held.extend(batch)
        time.sleep(2)
        srv_after, dev_after = rss_kib(srv.pid), rss_kib(dev.pid)
        for s in held:
            s.close()

        n = args.held
        print("| measure | value |")
        print("|---|---|")
        print(f"| iperf3 direct | {direct:.2f} Gbit/s |")
        print(f"| iperf3 through socat | {socat:.2f} Gbit/s ({socat / direct:.0%} of direct) |")
        if ssh_rate:
            print(f"| iperf3 through ssh -R | {ssh_rate:.2f} Gbit/s ({ssh_rate / direct:.0%} of direct) |")
        print(f"| iperf3 through the tunnel | {tunnel:.2f} Gbit/s ({tunnel / direct:.0%} of direct"
              + (f", {tunnel / ssh_rate:.1f}x ssh -R" if ssh_rate else "") + f", {tunnel / socat:.1f}x socat) |")
        print(f"| iperf3 -P 4 direct | {direct4:.2f} Gbit/s |")
        print(f"| iperf3 -P 4 through the tunnel | {tunnel4:.2f} Gbit/s ({tunnel4 / direct4:.0%} of direct) |")
        print(f"| connections/s direct (8 clients) | {cps_direct:.0f} |")
        print(f"| connections/s through the tunnel (8 clients) | {cps_tunnel:.0f} ({cps_tunnel / cps_direct:.0%} of direct) |")
        print(f"| server memory, {n} held connections | {(srv_after - srv_before) / 1024:.1f} MiB "
              f"({(srv_after - srv_before) * 1024 / n / 1024:.2f} KiB per connection) |")
        print(f"| daemon memory, {n} held connections | {(dev_after - dev_before) / 1024:.1f} MiB "
              f"({(dev_after - dev_before) * 1024 / n / 1024:.2f} KiB per connection) |")
    finally:
        try:
            echo_proc.kill()
        except Exception:
            pass
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
