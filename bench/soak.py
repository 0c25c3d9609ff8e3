#!/usr/bin/env python3
"""Soak: one tuvaris under a mixed load for a long time (30 minutes by default), watched for
growth of its resident memory, open files and threads.

The load, all at once on 127.0.0.1:
  - flapping daemons: several real tuvarid processes, each with a TCP tunnel to an echo
    service; each carries round trips through its tunnel for a while, is killed with
    kill -9, stays down for a moment and is started again, in a rhythm drawn from --seed;
  - API writes in a loop: a device made, renamed, disabled and enabled, a tunnel and a host
    mapping made on it, changed and removed, the device removed; and a tunnel made on the
    steady device, used once and removed;
  - host-proxy load: HTTP requests to the shared port whose Host names a host mapping of the
    steady device, answered by a web server in its network;
  - tunnel load: round trips of random bytes through the steady device's TCP tunnel.

Every 10 s the server's RSS (/proc/pid/status VmRSS), open files (/proc/pid/fd) and threads
(/proc/pid/status Threads) are sampled. The run is split into thirds: the first is the
warm-up, and the mean of the last third is compared with the mean of the second. It fails
(exit 1) when RSS grows by more than 10 % (and never by more than 8 MiB), when open files or
threads move by more than a few, when they do not come back to their quiet baseline once the
load has stopped and every daemon is connected again, or when errors are not rare: failed API
calls, failed host-proxy requests, failed tunnel round trips (a daemon's own restart
excepted: the round trips between its start and its first good one).

Usage: bench/soak.py BUILD_BIN_DIR [--minutes 30] [--daemons 4] [--seed 1]
                     [--results bench/RESULTS.md] [--chart bench/soak.png] [--keep]
"""
import argparse
import http.client
import http.server
import json
import os
import random
import re
import selectors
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
STEADY_KEY = "soak-steady-device"
FLAP_KEYS = "soak-flap-%02d"
HOST = "soak.web.test"
SAMPLE_EVERY = 10.0
TRIP = 64 << 10          # bytes of one round trip through a tunnel
BACK_WITHIN = 30.0       # a restarted daemon carries a round trip within this, or it failed
RSS_SHARE, RSS_MIB = 0.10, 8.0
FILES_SLACK, THREADS_SLACK = 6, 2
ERROR_SHARE = 0.01       # failed operations allowed per kind


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def port_block(n, low=20000, high=32000):
    """A run of n ports below the ephemeral range that nothing listens on now."""
    start = low + random.Random(os.getpid()).randrange(0, 40) * 100
    for first in list(range(start, high - n, 500)) + list(range(low, start, 500)):
        if all(bindable(p) for p in range(first, first + n)):
            return first
    raise RuntimeError(f"no {n} free ports between {low} and {high}")


def until(check, timeout, interval=0.2):
    """check()'s first true value within timeout (socket and HTTP errors count as not yet),
    or None."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            v = check()
            if v:
                return v
        except (OSError, http.client.HTTPException, ValueError, KeyError, TypeError, IndexError):
            pass
        time.sleep(interval)
    return None


def proc_status(pid):
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        out[k] = v.strip()
    return out


def sample(pid):
    st = proc_status(pid)
    return {"rss_mib": int(st["VmRSS"].split()[0]) / 1024, "anon_mib": int(st["RssAnon"].split()[0]) / 1024,
            "files": len(os.listdir(f"/proc/{pid}/fd")), "threads": int(st["Threads"])}


def file_kinds(pid):
    """The open files by kind: sockets, the I/O contexts' reactors (an epoll, an eventfd and
    a timerfd each, made when a context carries its first socket), pipes, files."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        kind = ("sockets" if target.startswith("socket:") else
                "reactor fds" if target in ("anon_inode:[eventpoll]", "anon_inode:[eventfd]", "anon_inode:[timerfd]")
                else "pipes" if target.startswith("pipe:") else "other")
        out[kind] = out.get(kind, 0) + 1
    return out


# ---- the device network: an echo service and a web server ----

class Echo:
    """A selector echo service on one thread."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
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
                    c.setblocking(True)
                    c.settimeout(5)
                    self.sel.register(c, selectors.EVENT_READ)
                    continue
                c = key.fileobj
                try:
                    d = c.recv(1 << 16)
                    if d:
                        c.sendall(d)
                except OSError:
                    d = b""
                if not d:
                    self.sel.unregister(c)
                    c.close()


class Web:
    """A small web server answering every GET with a page that names the path."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                body = (b"<html><body>soak " + self.path.encode() + b" " + b"x" * 512 + b"</body></html>\n")
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def round_trip(port, rng, size=TRIP, timeout=10):
    """True when size random bytes come back unchanged through the port."""
    data = rng.randbytes(size)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            got = bytearray()
            sender = threading.Thread(target=s.sendall, args=(data,), daemon=True)
            sender.start()
            while len(got) < len(data):
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                got += chunk
            sender.join(timeout)
            return bytes(got) == data
    except OSError:
        return False


# ---- the processes ----

class Server:
    """A tuvaris install in its own folder, on free ports, with the steady device and its
    tunnel and host mapping, and the flapping devices with a tunnel each."""

    def __init__(self, root, exe, echo_port, web_port, daemons, tunnel_base, tunnel_count):
        self.root = root
        self.configs = root / "configs"
        (self.configs / ".conf.d").mkdir(parents=True)
        self.exe = root / "tuvaris"
        shutil.copy2(exe, self.exe)
        # below the ephemeral range, where no outgoing connection takes them meanwhile
        self.bridge_port, self.web_port = tunnel_base + tunnel_count, tunnel_base + tunnel_count + 1
        self.proc = None
        self.token = None
        text = (ROOT / "configs" / "tvs.toml").read_text()
        text = text.replace("Port = 8024", f"Port = {self.bridge_port}", 1)
        text = text.replace("  Port = 8025", f"  Port = {self.web_port}", 1)
        text = text.replace('Level = "info"', 'Level = "error"')
        text = re.sub(r"(?m)^StartPort = .*$", f"StartPort = {tunnel_base + daemons + 1}", text)
        text = re.sub(r"(?m)^EndPort = .*$", f"EndPort = {tunnel_base + tunnel_count - 1}", text)
        for key, value in {"ConnsPerAddress": 0, "BridgeConnsPerAddress": 0, "LoginPerMinute": 0,
                           "CaptchaPerMinute": 0}.items():
            text, hit = re.subn(rf"(?m)^  {key} = .*$", f"  {key} = {value}", text)
            assert hit == 1, key
        (self.configs / "tvs.toml").write_text(text)
        keys = [STEADY_KEY] + [FLAP_KEYS % i for i in range(daemons)]
        clients = [{"Cnf": {"U": "", "P": "", "Compress": False, "Crypt": False}, "Id": i + 1, "VerifyKey": k,
                    "Remark": "", "Status": True, "RateLimit": 0,
                    "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0},
                    "NoStore": False, "NoDisplay": False, "MaxConn": 0} for i, k in enumerate(keys)]
        self.tunnel_ports = [tunnel_base + i for i in range(len(keys))]
        tunnels = [{"Id": i + 1, "Port": p, "PortRange": "", "ServerIp": "127.0.0.1", "Mode": "tcp", "Status": True,
                    "Client": {"Id": i + 1}, "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0},
                    "Password": "", "Remark": "", "Target": {"TargetStr": f"127.0.0.1:{echo_port}", "LocalProxy": False}}
                   for i, p in enumerate(self.tunnel_ports)]
        hosts = [{"Id": 1, "Host": HOST, "HeaderChange": "", "HostChange": "", "Location": "/", "Remark": "",
                  "Scheme": "all", "CertFilePath": "", "KeyFilePath": "", "NoStore": False, "IsClose": False,
                  "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0}, "Client": {"Id": 1},
                  "Target": {"TargetStr": f"127.0.0.1:{web_port}", "LocalProxy": False}}]
        for name, recs in (("d.d", clients), ("t.d", tunnels), ("h.d", hosts)):
            (self.configs / ".conf.d" / name).write_text("".join(json.dumps(r) + SEP for r in recs))

    def start(self):
        with open(self.root / "tuvaris.out", "ab") as out:
            self.proc = subprocess.Popen([str(self.exe)], cwd="/", stdout=out, stderr=subprocess.STDOUT)
        if not until(lambda: self.call("GET", "/v1/health", auth=False)[0] == 200, 60):
            raise RuntimeError("the server's web port never answered")
        self.token = api.token(self)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()

    def call(self, method, path, body=None, auth=True):
        """(status, decoded answer) of one API request; a refused token logs in again once."""
        status, value, _ = api.call(self, method, path, body, token=self.token if auth else None)
        if status == 401 and auth:
            self.token = api.token(self)
            status, value, _ = api.call(self, method, path, body, token=self.token)
        return status, value


class Daemon:
    """A tuvarid of its own folder, writing its output beside it."""

    def __init__(self, root, exe, bridge_port, key):
        root.mkdir(parents=True)
        self.root = root
        self.exe = root / "tuvarid"
        shutil.copy2(exe, self.exe)
        (root / "configs").mkdir()
        (root / "configs" / "tvd.toml").write_text(
            f'ServerAddr = "127.0.0.1:{bridge_port}"\nVkey = "{key}"\nConnType = "tcp"\n[Web]\nPort = 0\n')
        self.proc = None

    def start(self):
        with open(self.root / "tuvarid.out", "ab") as out:
            self.proc = subprocess.Popen([str(self.exe)], cwd="/", stdout=out, stderr=subprocess.STDOUT)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# ---- the load ----

class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}
        self.failures = []  # (time, kind, what) of the first failures, for the report

    def add(self, key, n=1):
        with self.lock:
            self.values[key] = self.values.get(key, 0) + n

    def fail(self, key, what):
        self.add(key)
        with self.lock:
            if len(self.failures) < 40:
                self.failures.append((time.time(), key, what))

    def __getitem__(self, key):
        with self.lock:
            return self.values.get(key, 0)


def flap(daemon, port, rng, stop, counts, up_s, down_s):
    """One daemon's life: round trips through its tunnel while up, kill -9, a pause, start
    again. The round trips between a start and the first good one are its restart's, counted
    apart; a daemon that carries none within BACK_WITHIN has failed to come back."""
    first = True
    while not stop.is_set():
        daemon.start()
        counts.add("daemon starts")
        started = time.time()
        back = False
        while not stop.is_set() and time.time() - started < BACK_WITHIN:
            if round_trip(port, rng, timeout=5):
                back = True
                break
            counts.add("tunnel round trips during a restart (not counted as failures)")
            time.sleep(0.2)
        if stop.is_set():
            return
        if not back:
            counts.fail("daemons not back within 30 s", f"{daemon.root.name} after start")
        else:
            counts.add("tunnel round trips, flapping daemons")
            counts.add("time to the first round trip after a start, s", time.time() - started)
            if not first:
                counts.add("restarts timed")
        first = False
        leave = time.time() + rng.uniform(*up_s)
        while back and not stop.is_set() and time.time() < leave:
            if round_trip(port, rng):
                counts.add("tunnel round trips, flapping daemons")
                counts.add("bytes through tunnels", 2 * TRIP)
            else:
                counts.fail("failed tunnel round trips, flapping daemons", f"{daemon.root.name} while up")
            stop.wait(rng.uniform(0.05, 0.3))
        if stop.is_set():
            return
        daemon.kill()
        counts.add("kill -9")
        stop.wait(rng.uniform(*down_s))


def tunnel_load(port, rng, stop, counts):
    while not stop.is_set():
        if round_trip(port, rng):
            counts.add("tunnel round trips, steady device")
            counts.add("bytes through tunnels", 2 * TRIP)
        else:
            counts.fail("failed tunnel round trips, steady device", f"port {port}")
        stop.wait(0.02)


def host_load(port, stop, counts):
    """Requests by host name through the shared port, a new connection every 20."""
    n = 0
    conn = None
    while not stop.is_set():
        if conn is None or n % 20 == 0:
            if conn is not None:
                conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        n += 1
        path = f"/page/{n}"
        try:
            conn.request("GET", path, headers={"Host": HOST})
            r = conn.getresponse()
            body = r.read()
            if r.status == 200 and path.encode() in body:
                counts.add("host-proxy requests")
            else:
                counts.fail("failed host-proxy requests", f"{r.status} {body[:80]!r}")
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            counts.fail("failed host-proxy requests", repr(e))
            conn.close()
            conn = None
        stop.wait(0.01)
    if conn is not None:
        conn.close()


def api_writes(server, steady_id, echo_port, web_port, rng, stop, counts, pause):
    """The write loop. Every call is counted; a failed one is counted as failed and the rest
    of its round is skipped, undoing what it made."""
    i = 0

    def ok(method, path, body=None, want=200):
        status, value = server.call(method, path, body)
        counts.add("API calls")
        if status != want:
            counts.fail("failed API calls", f"{method} {path}: {status} {str(value)[:120]}")
            return None
        return value if value is not None else {}

    def find(path, pred, within=15.0):
        """The first listed row that pred takes. Lists are read from the database, which the
        sync passes fill a moment after a write: asked again until it is there."""
        deadline = time.time() + within
        while True:
            got = ok("GET", path)
            if got is None:
                return None
            rows = [r for r in got.get("items") or [] if pred(r)]
            if rows:
                return rows[0]
            if time.time() > deadline:
                counts.fail("failed API calls", f"GET {path}: the row made is not listed after {within:g} s")
                return None
            time.sleep(0.1)

    while not stop.is_set():
        i += 1
        key = f"soakapi{i:06d}"
        try:
            made = []  # what to remove when the round ends early, newest first
            if ok("POST", "/v1/devices", {"remark": f"soak {i}", "vkey": key}) is not None:
                dev = find(f"/v1/devices?page=1&size=10&key={key}", lambda r: r["vkey"] == key)
                if dev:
                    d = dev["id"]
                    made.append(f"/v1/devices/{d}")
                    steps_ok = (ok("PUT", f"/v1/devices/{d}", {"name": f"soak renamed {i}"}) is not None
                                and ok("PUT", f"/v1/devices/{d}/status/false") is not None
                                and ok("PUT", f"/v1/devices/{d}/status/true") is not None)
                    target = f"127.0.0.1:{echo_port}"
                    if steps_ok and ok("POST", f"/v1/devices/{d}/tunnels",
                                       {"port": 0, "remark": f"soak {i}", "mode": "tcp", "target": target}) is not None:
                        t = find(f"/v1/devices/{d}/tunnels?page=1&size=10&mode=all", lambda r: True)
                        if t:
                            made.insert(0, f"/v1/devices/{d}/tunnels/{t['id']}")
                            ok("PUT", f"/v1/devices/{d}/tunnels/{t['id']}",
                               {"port": t["port"], "remark": f"soak changed {i}", "mode": "tcp", "target": target})
                    name = f"soak-{i}.api.test"
                    if steps_ok and ok("POST", f"/v1/devices/{d}/hosts",
                                       {"host": name, "target": f"127.0.0.1:{web_port}", "remark": "",
                                        "location": "/"}) is not None:
                        h = find(f"/v1/devices/{d}/hosts?page=1&size=10", lambda r: r["host"] == name)
                        if h:
                            made.insert(0, f"/v1/devices/{d}/hosts/{h['id']}")
                            ok("PUT", f"/v1/devices/{d}/hosts/{h['id']}",
                               {"host": name, "target": f"127.0.0.1:{web_port}", "remark": "changed",
                                "location": "/soak"})
            # a tunnel of the steady device: made, used, removed
            remark = f"soak used {i}"
            if ok("POST", f"/v1/devices/{steady_id}/tunnels",
                  {"port": 0, "remark": remark, "mode": "tcp", "target": f"127.0.0.1:{echo_port}"}) is not None:
                t = find(f"/v1/devices/{steady_id}/tunnels?page=1&size=50&mode=all", lambda r: r["remark"] == remark)
                if t:
                    made.insert(0, f"/v1/devices/{steady_id}/tunnels/{t['id']}")
                    if until(lambda: round_trip(t["port"], rng, 4096, timeout=5), 10):
                        counts.add("tunnel round trips, tunnels made by the API")
                    else:
                        counts.fail("failed tunnel round trips, tunnels made by the API", f"port {t['port']}")
            for path in made:
                ok("DELETE", path)
            counts.add("API rounds")
        except (OSError, http.client.HTTPException) as e:
            counts.fail("failed API calls", repr(e))
        stop.wait(pause)


# ---- the verdict ----

def thirds(samples, key):
    """(mean of the second third, mean of the last third) of the samples, by time."""
    t0, t1 = samples[0]["t"], samples[-1]["t"]
    span = (t1 - t0) / 3
    mid = [s[key] for s in samples if t0 + span <= s["t"] < t0 + 2 * span]
    last = [s[key] for s in samples if s["t"] >= t0 + 2 * span]
    return statistics.mean(mid), statistics.mean(last)


def verdict(samples, baseline, quiet, counts):
    """[(check, passed, what was measured)]."""
    out = []
    mid, last = thirds(samples, "rss_mib")
    bound = min(RSS_SHARE * mid, RSS_MIB)
    out.append((f"RSS: last third's mean ≤ second third's + 10 % (at most {RSS_MIB:g} MiB)", last - mid <= bound,
                f"{mid:.1f} → {last:.1f} MiB ({last - mid:+.1f} MiB, {100 * (last - mid) / mid:+.1f} %; bound {bound:.1f} MiB)"))
    for key, name, slack in (("files", "open files", FILES_SLACK), ("threads", "threads", THREADS_SLACK)):
        mid, last = thirds(samples, key)
        out.append((f"{name}: last third's mean within ±{slack} of the second third's", abs(last - mid) <= slack,
                    f"{mid:.1f} → {last:.1f} ({last - mid:+.1f})"))
    if quiet is None:
        out.append(("open files and threads back to the quiet baseline after the load", False,
                    "the daemons were not all connected again"))
    else:
        for key, name, slack in (("files", "open files", FILES_SLACK), ("threads", "threads", THREADS_SLACK)):
            out.append((f"{name} back to the quiet baseline ±{slack} after the load",
                        abs(quiet[key] - baseline[key]) <= slack, f"{baseline[key]} before, {quiet[key]} after"))
    for fail_key, good_key in (
            ("failed API calls", None),
            ("failed host-proxy requests", "host-proxy requests"),
            ("failed tunnel round trips, steady device", "tunnel round trips, steady device"),
            ("failed tunnel round trips, flapping daemons", "tunnel round trips, flapping daemons"),
            ("failed tunnel round trips, tunnels made by the API", "tunnel round trips, tunnels made by the API")):
        bad = counts[fail_key]
        total = counts["API calls"] if good_key is None else bad + counts[good_key]
        share = bad / total if total else 1.0
        out.append((f"{fail_key} ≤ {100 * ERROR_SHARE:g} %", total > 0 and share <= ERROR_SHARE,
                    f"{bad} of {total} ({100 * share:.2f} %)"))
    out.append(("every restarted daemon carried a round trip within 30 s", counts["daemons not back within 30 s"] == 0,
                f"{counts['daemons not back within 30 s']} not back"))
    return out


# ---- the report ----

def chart(samples, path, minutes):
    if not shutil.which("gnuplot"):
        print("no gnuplot (scripts/deps.sh): no chart", file=sys.stderr)
        return False
    t0 = samples[0]["t"]
    third = (samples[-1]["t"] - t0) / 60 / 3
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "soak.dat"
        data.write_text("".join(f"{(s['t'] - t0) / 60:.3f} {s['rss_mib']:.2f} {s['files']} {s['threads']}\n"
                                for s in samples))
        marks = "\n".join(f"set arrow from {x:.3f}, graph 0 to {x:.3f}, graph 1 nohead dt 2 lc rgb 'gray40'"
                          for x in (third, 2 * third))
        panels = "\n".join(
            f"set title '{title}'\nset ylabel '{unit}'\n"
            f"plot '{data}' using 1:{col} with linespoints lw 2 pt 7 ps 0.5 notitle"
            for col, title, unit in ((2, "server resident memory", "MiB"), (3, "server open files", "files"),
                                     (4, "server threads", "threads")))
        script = f"""
set terminal pngcairo noenhanced size 1400,420 font 'sans,9'
set output '{path}'
set multiplot layout 1,3 title 'Soak ({minutes:g} minutes): flapping daemons, API writes, host-proxy and tunnel load; dashed: the thirds'
set grid
set xlabel 'minutes'
set yrange [0:*]
{marks}
{panels}
unset multiplot
"""
        r = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
        if r.returncode != 0:
            print(f"gnuplot: {r.stderr}", file=sys.stderr)
            return False
    return True


def kinds(s):
    return ", ".join(f"{k} {v}" for k, v in sorted(s["kinds"].items()))


def report(args, params, samples, baseline, quiet, counts, checks, load_before, load_after, started):
    passed = all(ok for _, ok, _ in checks)
    mid_files = thirds(samples, "files")
    lines = [
        f"`python3 bench/soak.py {args.bindir} --minutes {args.minutes:g} --daemons {args.daemons} --seed {args.seed}`, "
        f"started {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))}, {os.cpu_count()} CPUs, "
        f"load average before / after: {load_before} / {load_after} (the machine is shared: the throughput "
        "figures are not the point, growth is).",
        "",
        "Parameters: " + ", ".join(f"{k} {v}" for k, v in params.items()) + ".",
        "",
        f"**Verdict: {'passed' if passed else 'FAILED'}.**",
        "",
        "| check | verdict | measured |",
        "|---|---|---|",
        *[f"| {name} | {'passed' if ok else '**failed**'} | {what} |" for name, ok, what in checks],
        "",
        "| count | value |",
        "|---|---|",
    ]
    for key in sorted(counts.values):
        v = counts[key]
        if key.startswith("time to the first"):
            n = counts["daemon starts"] - counts["daemons not back within 30 s"]
            lines.append(f"| mean time from a daemon's start to its first round trip | {v / max(1, n):.2f} s |")
        elif key == "bytes through tunnels":
            lines.append(f"| {key} | {v / 2 ** 20:,.0f} MiB |")
        elif key != "restarts timed":
            lines.append(f"| {key} | {v:,} |")
    first, last = samples[0], samples[-1]
    lines += ["",
              f"Samples every {SAMPLE_EVERY:g} s: {len(samples)}. First / last sample: RSS {first['rss_mib']:.1f} / "
              f"{last['rss_mib']:.1f} MiB, open files {first['files']} / {last['files']}, threads {first['threads']} / "
              f"{last['threads']}; quiet baseline (every daemon connected, no load) before the load: "
              f"{baseline['files']} open files, {baseline['threads']} threads, {baseline['rss_mib']:.1f} MiB; after it: "
              + (f"{quiet['files']} open files, {quiet['threads']} threads, {quiet['rss_mib']:.1f} MiB."
                 if quiet else "not reached.")
              + f" Open files in the second third average {mid_files[0]:.1f} (the flapping daemons' sessions come and go)."
              + f" Open files by kind, quiet before / after: {kinds(baseline)} / {kinds(quiet) if quiet else '-'}."
              + f" Anonymous resident memory, first / last sample: {first['anon_mib']:.1f} / {last['anon_mib']:.1f} MiB.",
              ]
    if counts.failures:
        lines += ["", "First failures (seconds into the run, kind, what):", ""]
        lines += [f"- {t - started:.0f} s, {k}: `{w}`" for t, k, w in counts.failures[:15]]
    return passed, "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir", type=Path)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--daemons", type=int, default=4, help="flapping daemons")
    ap.add_argument("--seed", type=int, default=1, help="seed of the daemons' rhythm and of the bytes sent")
    ap.add_argument("--up", default="10,60", help="seconds a flapping daemon stays up: low,high")
    ap.add_argument("--down", default="1,8", help="seconds it stays down after kill -9: low,high")
    ap.add_argument("--api-pause", type=float, default=0.5, help="seconds between two rounds of API writes")
    ap.add_argument("--results", type=Path, help="write the section into this RESULTS.md")
    ap.add_argument("--chart", type=Path, default=ROOT / "bench" / "soak.png")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    up_s = tuple(float(x) for x in args.up.split(","))
    down_s = tuple(float(x) for x in args.down.split(","))
    duration = args.minutes * 60

    work = Path(tempfile.mkdtemp(prefix="tuv_soak_"))
    server, daemons = None, []
    stop = threading.Event()
    counts = Counts()
    samples = []
    try:
        echo, web = Echo(), Web()
        tunnel_count = args.daemons + 1 + 200
        tunnel_base = port_block(tunnel_count + 2)  # the last two: bridge and web ports
        server = Server(work / "server", args.bindir / "tuvaris", echo.port, web.port, args.daemons, tunnel_base,
                        tunnel_count)
        server.start()
        steady = Daemon(work / "steady", args.bindir / "tuvarid", server.bridge_port, STEADY_KEY)
        steady.start()
        daemons = [Daemon(work / f"flap{i:02d}", args.bindir / "tuvarid", server.bridge_port, FLAP_KEYS % i)
                   for i in range(args.daemons)]
        for d in daemons:
            d.start()
        rng = random.Random(args.seed)
        for p in server.tunnel_ports:
            if not until(lambda: round_trip(p, rng, 4096, timeout=5), 60):
                raise RuntimeError(f"the tunnel on port {p} never carried a round trip")
        if not until(lambda: server.call("GET", "/v1/devices?page=1&size=1")[0] == 200, 30):
            raise RuntimeError("the device list never answered")
        steady_id = 1
        # Warm-up before the quiet baseline: the I/O contexts take the devices' sessions in
        # turn and each makes its reactor with its first socket, so the flapping daemons are
        # restarted until every context (at most one per server thread) has had one.
        rounds = -(-sample(server.proc.pid)["threads"] // max(1, args.daemons)) + 1
        for _ in range(rounds):
            for d in daemons:
                d.kill()
                d.start()
            for p in server.tunnel_ports[1:]:
                if not until(lambda: round_trip(p, rng, 4096, timeout=5), 60):
                    raise RuntimeError(f"the tunnel on port {p} never carried a round trip after a restart")
        time.sleep(2)  # the sessions' first exchanges settle before the quiet baseline
        baseline = sample(server.proc.pid)
        baseline["kinds"] = file_kinds(server.proc.pid)
        for d in daemons:
            d.kill()  # each flapper starts its own life below

        load_before = " ".join(Path("/proc/loadavg").read_text().split()[:3])
        started = time.time()
        threads = [threading.Thread(target=flap, daemon=True,
                                    args=(d, server.tunnel_ports[1 + i], random.Random(args.seed * 1000 + i), stop,
                                          counts, up_s, down_s))
                   for i, d in enumerate(daemons)]
        threads.append(threading.Thread(target=tunnel_load, daemon=True,
                                        args=(server.tunnel_ports[0], random.Random(args.seed + 7), stop, counts)))
        threads.append(threading.Thread(target=host_load, daemon=True, args=(server.bridge_port, stop, counts)))
        threads.append(threading.Thread(target=api_writes, daemon=True,
                                        args=(server, steady_id, echo.port, web.port, random.Random(args.seed + 11),
                                              stop, counts, args.api_pause)))
        for t in threads:
            t.start()
        next_sample = started
        while time.time() < started + duration:
            if not server.alive():
                raise RuntimeError(f"the server ended (exit {server.proc.returncode}); see {work}/server/tuvaris.out")
            if time.time() >= next_sample:
                s = sample(server.proc.pid)
                s["t"] = time.time()
                samples.append(s)
                print(f"{(s['t'] - started) / 60:6.1f} min  RSS {s['rss_mib']:7.1f} MiB  files {s['files']:4d}  "
                      f"threads {s['threads']:3d}  API {counts['API calls']} ({counts['failed API calls']} failed)  "
                      f"host {counts['host-proxy requests']}  kills {counts['kill -9']}", file=sys.stderr, flush=True)
                next_sample += SAMPLE_EVERY
            stop.wait(max(0.0, min(next_sample, started + duration) - time.time()))
        s = sample(server.proc.pid)
        s["t"] = time.time()
        samples.append(s)
        stop.set()
        for t in threads:
            t.join(60)
        load_after = " ".join(Path("/proc/loadavg").read_text().split()[:3])

        # quiet again: every daemon connected, no load; open files and threads back where they were
        for d in daemons:
            if d.proc is None or d.proc.poll() is not None:
                d.start()
        quiet = None
        if all(until(lambda: round_trip(p, rng, 4096, timeout=5), 60) for p in server.tunnel_ports):
            def settled():
                s = sample(server.proc.pid)
                close = (abs(s["files"] - baseline["files"]) <= FILES_SLACK
                         and abs(s["threads"] - baseline["threads"]) <= THREADS_SLACK)
                return s if close else None
            quiet = until(settled, 30, 1.0) or sample(server.proc.pid)
            quiet["kinds"] = file_kinds(server.proc.pid)
        if not server.alive():
            raise RuntimeError(f"the server ended (exit {server.proc.returncode})")

        checks = verdict(samples, baseline, quiet, counts)
        params = {"minutes": f"{args.minutes:g}", "flapping daemons": args.daemons, "seed": args.seed,
                  "daemon up": f"{up_s[0]:g}–{up_s[1]:g} s", "down after kill -9": f"{down_s[0]:g}–{down_s[1]:g} s",
                  "round trip": f"{TRIP >> 10} KiB", "pause between API rounds": f"{args.api_pause:g} s",
                  "build": str(args.bindir)}
        passed, text = report(args, params, samples, baseline, quiet, counts, checks, load_before, load_after,
                              started)
        print(text)
        if args.results:
            drawn = chart(samples, args.chart, args.minutes)
            section = "<!-- soak:begin -->\n## Soak (30 minutes)\n\n`bench/soak.py`: " + text + "\n"
            if drawn:
                section += f"\n![server RSS, open files and threads against time]({args.chart.name})\n"
            section += "<!-- soak:end -->\n"
            old = args.results.read_text()
            pattern = re.compile(r"<!-- soak:begin -->.*?<!-- soak:end -->\n", re.S)
            new = (pattern.sub(lambda _m: section, old, count=1) if pattern.search(old)
                   else old.rstrip("\n") + "\n\n" + section)
            args.results.write_text(new)
            print(f"{args.results} updated", file=sys.stderr)
        (work / "samples.json").write_text(json.dumps(samples))
        sys.exit(0 if passed else 1)
    finally:
        stop.set()
        for d in daemons:
            d.kill()
        if 'steady' in locals():
            steady.kill()
        if server:
            server.kill()
        if args.keep:
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
