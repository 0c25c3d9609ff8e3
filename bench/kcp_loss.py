#!/usr/bin/env python3
"""KCP against TCP as the bridge transport, on one lossy, delayed path (tests/e2e/netpath.py:
two network namespaces joined by the delay line, nftables dropping a share of the bridge
port's packets both ways; the tunnel's public side is lossless). Everything in one run:

  - tunnel throughput (iperf3 -R through a TCP tunnel: the device's side sends; the median
    of a few transfers), the CPU the server and the daemon spend on it, and the round trip
    of a small request (32 bytes echoed over one held tunnel connection, p50 and p99), over
    KCP and over TCP, at 0 %, 1 % and 5 % loss, with no added delay and with 20 ms each way;
  - the server's resident memory per idle connected daemon, over KCP and over TCP (N
    daemons connected and idle, less the server with no daemon, divided by N);
  - a chart of the throughputs and p99 round trips (PNG, drawn by gnuplot).

Usage: bench/kcp_loss.py BUILD_BIN_DIR [--seconds 5] [--repeats 3] [--requests 300] [--daemons 100]
                         [--chart bench/kcp_loss.png]
Needs root (network namespaces). Prints Markdown for bench/RESULTS.md.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from netpath import SERVER_ADDR, LossyPath, Unavailable  # noqa: E402

SEP = "\n*#*"
LOSSES = (0, 1, 5)
DELAYS = (0, 20)
TRANSPORTS = ("kcp", "tcp")
NOT_YET = "kcp is not supported by this daemon"  # the daemon's refusal while it lacks KCP
CONNECTED = "connected to the server"  # a daemon's line once its handshake is through


class NotAvailable(Exception):
    pass


def port_here():
    """A free port in the calling thread's namespace (TCP and UDP both free)."""
    while True:
        with socket.socket() as s:
            s.bind(("0.0.0.0", 0))
            p = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("0.0.0.0", p))
            return p
        except OSError:
            continue


def wait_for(fn, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if fn():
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"{what} not within {timeout} s")


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def log_count(folder, msg):
    n = 0
    for f in folder.glob("*.log"):
        for line in f.read_text(errors="replace").splitlines():
            try:
                n += json.loads(line).get("msg") == msg
            except ValueError:
                pass
    return n


def echo_server():
    """An echo service on 127.0.0.1 of the calling thread's namespace: its port."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)

    def serve(c):
        with c:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                while d := c.recv(65536):
                    c.sendall(d)
            except OSError:
                pass

    def loop():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv, srv.getsockname()[1]


class Gateway:
    """tuvaris on the server side of the path and `daemons` tuvarid on the device side, over
    `conn_type`; the first daemon's client has a TCP tunnel to each of `targets` (ports on
    the device side's 127.0.0.1), published on self.public[i]."""

    def __init__(self, bindir, work, path, conn_type, targets=(), daemons=1):
        self.work, self.path, self.procs = work, path, []
        server = work / "server"
        (server / "configs" / ".conf.d").mkdir(parents=True)
        try:
            os.link(Path(bindir) / "tuvaris", server / "tuvaris")
        except OSError:
            shutil.copy2(Path(bindir) / "tuvaris", server / "tuvaris")
        with path.server_side():
            self.bridge = path.bridge_port
            self.web = port_here()
            self.public = [port_here() for _ in targets]
        text = (ROOT / "configs" / "tvs.toml").read_text()
        text = text.replace("Port = 8024", f"Port = {self.bridge}", 1).replace("  Port = 8025", f"  Port = {self.web}", 1)
        text = text.replace('ConnType = "tcp"', f'ConnType = "{conn_type}"', 1)
        (server / "configs" / "tvs.toml").write_text(text)
        keys = [f"bench-device-{i:05d}" for i in range(max(daemons, 1))]
        # RateLimit in KiB/s: the default client limit would measure the limiter
        clients = [{"Cnf": {"U": "", "P": "", "Compress": False, "Crypt": False}, "Id": i + 1, "VerifyKey": k,
                    "Status": True, "RateLimit": 8 << 20, "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0}}
                   for i, k in enumerate(keys)]
        tunnels = [{"Id": i + 1, "Port": p, "ServerIp": "127.0.0.1", "Mode": "tcp", "Status": True, "Client": {"Id": 1},
                    "Target": {"TargetStr": f"127.0.0.1:{t}"}} for i, (p, t) in enumerate(zip(self.public, targets))]
        (server / "configs" / ".conf.d" / "d.d").write_text("".join(json.dumps(c) + SEP for c in clients))
        (server / "configs" / ".conf.d" / "t.d").write_text("".join(json.dumps(t) + SEP for t in tunnels))
        with path.server_side():
            self.server = subprocess.Popen([str(server / "tuvaris")], cwd="/", stdout=subprocess.DEVNULL,
                                           stderr=open(work / "tuvaris.err", "wb"))
            self.procs.append(self.server)
            wait_for(lambda: socket.create_connection(("127.0.0.1", self.web), timeout=1).close() or True, 20,
                     "the server's web port")
        self.keys, self.conn_type, self.bindir = keys, conn_type, bindir
        self.daemons = []

    def start_daemons(self, n):
        exe = Path(self.bindir) / "tuvarid"
        for key in self.keys[len(self.daemons):len(self.daemons) + n]:
            d = self.work / key
            (d / "configs").mkdir(parents=True)
            try:  # a hundred copies of the executable would be a hundred times its size on disk
                os.link(exe, d / "tuvarid")
            except OSError:
                shutil.copy2(exe, d / "tuvarid")
            (d / "configs" / "tvd.toml").write_text(
                f'ServerAddr = "{SERVER_ADDR}:{self.bridge}"\nVkey = "{key}"\nConnType = "{self.conn_type}"\n'
                "[Web]\nPort = 0\n")
            with self.path.device_side():
                p = subprocess.Popen([str(d / "tuvarid")], cwd="/", stdout=open(d / "tuvarid.out", "wb"),
                                     stderr=subprocess.STDOUT)
            self.procs.append(p)
            self.daemons.append((p, d))

    def wait_connected(self, timeout):
        def done():
            for p, d in self.daemons:
                if p.poll() is not None:
                    out = (d / "tuvarid.out").read_text(errors="replace")
                    if NOT_YET in out:
                        raise NotAvailable("the daemon of this build does not speak KCP")
                    raise RuntimeError(f"tuvarid ended: {out[-2000:]}")
            # the daemons' own lines: the server samples a message repeated within a second
            return all(log_count(d / "configs" / "logs", CONNECTED) for _, d in self.daemons)
        wait_for(done, timeout, f"{len(self.daemons)} connected daemons")

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()


def throughput(port, seconds):
    """iperf3 -R through the tunnel, in Mbit/s; None when it could not finish."""
    for _ in range(3):  # the first connection may still race the daemon's data connection
        r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-R", "-J"],
                           capture_output=True, text=True, timeout=seconds + 120)
        try:
            data = json.loads(r.stdout)
        except ValueError:
            data = {"error": r.stderr}
        if "error" not in data:
            return data["end"]["sum_received"]["bits_per_second"] / 1e6
        time.sleep(1)
    print(f"iperf3 failed on port {port}: {data['error']}", file=sys.stderr)
    return None


def round_trips(port, n):
    """n round trips of 32 bytes over one held connection: (p50, p99) in ms."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        msg = b"r" * 32
        times = []
        for _ in range(n + 5):  # the first few warm the stream up
            t = time.perf_counter()
            s.sendall(msg)
            got = b""
            while len(got) < len(msg):
                d = s.recv(64)
                if not d:
                    raise ConnectionError("the tunnel closed during the round trips")
                got += d
            times.append((time.perf_counter() - t) * 1000)
    q = statistics.quantiles(times[5:], n=100)
    return q[49], q[98]


def measure_path(bindir, work, transport, delay, args, results):
    """Throughput and round trips over one transport at each loss, on a path of `delay`."""
    port = 20000 + os.getpid() % 10000
    with LossyPath(0, delay, port, delay_line=Path(bindir) / "delay_line", work=work, tcp_cc=args.tcp_cc) as path:
        with path.device_side():
            iperf = subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(port + 1)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            echo, echo_port = echo_server()
        gw = None
        try:
            gw = Gateway(bindir, work, path, transport, targets=(port + 1, echo_port))
            gw.start_daemons(1)
            gw.wait_connected(60)
            with path.server_side():
                wait_for(lambda: round_trips(gw.public[1], 2), 30, "a round trip through the tunnel")
                for loss in LOSSES:
                    path.set_loss(loss)
                    pids = (gw.server.pid, gw.daemons[0][0].pid)
                    runs = []  # (Mbit/s, server CPU %, daemon CPU %) of each repeat; the median run counts
                    for _ in range(args.repeats):
                        cpu, wall = [cpu_seconds(p) for p in pids], time.monotonic()
                        mbit = throughput(gw.public[0], args.seconds)
                        wall = time.monotonic() - wall
                        runs.append((mbit or 0, *[100 * (cpu_seconds(p) - c) / wall for p, c in zip(pids, cpu)]))
                    runs.sort()
                    mbit, *cpu = runs[len(runs) // 2]
                    mbit = mbit or None
                    p50, p99 = round_trips(gw.public[1], args.requests)
                    results[(transport, loss, delay)] = (mbit, p50, p99)
                    results[("cpu", transport, loss, delay)] = cpu
                    print(f"{transport} loss {loss} % delay {delay} ms: {mbit} Mbit/s, p50 {p50:.2f} ms, "
                          f"p99 {p99:.2f} ms", file=sys.stderr)
                results["cc"] = subprocess.run(["ip", "netns", "exec", path.device_ns, "sysctl", "-n",
                                                "net.ipv4.tcp_congestion_control"],
                                               capture_output=True, text=True).stdout.strip()
        finally:
            if gw:
                gw.close()
            iperf.kill()
            iperf.wait()
            echo.close()


def idle_memory(bindir, work, transport, n):
    """The server's VmRSS growth per idle connected daemon, in KiB."""
    with LossyPath(0, 0, 20000 + os.getpid() % 10000, delay_line=Path(bindir) / "delay_line",
                   work=work) as path:
        gw = Gateway(bindir, work, path, transport, daemons=n)
        try:
            def settled():
                a = rss_kib(gw.server.pid)
                time.sleep(1)
                return a, rss_kib(gw.server.pid)
            before = settled()[1]
            gw.start_daemons(n)
            gw.wait_connected(120)
            while True:  # until the server's memory stops growing
                a, b = settled()
                if abs(b - a) <= max(a // 200, 64):
                    break
            with path.device_side():  # the daemons' bridge connections: sockets towards the bridge port
                out = subprocess.run(["ss", "-Hantu", f"( dport = :{path.bridge_port} )"], capture_output=True,
                                     text=True).stdout
            return (b - before) / n, before, b, len(out.splitlines())
        finally:
            gw.close()


def chart(results, transports, path):
    """Throughput and p99 round trip of each case, KCP beside TCP, as a PNG by gnuplot."""
    if not shutil.which("gnuplot"):
        print("no gnuplot (scripts/deps.sh): no chart", file=sys.stderr)
        return False
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "cases.dat"
        rows = []
        for delay in DELAYS:
            for loss in LOSSES:
                cells = []
                for t in transports:
                    mbit, _, p99 = results.get((t, loss, delay), (None, None, None))
                    cells += [f"{mbit:.1f}" if mbit else "NaN", f"{p99:.2f}" if p99 else "NaN"]
                rows.append(f'"{loss}% / {delay} ms" ' + " ".join(cells))
        data.write_text("\n".join(rows) + "\n")
        plots_t = ", ".join(f"'{data}' using {2 + 2 * i}:xtic(1) title '{t.upper()}'" for i, t in enumerate(transports))
        plots_r = ", ".join(f"'{data}' using {3 + 2 * i}:xtic(1) title '{t.upper()}'" for i, t in enumerate(transports))
        script = f"""
set terminal pngcairo size 1100,460 font 'sans,10'
set output '{path}'
set multiplot layout 1,2 title 'Tunnel over a lossy bridge: loss each way / added delay each way'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set grid ytics
set key top right
set xtics rotate by -30
set title 'throughput (iperf3 -R), Mbit/s'
set logscale y
plot {plots_t}
set title 'p99 round trip of 32 bytes, ms'
plot {plots_r}
unset multiplot
"""
        r = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
        if r.returncode != 0:
            print(f"gnuplot: {r.stderr}", file=sys.stderr)
            return False
    return True


def fmt_mbit(v):
    return "–" if v is None else f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


ALLOWED_CC = "net.ipv4.tcp_allowed_congestion_control"


DEFAULT_CC = "net.ipv4.tcp_congestion_control"


def allow_congestion_control(cc):
    """Makes `cc` the default that new network namespaces start with (they copy the host's)
    and lets them choose it; answers the host's settings as they were, to be put back."""
    read = lambda key: subprocess.run(["sysctl", "-n", key], capture_output=True, text=True).stdout.strip()
    before = {ALLOWED_CC: read(ALLOWED_CC), DEFAULT_CC: read(DEFAULT_CC)}
    if cc not in before[ALLOWED_CC].split():
        subprocess.run(["sysctl", "-q", "-w", f"{ALLOWED_CC}={before[ALLOWED_CC]} {cc}"], check=True)
    subprocess.run(["sysctl", "-q", "-w", f"{DEFAULT_CC}={cc}"], check=True)
    return before


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--repeats", type=int, default=3, help="transfers per case; the median one is reported")
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--daemons", type=int, default=100)
    ap.add_argument("--chart", default=str(ROOT / "bench" / "kcp_loss.png"))
    ap.add_argument("--tcp-cc", help="TCP congestion control on the path (cubic, bbr, reno; default: the host's)")
    ap.add_argument("--no-memory", action="store_true", help="leave out the idle-memory measure")
    args = ap.parse_args()

    results, memory, missing = {}, {}, {}
    allowed_before = allow_congestion_control(args.tcp_cc) if args.tcp_cc else None
    work_root = Path(tempfile.mkdtemp(prefix="tuv_kcp_loss_"))
    try:
        for transport in TRANSPORTS:
            try:
                for delay in DELAYS:
                    work = work_root / f"{transport}-{delay}"
                    work.mkdir()
                    measure_path(args.bindir, work, transport, delay, args, results)
                if not args.no_memory:
                    work = work_root / f"{transport}-memory"
                    work.mkdir()
                    memory[transport] = idle_memory(args.bindir, work, transport, args.daemons)
            except NotAvailable as e:
                missing[transport] = str(e)
    except Unavailable as e:
        print(f"Not measured: {e}.")
        return
    finally:
        shutil.rmtree(work_root, ignore_errors=True)
        for key, value in (allowed_before or {}).items():
            subprocess.run(["sysctl", "-q", "-w", f"{key}={value}"], check=False)
    transports = [t for t in TRANSPORTS if t not in missing]

    print("| loss each way | added delay each way | TCP Mbit/s | KCP Mbit/s | KCP / TCP | TCP p50 / p99 ms | KCP p50 / p99 ms |")
    print("|---|---|---|---|---|---|---|")
    for delay in DELAYS:
        for loss in LOSSES:
            t = results.get(("tcp", loss, delay), (None, None, None))
            k = results.get(("kcp", loss, delay), (None, None, None))
            ratio = f"{k[0] / t[0]:.2f}x" if k[0] and t[0] else "–"
            rtt = lambda r: "–" if r[1] is None else f"{r[1]:.1f} / {r[2]:.1f}"
            print(f"| {loss} % | {delay} ms | {fmt_mbit(t[0])} | {fmt_mbit(k[0])} | {ratio} | {rtt(t)} | {rtt(k)} |")
    print()
    print("CPU of the server and the daemon during the median transfer, % of one core (the"
          " transfer's whole time, its set-up included):")
    print()
    print("| loss each way | added delay each way | TCP server / daemon | KCP server / daemon |")
    print("|---|---|---|---|")
    for delay in DELAYS:
        for loss in LOSSES:
            cells = []
            for t in ("tcp", "kcp"):
                c = results.get(("cpu", t, loss, delay))
                cells.append("–" if c is None else f"{c[0]:.0f} / {c[1]:.0f}")
            print(f"| {loss} % | {delay} ms | {cells[0]} | {cells[1]} |")
    print()
    print(f"TCP congestion control on the path: {results.get('cc') or 'unknown'}; the median of {args.repeats} "
          f"transfers (iperf3 -R for {args.seconds} s each) and {args.requests} round trips per case.")
    print()
    for t in TRANSPORTS:
        if t in memory:
            per, before, after, sessions = memory[t]
            each = f", {per * args.daemons / sessions:.1f} KiB per bridge connection" if sessions else ""
            print(f"Server memory per idle connected daemon over {t.upper()}: {per:.1f} KiB{each} "
                  f"(VmRSS {before} kB with none, {after} kB with {args.daemons} daemons holding {sessions} "
                  "bridge connections).")
        elif t in missing:
            print(f"{t.upper()}: not measured, {missing[t]}.")
    print()
    if args.chart and transports and chart(results, transports, args.chart):
        rel = os.path.relpath(args.chart, ROOT / "bench")
        print(f"![Throughput and p99 round trip, KCP beside TCP]({rel})")
        print()

    def goal(text, ok):
        print(f"- {text}: " + ("not measured" if ok is None else "met" if ok else "**not met**"))

    k5, t5 = results.get(("kcp", 5, 20)), results.get(("tcp", 5, 20))
    k0, t0 = results.get(("kcp", 0, 0)), results.get(("tcp", 0, 0))
    both5 = k5 and t5 and k5[0] and t5[0]
    goal("at 5 % loss with 20 ms, KCP carries at least 3x what TCP carries",
         (k5[0] >= 3 * t5[0]) if both5 else None)
    goal("at 5 % loss with 20 ms, KCP's p99 round trip is at most half of TCP's",
         (k5[2] <= t5[2] / 2) if k5 and t5 else None)
    goal("at 0 % loss, KCP reaches at least half of TCP's throughput",
         (k0[0] >= t0[0] / 2) if k0 and t0 and k0[0] and t0[0] else None)
    goal("server memory per idle KCP session at most 64 KiB",
         (memory["kcp"][0] <= 64) if "kcp" in memory else None)


if __name__ == "__main__":
    main()
