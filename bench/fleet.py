#!/usr/bin/env python3
"""What one server costs per device: a tuvaris with N devices and one TCP tunnel each, and
the fleet simulator (tuvaris_fleet, N of our own daemons in one process) connecting them all.

For each N: the records of all but a sample of the devices and their tunnels are written into
the engine's record files before the server starts; the sample (devices and tunnels) is made
through the API. Then, with the simulator started:
  - the time until every device is online (the dashboard's count, GET /v1/home);
  - the server's resident memory and open files per connected device (against the same
    server with its records before any device connected), its CPU over an idle period,
    and whether the idle system writes to its database (data.db and its WAL);
  - p50/p99 of GET /v1/devices (first and last page), a search by key, GET /v1/home;
  - the time of 200 tunnel creations through the API;
  - a restart (kill -9) and the time until every device is back;
  - a tunnel on 50 random devices carrying traffic at once.
Prints a Markdown table and, with --results, writes it with a chart (gnuplot) into
bench/RESULTS.md between the fleet markers.

Usage: bench/fleet.py BUILD_BIN_DIR [--sizes 1000,5000,max] [--idle 60] [--rate 2000]
                      [--results bench/RESULTS.md] [--chart bench/fleet.png]
The size "max" is the largest N whose server fits under the open-file limit a process may
have here (3 files per device); raising the hard limit takes root with CAP_SYS_RESOURCE. The
simulator runs as several processes when one may not hold its 2 files per device. The per-address caps are lifted with the ConnsPerAddress and BridgeConnsPerAddress settings.
"""
import argparse
import http.client
import json
import math
import os
import random
import re
import resource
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
import api  # noqa: E402  (the e2e tests' API client: login through the captcha)

SEP = "\n*#*"
SAMPLE = 20          # devices (with their tunnels) made through the API
PAGE = 20            # the console's page size
SPREAD = 32          # the simulator dials 127.0.0.1 .. 127.0.0.32: ephemeral ports per address
REQUESTS = 200       # requests per latency measure
CREATIONS = 200      # tunnels made through the API
CARRIERS = 50        # tunnels carrying traffic at once
CARRIED = 1 << 20    # bytes each of them carries there and back
KEYS = "fleet%05d"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_block(n, low=10000, high=32000):
    """A run of n ports below the ephemeral range that nothing listens on now."""
    for start in range(low, high - n, 500):
        if all(bindable(p) for p in range(start, start + n)):
            return start
    raise RuntimeError(f"no {n} free ports between {low} and {high}")


def bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def until(check, timeout, interval=0.2):
    """check() until it returns a true value (socket and HTTP errors count as not yet);
    the value, or None at the deadline."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            v = check()
            if v:
                return v
        except (OSError, http.client.HTTPException, ValueError, KeyError, TypeError):
            pass
        time.sleep(interval)
    return None


def proc_status(pid):
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return out


def rss_kib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def anon_by_size(pid):
    """Anonymous mappings grouped by size: {size KiB: (count, resident KiB)}. The
    multiplexers' large buffers are mapped one by one and show up as a class of their own."""
    out = {}
    size = None
    anon = False
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
        if head:
            anon = head.group(1) == ""
            size = None
        elif line.startswith("Size:"):
            size = int(line.split()[1])
        elif line.startswith("Rss:") and anon and size is not None:
            count, rss = out.get(size, (0, 0))
            out[size] = (count + 1, rss + int(line.split()[1]))
    return out


def files_limit(n):
    """The open-files limit a child can be given: n when the hard limit may be raised,
    else the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard >= n:
        return n
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, n))
        return n
    except (ValueError, OSError):
        return hard


def raise_files(n):
    """The child's open-files limit: n when the hard limit may be raised (root with
    CAP_SYS_RESOURCE), else the hard limit as it is."""
    def apply():
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        except (ValueError, OSError):
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return apply


class Server:
    """A tuvaris install in its own folder, on free ports, with the records of the fleet."""

    def __init__(self, root, exe, n, tunnel_base, echo_port, files):
        self.root = root
        self.configs = root / "configs"
        (self.configs / ".conf.d").mkdir(parents=True)
        self.exe = root / "tuvaris"
        shutil.copy2(exe, self.exe)
        self.bridge_port, self.web_port = free_port(), free_port()
        self.files = files
        self.proc = None
        text = (ROOT / "configs" / "tvs.toml").read_text()
        text = text.replace("Port = 8024", f"Port = {self.bridge_port}", 1)
        text = text.replace("  Port = 8025", f"  Port = {self.web_port}", 1)
        text = text.replace('Level = "info"', 'Level = "error"')
        text = re.sub(r"(?m)^StartPort = .*$", f"StartPort = {tunnel_base}", text)
        text = re.sub(r"(?m)^EndPort = .*$", f"EndPort = {tunnel_base + n + CREATIONS + SAMPLE + 10}", text)
        settings = {"ConnsPerAddress": 0, "BridgeConnsPerAddress": 0, "LoginPerMinute": 0, "CaptchaPerMinute": 0}
        for key, value in settings.items():
            text, hit = re.subn(rf"(?m)^  {key} = .*$", f"  {key} = {value}", text)
            assert hit == 1, key
        (self.configs / "tvs.toml").write_text(text)
        clients, tunnels = [], []
        for i in range(n - SAMPLE):
            cid = i + 1
            clients.append({"Cnf": {"U": "", "P": "", "Compress": False, "Crypt": False}, "Id": cid,
                            "VerifyKey": KEYS % i, "Remark": "", "Status": True, "RateLimit": 0,
                            "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0},
                            "NoStore": False, "NoDisplay": False, "MaxConn": 0})
            tunnels.append({"Id": cid, "Port": tunnel_base + i, "PortRange": "", "ServerIp": "127.0.0.1",
                            "Mode": "tcp", "Status": True, "Client": {"Id": cid},
                            "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0}, "Password": "",
                            "Remark": "", "Target": {"TargetStr": f"127.0.0.1:{echo_port}", "LocalProxy": False}})
        for name, recs in (("d.d", clients), ("t.d", tunnels), ("h.d", [])):
            (self.configs / ".conf.d" / name).write_text("".join(json.dumps(r) + SEP for r in recs))

    def start(self):
        with open(self.root / "tuvaris.out", "ab") as out:
            self.proc = subprocess.Popen([str(self.exe)], cwd="/", stdout=out, stderr=subprocess.STDOUT,
                                         preexec_fn=raise_files(self.files))
        ok = until(lambda: self.get("/v1/health")[0] == 200, 60)
        if not ok:
            raise RuntimeError("the server's web port never answered")
        self.token = api.token(self)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def get(self, path, conn=None):
        own = conn is None
        conn = conn or http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=30)
        try:
            h = {"Authorization": "Bearer " + self.token} if getattr(self, "token", None) else {}
            conn.request("GET", path, headers=h)
            r = conn.getresponse()
            body = r.read()
            return r.status, json.loads(body) if body else None
        finally:
            if own:
                conn.close()

    def call(self, method, path, body):
        status, value, _ = api.call(self, method, path, body, token=self.token)
        if status != 200:
            raise RuntimeError(f"{method} {path}: {status} {value}")
        return value

    def online(self):
        # a list request asks for a device pass: the dashboard's count follows the engine
        self.get("/v1/devices?page=1&size=1")
        status, home = self.get("/v1/home")
        return home["online_device_count"] if status == 200 else -1

    def db_state(self):
        out = {}
        for name in ("data.db", "data.db-wal"):
            p = self.configs / name
            out[name] = (p.stat().st_size, p.stat().st_mtime_ns) if p.exists() else None
        return out


def latency(server, path, n=REQUESTS):
    """(p50, p99) in ms of n requests of path, one after the other on one connection."""
    conn = http.client.HTTPConnection("127.0.0.1", server.web_port, timeout=30)
    times = []
    try:
        for _ in range(n):
            t = time.perf_counter()
            status, _ = server.get(path, conn)
            times.append((time.perf_counter() - t) * 1000)
            if status != 200:
                raise RuntimeError(f"GET {path}: {status}")
    finally:
        conn.close()
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, math.ceil(0.99 * len(times)) - 1)]


def relays(port):
    """Whether a byte sent into the tunnel on port comes back (the device's echo target)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"x")
            return s.recv(1) == b"x"
    except OSError:
        return False


def carry(port, results):
    data = os.urandom(CARRIED)
    t = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            got = bytearray()

            def send():
                s.sendall(data)
            w = threading.Thread(target=send)
            w.start()
            while len(got) < len(data):
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                got += chunk
            w.join()
        results.append((bytes(got) == data, time.perf_counter() - t))
    except OSError:
        results.append((False, time.perf_counter() - t))


class Fleet:
    """The simulator as one process, or several when one may not hold 2 files per device
    (each process takes its own run of devices with --first)."""

    def __init__(self, exe, server, n, rate, echo_port, files, log):
        per = max(1, (files_limit(files) - 1024) // 2)
        self.parts = []
        for first in range(0, n, per):
            count = min(per, n - first)
            proc = subprocess.Popen(
                [str(exe), "--devices", str(count), "--first", str(first), "--server", f"127.0.0.1:{server.bridge_port}",
                 "--keys", KEYS, "--echo-port", str(echo_port), "--rate", str(max(1, rate * count // n)),
                 "--spread", str(SPREAD), "--checks", "0.1"],
                stdout=subprocess.PIPE, stderr=open(log, "ab"), text=True, preexec_fn=raise_files(files))
            part = {"proc": proc, "last": {}}
            threading.Thread(target=self._read, args=(part,), daemon=True).start()
            self.parts.append(part)
        self.procs = len(self.parts)

    @staticmethod
    def _read(part):
        for line in part["proc"].stdout:
            try:
                part["last"] = json.loads(line)
            except ValueError:
                pass

    def total(self, key):
        """The sum of one figure over the processes' last reports (None before all reported)."""
        got = [p["last"].get(key) for p in self.parts]
        return None if any(v is None for v in got) else sum(got)

    def rss_kib(self):
        return sum(rss_kib(p["proc"].pid) for p in self.parts)

    def stop(self):
        for p in self.parts:
            if p["proc"].poll() is None:
                p["proc"].send_signal(signal.SIGTERM)
        for p in self.parts:
            try:
                p["proc"].wait(timeout=30)
            except subprocess.TimeoutExpired:
                p["proc"].kill()
                p["proc"].wait()


def largest_size(limit):
    """The largest N (a multiple of 100) whose server fits under `limit` open files: three
    per device (two bridge connections and the tunnel's listening socket), the tunnels the
    run creates, the carriers' public connections and a margin for the rest."""
    return max(0, (limit - server_files(0)) // 3 // 100 * 100)


def server_files(n):
    return 3 * n + CREATIONS + CARRIERS + 256


def measure(bindir, n, args):
    work = Path(tempfile.mkdtemp(prefix="tuv_fleet_"))
    files = min(int(Path("/proc/sys/fs/nr_open").read_text()), max(65536, 4 * n + 8192))
    row = {"n": n}
    server = fleet = None
    try:
        echo_port = free_port()
        tunnel_base = port_block(n + CREATIONS + SAMPLE + 10)
        server = Server(work / "server", bindir / "tuvaris", n, tunnel_base, echo_port, files)
        server.start()
        # the sample through the API: devices and a tunnel each
        for i in range(n - SAMPLE, n):
            key = KEYS % i
            server.call("POST", "/v1/devices", {"remark": key, "vkey": key})
            dev = server.get(f"/v1/devices?page=1&size=10&key={key}")[1]["items"][0]
            server.call("POST", f"/v1/devices/{dev['id']}/tunnels",
                        {"port": tunnel_base + i, "mode": "tcp", "target": f"127.0.0.1:{echo_port}"})
        if not until(lambda: server.get("/v1/devices?page=1&size=1")[1]["total"] == n, 60):
            raise RuntimeError("the device table never held every device")
        time.sleep(2)
        base_rss, base_files = rss_kib(server.proc.pid), open_files(server.proc.pid)

        began = time.time()
        fleet = Fleet(bindir / "tuvaris_fleet", server, n, args.rate, echo_port, files, work / "fleet.log")
        got = until(lambda: server.online() >= n, args.deadline, 0.5)
        row["online_s"] = time.time() - began if got else None
        row["online_seen"] = server.online()
        row["sim_connected"] = fleet.total("connected")
        row["sim_procs"] = fleet.procs

        # idle: no requests; the device log's first look at the new devices comes first
        time.sleep(8)
        pid = server.proc.pid
        rss, nfiles = rss_kib(pid), open_files(pid)
        row["rss_mib"] = rss / 1024
        row["kib_per_device"] = (rss - base_rss) / n
        row["files_per_device"] = (nfiles - base_files) / n
        row["sim_kib_per_device"] = fleet.rss_kib() / n
        # where the memory is: the anonymous mappings at least as many as the devices
        # (one or more per device), by size
        classes = sorted(((c, r, sz) for sz, (c, r) in anon_by_size(pid).items() if c >= n // 2), reverse=True)
        row["maps"] = [(sz, c, r / n) for c, r, sz in classes[:3]]
        row["map_count"] = sum(c for c, _ in anon_by_size(pid).values())
        db0, cpu0, t0 = server.db_state(), cpu_seconds(pid), time.time()
        time.sleep(args.idle)
        row["cpu_pct"] = 100 * (cpu_seconds(pid) - cpu0) / (time.time() - t0)
        row["sim_sessions"] = fleet.total("sessions")  # above N: sessions were lost while idle
        db1 = server.db_state()
        row["db_writes"] = db0 != db1
        row["db_detail"] = f"{db0} -> {db1}"

        last = max(1, math.ceil(n / PAGE))
        row["list1"] = latency(server, f"/v1/devices?page=1&size={PAGE}")
        row["listN"] = latency(server, f"/v1/devices?page={last}&size={PAGE}")
        row["search"] = latency(server, f"/v1/devices?page=1&size={PAGE}&key={KEYS % (n // 2)}")
        row["home"] = latency(server, "/v1/home", 50)  # each answer takes its 500 ms network window

        # tunnel creations on 200 devices of the records (ids 1..)
        t = time.time()
        for j in range(CREATIONS):
            server.call("POST", f"/v1/devices/{j + 1}/tunnels",
                        {"port": tunnel_base + n + SAMPLE + j, "mode": "tcp", "target": f"127.0.0.1:{echo_port}"})
        row["create_s"] = time.time() - t

        # kill -9 and start again
        server.kill()
        t_kill = time.time()
        server.start()
        t_start = time.time()
        # The database still counts every device connected from before the kill until a
        # pass of the new server has looked: "back" is only after the count has dropped
        # (or, should every device be back before any pass saw a gap, after 10 s).
        dropped = [False]

        def back():
            count = server.online()
            dropped[0] = dropped[0] or count < n or time.time() - t_start > 10
            return dropped[0] and count >= n
        got = until(back, args.deadline, 0.5)
        now = time.time()
        row["restart_s"] = now - t_start if got else None
        row["restart_from_kill_s"] = now - t_kill if got else None
        row["restart_seen"] = server.online()

        # 50 random tunnels at once
        ports = [tunnel_base + i for i in random.sample(range(n), min(CARRIERS, n))]
        # "back" counts a device's session; its tunnel connection may follow a moment later
        until(lambda: all(relays(p) for p in ports), 20)
        results = []
        threads = [threading.Thread(target=carry, args=(p, results)) for p in ports]
        t = time.time()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        wall = time.time() - t
        row["carried_ok"] = sum(1 for good, _ in results if good)
        row["carried_mbit"] = 8 * 2 * CARRIED * row["carried_ok"] / wall / 1e6
        row["carried_max_s"] = max(s for _, s in results)
        return row
    finally:
        if fleet:
            fleet.stop()
        if server:
            server.kill()
        if args.keep:
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def ms(pair):
    return f"{pair[0]:.1f} / {pair[1]:.1f}"


def secs(v):
    return "not reached" if v is None else f"{v:.1f} s"


MEASURES = [  # name, what it shows, lower is better
    ("online_s", "all devices online after the simulator's start"),
    ("restart_from_kill_s", "all devices back after a kill -9 and start"),
    ("kib_per_device", "server memory per connected device, KiB"),
    ("files_per_device", "server open files per connected device"),
    ("cpu_pct", "idle server CPU, % of one core"),
    ("list1", "GET /v1/devices page 1 p99, ms"),
    ("listN", "GET /v1/devices last page p99, ms"),
    ("search", "device search by key p99, ms"),
    ("home", "GET /v1/home p99, ms"),
    ("create_s", f"{CREATIONS} tunnel creations, s"),
]


def value(row, key):
    v = row.get(key)
    return v[1] if isinstance(v, (tuple, list)) else v


def table(rows, idle):
    out = ["| measure | " + " | ".join(f"N = {r['n']:,}" for r in rows) + " |",
           "|---|" + "---|" * len(rows)]

    def line(name, f):
        out.append(f"| {name} | " + " | ".join(f(r) for r in rows) + " |")
    line("all online after the simulator's start (API count)", lambda r: secs(r["online_s"]))
    line("server resident memory with all connected", lambda r: f"{r['rss_mib']:.1f} MiB")
    line("server memory per connected device", lambda r: f"{r['kib_per_device']:.1f} KiB")
    line("server open files per connected device", lambda r: f"{r['files_per_device']:.2f}")
    line(f"idle server CPU over {idle:g} s (one core = 100 %)", lambda r: f"{r['cpu_pct']:.2f} %")
    line(f"idle database written (data.db, WAL) over {idle:g} s", lambda r: "yes" if r["db_writes"] else "no")
    line("GET /v1/devices page 1, p50 / p99", lambda r: ms(r["list1"]) + " ms")
    line("GET /v1/devices last page, p50 / p99", lambda r: ms(r["listN"]) + " ms")
    line("GET /v1/devices search by key, p50 / p99", lambda r: ms(r["search"]) + " ms")
    line("GET /v1/home, p50 / p99", lambda r: ms(r["home"]) + " ms")
    line(f"{CREATIONS} tunnel creations through the API", lambda r: f"{r['create_s']:.1f} s")
    line("restart (kill -9 and start): all back after the kill", lambda r: secs(r["restart_from_kill_s"]))
    line("restart: all back after the new server's API answered", lambda r: secs(r["restart_s"]))
    line(f"{CARRIERS} tunnels at once, 1 MiB each way: good / aggregate",
         lambda r: f"{r['carried_ok']}/{CARRIERS}, {r['carried_mbit']:.0f} Mbit/s")
    line("simulator memory per device (its processes)",
         lambda r: f"{r['sim_kib_per_device']:.1f} KiB ({r.get('sim_procs', 1)})")
    line("server's anonymous mappings (vm.max_map_count bounds them)", lambda r: f"{r.get('map_count', 0):,}")
    return "\n".join(out)


def goals(rows):
    """Each goal with its verdict at the largest N measured."""
    big, small = rows[-1], rows[0]
    out = []

    def goal(text, met, got):
        out.append(f"| {text} | {'met' if met else '**not met**'} | {got} |")
    out.append("| goal | verdict | measured |\n|---|---|---|")
    goal(f"all online within 30 s of start (N = {big['n']:,})", big["online_s"] is not None and big["online_s"] <= 30,
         secs(big["online_s"]))
    goal(f"all back within 30 s of a restart (N = {big['n']:,}, counted from the kill)",
         big["restart_from_kill_s"] is not None and big["restart_from_kill_s"] <= 30, secs(big["restart_from_kill_s"]))
    mem = f"{big['kib_per_device']:.1f} KiB"
    if big.get("maps"):
        mem += " (of it, in anonymous mappings one or more per device: " + ", ".join(
            f"{c:,} of {sz:,} KiB, {r:.1f} KiB resident per device" for sz, c, r in big["maps"]) + ")"
    def smaller(f):
        """The figure at the smaller sizes, after the largest one's."""
        return "".join(f"; {f(r)} at N = {r['n']:,}" for r in reversed(rows[:-1]))
    goal("≤ 20 KiB server memory per idle device", big["kib_per_device"] <= 20,
         mem + smaller(lambda r: f"{r['kib_per_device']:.1f} KiB"))
    goal("idle server ≤ 5 % of one core", big["cpu_pct"] <= 5,
         f"{big['cpu_pct']:.2f} %" + smaller(lambda r: f"{r['cpu_pct']:.2f} %"))
    goal("idle system writes nothing to the database", not big["db_writes"], "written" if big["db_writes"] else "none")
    goal("GET /v1/devices p99 ≤ 50 ms", max(big["list1"][1], big["listN"][1]) <= 50,
         f"{big['list1'][1]:.1f} / {big['listN'][1]:.1f} ms (first / last page)")
    home = f"{big['home'][1]:.1f} ms"
    if big["home"][0] >= 500:
        home += (" (the answer reads the network counters twice, 500 ms apart, and waits for the second;"
                 f" the rest of it: {big['home'][1] - 500:.1f} ms)")
    goal("GET /v1/home p99 ≤ 100 ms", big["home"][1] <= 100, home + smaller(lambda r: f"{r['home'][1]:.1f} ms"))
    if big is not small:
        ratio = big["n"] / small["n"]
        worse = []
        for key, name in MEASURES:
            a, b = value(small, key), value(big, key)
            if a and b and b > 12 * a:
                worse.append(f"{name}: {b / a:.1f}x")
        goal(f"every measure at N = {big['n']:,} ≤ 12x its value at N = {small['n']:,} ({ratio:.0f}x devices)",
             not worse, "; ".join(worse) or "all within")
    return "\n".join(out)


def fit(rows, key):
    """The least-squares line through every size's figure: (intercept, slope)."""
    pts = [(r["n"], value(r, key)) for r in rows if value(r, key) is not None]
    if len(pts) < 2:
        return None
    mx = sum(x for x, _ in pts) / len(pts)
    my = sum(y for _, y in pts) / len(pts)
    slope = sum((x - mx) * (y - my) for x, y in pts) / sum((x - mx) ** 2 for x, _ in pts)
    return my - slope * mx, slope


def estimate(rows, n):
    """Each cost read at n on the least-squares line through all sizes, never below its
    value at the largest size (a cost does not shrink with more devices); the memory as
    the line of the server's resident memory, whose slope is the cost per device."""
    if len(rows) < 2:
        return "one size measured: no curve"
    big = rows[-1]

    def at(key):
        line = fit(rows, key)
        if line is None:
            return None
        return max(value(big, key), line[0] + line[1] * n)
    base, per_mib = fit(rows, "rss_mib")
    conn = statistics.mean(value(r, "kib_per_device") for r in rows)
    parts = [f"server memory ≈ {(base + per_mib * n) / 1024:,.2f} GiB in all ({per_mib * 1024:,.1f} KiB per device with"
             f" its records and tunnel, {conn:,.1f} KiB of it for its connections as measured)",
             f"open files ≈ {server_files(n):,} (with a tunnel each)",
             f"idle CPU ≈ {at('cpu_pct'):,.1f} % of one core",
             f"devices list p99 ≈ {at('listN'):,.1f} ms",
             f"GET /v1/home p99 ≈ {at('home'):,.1f} ms"]
    if at("online_s") is not None:
        parts.append(f"all online ≈ {at('online_s'):,.1f} s")
    if at("restart_from_kill_s") is not None:
        parts.append(f"all back after a restart ≈ {at('restart_from_kill_s'):,.1f} s")
    parts.append(f"simulator ≈ {value(big, 'sim_kib_per_device') * n / 1024 ** 2:.2f} GiB")
    return "; ".join(parts)


def chart(rows, path):
    if not shutil.which("gnuplot"):
        print("no gnuplot (scripts/deps.sh): no chart", file=sys.stderr)
        return False
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "fleet.dat"
        keys = [k for k, _ in MEASURES]
        data.write_text("".join(
            f"{r['n']} " + " ".join("NaN" if value(r, k) is None else f"{value(r, k):.3f}" for k in keys) + "\n"
            for r in rows))
        panels = "\n".join(
            f"set title '{name.replace(chr(39), '')}'\nplot '{data}' using 1:{2 + i} with linespoints lw 2 pt 7 notitle"
            for i, (_, name) in enumerate(MEASURES))
        script = f"""
set terminal pngcairo noenhanced size 1400,620 font 'sans,9'
set output '{path}'
set multiplot layout 2,5 title 'One server, N devices (tuvaris_fleet): cost against N'
set grid
set xlabel 'devices'
set xtics ({", ".join(f"'{r['n']:,}' {r['n']}" for r in rows)})
set yrange [0:*]
{panels}
unset multiplot
"""
        r = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
        if r.returncode != 0:
            print(f"gnuplot: {r.stderr}", file=sys.stderr)
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir", type=Path)
    ap.add_argument("--sizes", default="1000,5000,10000")
    ap.add_argument("--idle", type=float, default=60, help="seconds the idle measures run")
    ap.add_argument("--rate", type=int, default=2000, help="devices the simulator starts per second")
    ap.add_argument("--deadline", type=float, default=180, help="longest wait for every device online")
    ap.add_argument("--results", type=Path, help="write the section into this RESULTS.md")
    ap.add_argument("--chart", type=Path, default=ROOT / "bench" / "fleet.png")
    ap.add_argument("--keep", action="store_true", help="keep the work folders")
    ap.add_argument("--report-from", type=Path,
                    help="write the report from the rows (JSON lines) an earlier run printed, measuring nothing")
    args = ap.parse_args()
    rows, skipped = [], []
    if args.report_from:
        for line in args.report_from.read_text().splitlines():
            if line.startswith("{"):
                rows.append(json.loads(line))
            elif line.startswith(("skipped: ", "note: ")):
                skipped.append(line.split(": ", 1)[1])
    measured = {r["n"] for r in rows}
    limit = files_limit(1 << 20)
    sizes = []
    for x in args.sizes.split(","):
        if x != "max":
            sizes.append(int(x))
            continue
        n = largest_size(limit)
        why = (f"N = {n:,} is the largest size run here: the server holds 3 open files per device (two bridge"
               f" connections and the tunnel's listening socket), about {server_files(n):,} at that size with the"
               f" tunnels the run creates, and this machine lets a process have {limit:,} (the hard limit;"
               " raising it takes CAP_SYS_RESOURCE)")
        print("note: " + why, file=sys.stderr)
        if why not in skipped:
            skipped.append(why)
        sizes.append(n)
    for n in sizes:
        if n in measured:
            continue
        if server_files(n) > limit:
            why = (f"N = {n:,} not run: the server needs about 3 open files per device (two connections"
                   f" and a tunnel's listening socket), {server_files(n):,} in all, and this machine lets a"
                   f" process have {limit:,} (the hard limit; raising it takes CAP_SYS_RESOURCE)")
            print("skipped: " + why, file=sys.stderr)
            if why not in skipped:
                skipped.append(why)
            continue
        if args.report_from:
            continue
        print(f"N = {n} ...", file=sys.stderr)
        row = measure(args.bindir, n, args)
        print(json.dumps(row), file=sys.stderr)
        rows.append(row)
    if not rows:
        sys.exit("nothing measured")
    load = Path("/proc/loadavg").read_text().split()[:3]
    cpu = re.search(r"model name\s*:\s*(.*)", Path("/proc/cpuinfo").read_text())
    text = "\n".join([
        f"`python3 bench/fleet.py {args.bindir} --sizes {args.sizes} --idle {args.idle:g} --rate {args.rate}`, "
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} CPUs "
        f"({cpu.group(1).strip() if cpu else '?'}), load average after the run: {' '.join(load)}.",
        "",
        table(rows, args.idle), "",
        goals(rows), "",
        *[f"{why}." for why in skipped],
        *([""] if skipped else []),
        *[f"At {n:,} devices, on the least-squares line through the sizes measured: {estimate(rows, n)}.\n"
          for n in (10_000, 100_000) if n > rows[-1]["n"]],
    ])
    drawn = args.results and chart(rows, args.chart)
    print(text)
    if args.results:
        section = "<!-- fleet:begin -->\n## Fleet: one server, N devices (bench/fleet.py)\n\n" + text + "\n"
        if drawn:
            section += f"\n![cost against N]({args.chart.name})\n"
        section += "<!-- fleet:end -->\n"
        old = args.results.read_text()
        pattern = re.compile(r"<!-- fleet:begin -->.*?<!-- fleet:end -->\n", re.S)
        new = pattern.sub(lambda _m: section, old, count=1) if pattern.search(old) else old.rstrip("\n") + "\n\n" + section
        args.results.write_text(new)
        print(f"{args.results} updated", file=sys.stderr)


if __name__ == "__main__":
    main()
