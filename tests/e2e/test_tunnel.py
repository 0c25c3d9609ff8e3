"""The tunnel engine end to end: tuvaris and tuvarid on 127.0.0.1, records seeded into
configs/.conf.d before start, traffic through public ports to local echo services."""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BIN, Install, free_port

DAEMON_BIN = os.environ.get("TUVARID_BIN") or (str(Path(BIN).with_name("tuvarid")) if BIN else None)
SEP = "\n*#*"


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


class HttpOrigin(TcpService):
    """Answers every request with 200 and the request line it saw."""

    def __init__(self):
        self.heads = []
        super().__init__()

    def handle(self, c):
        data = b""
        while b"\r\n\r\n" not in data:
            d = c.recv(4096)
            if not d:
                break
            data += d
        self.heads.append(data)
        body = data.split(b"\r\n", 1)[0]
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(body), body))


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


def write_records(folder: Path, clients, tunnels, hosts=()):
    folder.mkdir(parents=True, exist_ok=True)
    for name, recs in (("d.d", clients), ("t.d", tunnels), ("h.d", hosts)):
        (folder / name).write_text("".join(json.dumps(r) + SEP for r in recs))


def read_records(path: Path):
    text = path.read_text()
    return [json.loads(p) for p in text.split(SEP) if p.strip()]


class Device:
    def __init__(self, root: Path, server_port: int, key: str):
        if not DAEMON_BIN or not Path(DAEMON_BIN).exists():
            pytest.skip("tuvarid not built")
        root.mkdir()
        self.root = root
        self.exe = root / "tuvarid"
        shutil.copy2(DAEMON_BIN, self.exe)
        (root / "configs").mkdir()
        (root / "configs" / "tvd.toml").write_text(
            f'ServerAddr = "127.0.0.1:{server_port}"\nVkey = "{key}"\nConnType = "tcp"\n[Web]\nPort = 0\n')
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([str(self.exe)], cwd="/", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def gateway(tmp_path):
    (tmp_path / "server").mkdir()
    inst = Install(tmp_path / "server")
    devices = []

    def device(key):
        d = Device(tmp_path / f"device{len(devices)}", inst.bridge_port, key)
        devices.append(d)
        return d

    inst.device = device
    yield inst
    for d in devices:
        d.stop(signal.SIGKILL)
    if inst.proc and inst.proc.poll() is None:
        inst.proc.kill()
        inst.proc.wait()


def start_server(gw):
    gw.write_config()
    gw.start()
    gw.wait_log("run")


def wait_connected(gw, timeout=15):
    gw.wait_log("clientId %d connection succeeded, address:%s ", timeout=timeout)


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


def eventually(fn, timeout=10.0):
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            v = fn()
            if v:
                return v
        except OSError as e:
            last = e
        time.sleep(0.1)
    raise AssertionError(f"never true (last error {last})")


KEY = "k" * 16


def test_tcp_range_and_udp_tunnels_carry_traffic(gateway):
    echo, uecho = TcpEcho(), UdpEcho()
    p1, r0 = free_port(), free_port()
    # a range of two consecutive free ports
    while True:
        r0 = free_port()
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", r0 + 1))
            break
        except OSError:
            continue
    up = free_port()
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [
        tunnel_record(1, 1, "tcp", p1, f"127.0.0.1:{echo.port}"),
        tunnel_record(2, 1, "tcp", 0, f"127.0.0.1:{echo.port}", port_range=f"{r0}-{r0 + 1}"),
        tunnel_record(3, 1, "udp", up, f"127.0.0.1:{uecho.port}"),
    ])
    start_server(gateway)
    dev = gateway.device(KEY)
    dev.start()
    wait_connected(gateway)

    big = os.urandom(1 << 20)
    assert eventually(lambda: roundtrip(p1) == b"hello tunnel")
    assert roundtrip(p1, big, timeout=20) == big
    for p in (r0, r0 + 1):
        assert roundtrip(p) == b"hello tunnel"

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.settimeout(5)
        u.sendto(b"ping", ("127.0.0.1", up))
        assert u.recvfrom(4096)[0] == b"ping"
        # a datagram longer than 1,672 bytes reaches the device cut to 1,672 bytes
        u.sendto(b"x" * 2000, ("127.0.0.1", up))
        assert u.recvfrom(4096)[0] == b"x" * 1672
    assert 1672 in uecho.sizes


def test_http_proxy_mode_with_and_without_credentials(gateway):
    origin = HttpOrigin()
    open_port, auth_port = free_port(), free_port()
    write_records(gateway.configs / ".conf.d",
                  [client_record(1, KEY), client_record(2, "m" * 16, user="u", password="p")],
                  [tunnel_record(1, 1, "httpProxy", open_port, ""), tunnel_record(2, 2, "httpProxy", auth_port, "")])
    start_server(gateway)
    for key in (KEY, "m" * 16):
        gateway.device(key).start()
    eventually(lambda: sum(r["msg"] == "clientId %d connection succeeded, address:%s "
                           for r in gateway.log_records()) >= 2)
    url = f"http://127.0.0.1:{origin.port}/path?q=1"
    # a plain request is forwarded byte for byte, absolute URL included
    line = f"GET {url} HTTP/1.1".encode()

    def curl(*args):
        return subprocess.run(["curl", "-s", "-m", "10", *args], capture_output=True)

    r = eventually(lambda: (lambda x: x if x.stdout else None)(curl("-x", f"http://127.0.0.1:{open_port}", url)))
    assert r.stdout == line

    # without credentials: the exact 125-byte answer, then the connection is closed
    with socket.create_connection(("127.0.0.1", auth_port), timeout=5) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n\r\n".encode())
        got = b""
        while True:
            d = s.recv(4096)
            if not d:
                break
            got += d
    assert len(got) == 125 and got.startswith(b"HTTP/1.1 401 Unauthorized\n")
    # any scheme word with the right user and password passes
    cred = base64.b64encode(b"u:p").decode()
    r = curl("-x", f"http://127.0.0.1:{auth_port}", "-H", f"Proxy-Authorization: Whatever {cred}", url)
    assert r.stdout == line
    r = curl("-x", f"http://u:p@127.0.0.1:{auth_port}", url)
    assert r.stdout == line
    # CONNECT: "200 Connection established", then a raw tunnel to the named host and port
    r = curl("-p", "-x", f"http://u:p@127.0.0.1:{auth_port}", url)
    assert r.stdout == b"GET /path?q=1 HTTP/1.1"


def test_limits_and_disabled_client(gateway):
    echo = TcpEcho()
    flow_port, conn_port, off_port = free_port(), free_port(), free_port()
    write_records(gateway.configs / ".conf.d", [
        client_record(1, "a" * 16, flow_limit=1, inlet=1048577),
        client_record(2, "b" * 16, max_conn=2),
        client_record(3, "c" * 16, status=False),
    ], [
        tunnel_record(1, 1, "tcp", flow_port, f"127.0.0.1:{echo.port}"),
        tunnel_record(2, 2, "tcp", conn_port, f"127.0.0.1:{echo.port}"),
        tunnel_record(3, 3, "tcp", off_port, f"127.0.0.1:{echo.port}"),
    ])
    start_server(gateway)
    for key in ("a" * 16, "b" * 16, "c" * 16):
        gateway.device(key).start()
    eventually(lambda: sum(r["msg"] == "clientId %d connection succeeded, address:%s "
                           for r in gateway.log_records()) >= 2)

    # over the traffic limit: closed at once
    assert roundtrip(flow_port) == b""
    gateway.wait_log("client id %d, task id %d,error %s, when tcp connection")
    assert any(r.get("err") == "Traffic exceeded" for r in gateway.log_records())

    # MaxConn 2: the third connection is refused while two are open, admitted after one ends
    a = socket.create_connection(("127.0.0.1", conn_port), timeout=5)
    b = socket.create_connection(("127.0.0.1", conn_port), timeout=5)
    for s in (a, b):
        s.sendall(b"x")
        assert s.recv(10) == b"x"
    assert roundtrip(conn_port) == b""
    assert any(r.get("err") == "Connections exceed the current client limit" for r in gateway.log_records())
    a.close()
    assert eventually(lambda: roundtrip(conn_port) == b"hello tunnel")
    b.close()

    # the disabled client never gets a session: its tunnel cannot reach the device
    connected = [r for r in gateway.log_records() if r["msg"] == "clientId %d connection succeeded, address:%s "]
    assert {r["id"] for r in connected} == {1, 2}
    assert roundtrip(off_port) == b""


def test_daemon_restart_and_kill_during_traffic(gateway):
    echo = TcpEcho()
    port = free_port()
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)],
                  [tunnel_record(1, 1, "tcp", port, f"127.0.0.1:{echo.port}")])
    gateway.write_config(extra="")
    gateway.start()
    gateway.wait_log("run")
    dev = gateway.device(KEY)
    dev.start()
    wait_connected(gateway)
    assert eventually(lambda: roundtrip(port) == b"hello tunnel")

    dev.stop(signal.SIGKILL)
    dev.start()
    assert eventually(lambda: roundtrip(port) == b"hello tunnel", timeout=30)

    # traffic running while the server is killed: the record files stay whole
    stop = threading.Event()

    def pump():
        while not stop.is_set():
            try:
                roundtrip(port, os.urandom(4096), timeout=1)
            except OSError:
                pass

    threads = [threading.Thread(target=pump, daemon=True) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    gateway.proc.send_signal(signal.SIGKILL)
    gateway.proc.wait()
    stop.set()
    folder = gateway.configs / ".conf.d"
    assert [c["Id"] for c in read_records(folder / "d.d")] == [1]
    assert [t["Id"] for t in read_records(folder / "t.d")] == [1]
    assert not list(folder.glob("*.tmp"))


def test_database_mirrors_the_seeded_engine(gateway):
    import sqlite3
    echo = TcpEcho()
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY), client_record(2, "z" * 16)], [
        tunnel_record(1, 1, "tcp", free_port(), f"127.0.0.1:{echo.port}"),
        tunnel_record(2, 2, "udp", free_port(), f"127.0.0.1:{echo.port}"),
        tunnel_record(3, 2, "secret", 0, f"127.0.0.1:{echo.port}"),
    ])
    start_server(gateway)

    def rows():
        with sqlite3.connect(gateway.configs / "data.db") as db:
            devices = sorted(r[0] for r in db.execute("SELECT id FROM devices"))
            tunnels = sorted(r[0] for r in db.execute("SELECT id FROM tunnels"))
        return (devices, tunnels) if devices and tunnels else None

    # the first pass runs 3 seconds after start; secret tunnels are not mirrored
    assert eventually(rows, timeout=15) == ([1, 2], [1, 2])
