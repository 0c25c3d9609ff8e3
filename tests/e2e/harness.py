"""What the end-to-end tests share: private installs of tuvaris and tuvarid, local services
standing in for the device network, the engine's record files, and bounded waits.

Every process a test starts writes its output to files beside its install (never to a
pipe nobody reads); conftest.py shows their tails when a test fails.
"""
import atexit
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

BIN = os.environ.get("TUVARIS_BIN")
DAEMON_BIN = os.environ.get("TUVARID_BIN") or (str(Path(BIN).with_name("tuvarid")) if BIN else None)
SOURCE = Path(os.environ.get("TUVARIS_SOURCE", Path(__file__).resolve().parents[2]))

KEY = "k" * 16  # the device key most tests seed
SEP = "\n*#*"   # separator of the engine's record files

# Ports the tests listen on are drawn below the kernel's ephemeral range, where no
# outgoing connection (of this test or of another one running beside it) can take them
# between the draw and the listen. The tunnels' own default range (StartPort/EndPort of
# tvs.toml, 10000-20000) is left alone.
_PORTS = (20100, 32700)
_random = random.Random(os.getpid() ^ time.time_ns())
_handed_out = set()  # never twice in one run: a test may draw several before it listens

# Other runs draw from the same range at the same time (the areas run side by side, and
# other checkouts on the machine run theirs), and a port is free for anybody until its
# process listens: a server that then finds its web port taken runs on without it, and
# its test talks to another test's server. So a port is claimed machine-wide before it
# is handed out, by a file naming this process under _CLAIMS; a claim outlives its use
# until this process ends (the ports are never handed out twice anyway), and a claim
# whose process has gone is taken over.
_CLAIMS = Path(tempfile.gettempdir()) / "tuvaris-e2e-ports"
_claimed = []


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _claim(port):
    path = _CLAIMS / str(port)
    for _ in range(2):
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            try:
                owner = int(path.read_text())
            except (OSError, ValueError):
                return False  # just made, its owner not written yet (or gone meanwhile)
            if _alive(owner):
                return False
            path.unlink(missing_ok=True)
            continue
        with os.fdopen(fd, "w") as f:
            f.write(str(os.getpid()))
        _claimed.append(path)
        return True
    return False


@atexit.register
def _release_claims():
    for path in _claimed:
        path.unlink(missing_ok=True)


def _bindable(port, host="0.0.0.0", kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


def consecutive_free(n, attempts=500):
    """The first of n consecutive ports that are free for TCP and UDP on every address."""
    for _ in range(attempts):
        first = _random.randrange(_PORTS[0], _PORTS[1] - n)
        ports = range(first, first + n)
        if _handed_out.isdisjoint(ports) and all(_bindable(p) and _bindable(p, kind=socket.SOCK_DGRAM)
                                                 for p in ports):
            _handed_out.update(ports)  # claimed or not, passed over from now on
            _CLAIMS.mkdir(mode=0o1777, exist_ok=True)
            if all(_claim(p) for p in ports):
                return first
    raise AssertionError(f"no {n} consecutive free ports in {attempts} draws")


def free_port():
    return consecutive_free(1)


# ---- waiting ----

def eventually(fn, timeout=10.0, interval=0.1):
    """fn's first true value within timeout; OSError counts as not yet."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            v = fn()
            if v:
                return v
        except OSError as e:
            last = e
        time.sleep(interval)
    raise AssertionError(f"never true within {timeout} s (last error {last!r})")


def read_until_closed(s, limit=None, timeout=30.0):
    """Everything s delivers until the peer closes it (a reset counts as closed). Fails
    when the end does not come within timeout seconds; with limit, stops counting after
    limit bytes (a peer that sends on and on ends the wait as well)."""
    deadline = time.time() + timeout
    got = bytearray()
    while True:
        left = deadline - time.time()
        assert left > 0, f"the connection was not closed within {timeout} s ({len(got)} bytes read)"
        s.settimeout(min(left, 5.0))
        try:
            d = s.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            break
        if not d:
            break
        got += d
        if limit is not None and len(got) >= limit:
            break
    return bytes(got)


def roundtrip(port, payload=b"hello tunnel", timeout=5.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            d = s.recv(65536)
            if not d:
                break
            got += d
        return got


def raw_exchange(port, data, timeout=5.0):
    """Sends data and returns everything read until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return read_until_closed(s, timeout=max(timeout, 10.0))


def post_chunked(conn, host, path, chunks):
    """Sends a POST whose body is the chunked encoding given and returns the response."""
    conn.putrequest("POST", path, skip_host=True)
    conn.putheader("Host", host)
    conn.putheader("Transfer-Encoding", "chunked")
    conn.endheaders()
    conn.send(chunks)
    return conn.getresponse()


def tail(path: Path, lines=40):
    try:
        text = path.read_text(errors="replace")
    except OSError as e:
        return f"({e})"
    return "\n".join(text.splitlines()[-lines:])


# ---- processes ----

def read_log_folder(folder: Path):
    """The JSON records of a process's log files (crash.log aside). A last line without
    its end is one being written and is left for the next look."""
    records = []
    for f in sorted(folder.glob("*.log")):
        if f.name == "crash.log":
            continue
        text = f.read_text()
        lines = text.split("\n")
        if lines[-1]:
            lines.pop()  # unfinished
        records.extend(json.loads(line) for line in lines if line)
    return records


def _environment(extra):
    e = dict(os.environ)
    e.pop("TVS_DEBUG", None)
    e.pop("DEBUG_TUVARIS", None)
    e.update(extra or {})
    return e


class Install:
    """A folder holding the tuvaris executable and its configs/ beside it. A started
    server writes to tuvaris.out and tuvaris.err in the folder."""

    def __init__(self, root: Path):
        if not BIN:
            pytest.skip("TUVARIS_BIN not set")
        self.root = root
        self.exe = root / "tuvaris"
        try:
            os.link(BIN, self.exe)
        except OSError:
            shutil.copy2(BIN, self.exe)
        self.configs = root / "configs"
        self.configs.mkdir()
        self.bridge_port = free_port()
        self.web_port = free_port()
        self.proc = None
        self.out_path = root / "tuvaris.out"
        self.err_path = root / "tuvaris.err"

    @property
    def toml(self) -> Path:
        return self.configs / "tvs.toml"

    def write_config(self, level="info", extra="", settings=None):
        """The shipped tvs.toml on this install's ports; `settings` replaces values of
        the [Settings] table (e.g. {"LoginPerMinute": 100})."""
        text = (SOURCE / "configs" / "tvs.toml").read_text()
        text = text.replace("Port = 8024", f"Port = {self.bridge_port}", 1)
        text = text.replace("  Port = 8025", f"  Port = {self.web_port}", 1)
        text = text.replace('Level = "info"', f'Level = "{level}"')
        for key, value in (settings or {}).items():
            value = json.dumps(value)
            text, n = re.subn(rf"(?m)^  {key} = .*$", lambda _m: f"  {key} = {value}", text)
            assert n == 1, f"no setting {key} in tvs.toml"
        self.toml.write_text(text + extra)

    def run(self, *args, env=None, timeout=20):
        """A one-shot run to its end; its output is captured (its standard error also
        goes to tuvaris-run.err, where the end of the test looks for sanitizer reports)."""
        r = subprocess.run([str(self.exe), *args], cwd="/", env=_environment(env), capture_output=True,
                           text=True, timeout=timeout)
        if r.stderr:
            with open(self.root / "tuvaris-run.err", "a") as f:
                f.write(r.stderr)
        return r

    def start(self, *args, env=None):
        with open(self.out_path, "ab") as out, open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen([str(self.exe), *args], cwd="/", env=_environment(env),
                                         stdout=out, stderr=err)
        return self.proc

    def output(self):
        """(stdout, stderr) of the server so far."""
        return (self.out_path.read_text(errors="replace") if self.out_path.exists() else "",
                self.err_path.read_text(errors="replace") if self.err_path.exists() else "")

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Signals the server and waits for its end: (exit code, stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"tuvaris did not end within {timeout} s of signal {sig!r}")
        return (self.proc.returncode, *self.output())

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def wait_http(self, path="/", timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                return urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}{path}", timeout=2)
            except urllib.error.HTTPError as e:
                return e
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"web port never answered within {timeout} s")

    def log_records(self):
        return read_log_folder(self.configs / "logs")

    def wait_log(self, msg, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for r in self.log_records():
                if r["msg"] == msg:
                    return r
            time.sleep(0.05)
        raise AssertionError(f"log line {msg!r} never appeared: {self.log_records()}")


class Device:
    """A tuvarid install of its own, writing its output to tuvarid.out in its folder.
    `top` adds top-level keys to its tvd.toml, `tables` adds tables after [Web] (whose
    Port is `web_port`); `server_host` and `conn_type` say where and how it reaches the
    bridge."""

    def __init__(self, root: Path, server_port: int, key: str, top="", tables="", web_port=0,
                 server_host="127.0.0.1", conn_type="tcp"):
        if not DAEMON_BIN or not Path(DAEMON_BIN).exists():
            pytest.skip("tuvarid not built")
        root.mkdir()
        self.root = root
        self.exe = root / "tuvarid"
        shutil.copy2(DAEMON_BIN, self.exe)
        (root / "configs").mkdir()
        (root / "configs" / "tvd.toml").write_text(
            f'ServerAddr = "{server_host}:{server_port}"\nVkey = "{key}"\nConnType = "{conn_type}"\n{top}'
            f'[Web]\nPort = {web_port}\n{tables}')
        self.proc = None
        self.out_path = root / "tuvarid.out"

    def start(self, env=None):
        with open(self.out_path, "ab") as out:
            self.proc = subprocess.Popen([str(self.exe)], cwd="/", stdout=out, stderr=subprocess.STDOUT,
                                         env=None if env is None else {**os.environ, **env})

    def log_records(self):
        return read_log_folder(self.root / "configs" / "logs")

    def logged(self, msg):
        return any(r["msg"] == msg for r in self.log_records())

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_server(gw):
    """Starts tuvaris and waits until its web port answers (it listens a moment after the
    engine runs)."""
    gw.write_config()
    gw.start()
    gw.wait_log("run")
    # a bare connection: no request, so no request log line that a test might count
    eventually(lambda: socket.create_connection(("127.0.0.1", gw.web_port), timeout=2).close() or True)


def wait_connected(gw, timeout=15):
    """The server has a device's session and every device started so far has its data
    connection too. (The server takes the control connection first; a request reaching
    for the device before the data connection is in fails with "the client connect
    error", so the first request of a test still goes through eventually where it can.)"""
    gw.wait_log("clientId %d connection succeeded, address:%s ", timeout=timeout)
    for d in getattr(gw, "devices", []):
        if d.proc and d.proc.poll() is None:
            eventually(lambda: d.logged("connected to the server"), timeout=timeout)


# ---- records ----

def client_record(cid, key, status=True, max_conn=0, flow_limit=0, inlet=0, user="", password=""):
    return {"Cnf": {"U": user, "P": password, "Compress": False, "Crypt": False}, "Id": cid,
            "VerifyKey": key, "Remark": "", "Status": status, "RateLimit": 0,
            "Flow": {"ExportFlow": 0, "InletFlow": inlet, "FlowLimit": flow_limit},
            "NoStore": False, "NoDisplay": False, "MaxConn": max_conn}


def tunnel_record(tid, cid, mode, port, target, port_range=""):
    return {"Id": tid, "Port": port, "PortRange": port_range, "ServerIp": "127.0.0.1", "Mode": mode,
            "Status": True, "Client": {"Id": cid}, "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0},
            "Password": "", "Remark": f"t{tid}", "Target": {"TargetStr": target, "LocalProxy": False}}


def host_record(hid, cid, host, target, location="/", scheme="all", header_change="", host_change="",
                cert="", key=""):
    return {"Id": hid, "Host": host, "HeaderChange": header_change, "HostChange": host_change,
            "Location": location, "Remark": f"h{hid}", "Scheme": scheme, "CertFilePath": cert,
            "KeyFilePath": key, "NoStore": False, "IsClose": False,
            "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0}, "Client": {"Id": cid},
            "Target": {"TargetStr": target, "LocalProxy": False}}


def write_records(folder: Path, clients, tunnels, hosts=()):
    folder.mkdir(parents=True, exist_ok=True)
    for name, recs in (("d.d", clients), ("t.d", tunnels), ("h.d", hosts)):
        (folder / name).write_text("".join(json.dumps(r) + SEP for r in recs))


def read_records(path: Path):
    text = path.read_text()
    return [json.loads(p) for p in text.split(SEP) if p.strip()]


# ---- local services inside the "device network" ----

class TcpService:
    """A listener on 127.0.0.1 whose connections are each served by handle() in a thread."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            self.handle(c)


class TcpEcho(TcpService):
    @staticmethod
    def handle(c):
        while True:
            try:
                d = c.recv(65536)
            except OSError:
                return
            if not d:
                return
            c.sendall(d)


class UdpEcho:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sizes = []
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                d, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            self.sizes.append(len(d))
            self.sock.sendto(d, peer)


def read_head(c):
    """The bytes read from the socket up to the end of a request head; None when the peer
    closed before it."""
    data = b""
    while b"\r\n\r\n" not in data:
        d = c.recv(4096)
        if not d:
            return None
        data += d
    return data


class HttpOrigin(TcpService):
    """Answers every request with 200 and the request line it saw."""

    def __init__(self):
        self.heads = []
        super().__init__()

    def handle(self, c):
        data = read_head(c)
        if data is None:
            return
        self.heads.append(data)
        body = data.split(b"\r\n", 1)[0]
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))


class Origin:
    """An HTTP/1.1 origin that answers every request with JSON describing it: its name,
    the method, path, headers and body it received, and the peer port of the connection
    (one device stream is one connection here). Counts the requests it served."""

    def __init__(self, name):
        self.name = name
        self.count = 0
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    data = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b""):
                                pass
                            return data
                        data += self.rfile.read(size)
                        self.rfile.readline()
                n = int(self.headers.get("Content-Length", "0"))
                return self.rfile.read(n) if n else b""

            def answer(self):
                origin.count += 1
                doc = {"origin": origin.name, "method": self.command, "path": self.path,
                       "headers": [[k, v] for k, v in self.headers.items()],
                       "body": self.body().decode(errors="replace"), "peer": self.client_address[1],
                       "count": origin.count}
                data = json.dumps(doc).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_OPTIONS = answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
