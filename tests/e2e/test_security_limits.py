"""What unauthenticated clients can hold on the server: idle and slow connections on the
bridge and web ports, request bodies refused from their head, connections per source
address, HTTP/2 streams and buffered bytes. Sources are spread over 127.0.0.0/8."""
import json
import os
import re
import resource
import select
import socket
import struct
import threading
import time

import pytest

import api
from api import Client, device_row
from harness import TcpEcho, eventually, free_port, read_until_closed, roundtrip

KEY = "floodkey01234567"


def configure(inst, **settings):
    """Starts the server with [Settings] values replaced (each key must be in the file)."""
    inst.write_config()
    text = inst.toml.read_text()
    for key, value in settings.items():
        text, n = re.subn(rf"^  {key} = .*$", f"  {key} = {json.dumps(value)}", text, flags=re.M)
        assert n == 1, key
    inst.toml.write_text(text)
    inst.start()
    inst.wait_http("/v1/health")


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))


def connect_from(source, port, timeout=5):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def answered(s, request):
    """True when the request gets any bytes back; False when the connection just ends."""
    try:
        s.sendall(request)
        return s.recv(4096) != b""
    except OSError:  # reset: closed by the server with our request unread
        return False


class Flood:
    """n connections to port from 127.0.<net>.x, 50 per source address. Each sends `first`
    on opening and then one byte of `trickle` now and then. While `reopen` is set, a
    connection the server closes is opened again, so the pressure lasts."""

    def __init__(self, port, n, net, first=b"", trickle=b""):
        self.port, self.net, self.first, self.trickle = port, net, first, trickle
        self.socks = {}  # fd -> (index, socket)
        self.closed_by_server = 0
        self.reopen = True
        self._stop = threading.Event()
        self._poll = select.poll()
        self._lock = threading.Lock()
        for i in range(n):
            self._open(i)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _open(self, i):
        s = connect_from(f"127.0.{self.net}.{1 + i // 50}", self.port)
        # closed by us: a reset, so no client port is left waiting for later tests
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if self.first:
            s.sendall(self.first)
        s.setblocking(False)
        self.socks[s.fileno()] = (i, s)
        self._poll.register(s, select.POLLIN)

    def _run(self):
        last_trickle = time.time()
        while not self._stop.is_set():
            # the wait is outside the lock: a lock held through it, taken again at once,
            # kept open_count() waiting for minutes
            ready = self._poll.poll(100)
            with self._lock:
                # these clients never get an answer: readable means closed
                for fd, _ in ready:
                    i, s = self.socks.pop(fd)
                    self._poll.unregister(fd)
                    s.close()
                    self.closed_by_server += 1
                    if self.reopen:
                        try:
                            self._open(i)
                        except OSError:
                            pass  # refused while the server was still counting the old one
                if self.trickle and time.time() - last_trickle > 0.5:
                    last_trickle = time.time()
                    for _, s in self.socks.values():
                        try:
                            s.send(self.trickle)
                        except OSError:
                            pass

    def open_count(self):
        with self._lock:
            return len(self.socks)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        for _, s in self.socks.values():
            s.close()


@pytest.fixture
def more_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192
    if want < 4500:
        pytest.skip("the open-files limit is too low for the flood")
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_idle_and_slow_connections_are_closed_while_real_clients_get_in(gateway, more_files):
    configure(gateway, ClassifyTimeout="2s", HeadTimeout="2s", ConnsPerAddress=64, BridgeConnsPerAddress=64)
    pid = gateway.proc.pid
    cl = Client(gateway, api.token(gateway))  # warms the login path into the baseline
    assert cl.ok("POST", "/devices", {"remark": "flood", "vkey": KEY}) == {}
    dev_id = device_row(cl, KEY)["id"]
    # the tunnel's port is taken before the flood's 4,000 client ports are
    echo, port = TcpEcho(), free_port()
    assert cl.ok("POST", f"/devices/{dev_id}/tunnels",
                 {"port": port, "mode": "tcp", "target": f"127.0.0.1:{echo.port}"}) == {"id": dev_id}
    files, rss = open_files(pid), rss_kib(pid)

    # 2,000 connections that send nothing to the bridge port, 2,000 that send a head a
    # byte at a time to the web port; both opened again whenever the server closes them
    idle = Flood(gateway.bridge_port, 2000, net=2)
    slow = Flood(gateway.web_port, 2000, net=3, first=b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
                 trickle=b"a")
    try:
        # meanwhile a person logs in, and a device connects and carries its tunnel
        assert Client(gateway, api.token(gateway)).ok("GET", "/system")
        dev = gateway.device(KEY)
        dev.start()
        eventually(lambda: (device_row(cl, KEY) or {}).get("is_connect"), timeout=30)
        assert eventually(lambda: roundtrip(port) == b"hello tunnel", timeout=20)
        # every flood connection has been closed by the server at least once
        eventually(lambda: idle.closed_by_server >= 2000 and slow.closed_by_server >= 2000, timeout=30)

        # the flood stops coming back; the last round is closed by the server in time
        idle.reopen = slow.reopen = False
        eventually(lambda: idle.open_count() == 0 and slow.open_count() == 0, timeout=15)
        eventually(lambda: open_files(pid) <= files + 40, timeout=15)
        eventually(lambda: rss_kib(pid) <= rss + 48 * 1024, timeout=15)
    finally:
        idle.stop()
        slow.stop()
    assert roundtrip(port) == b"hello tunnel"


@pytest.fixture
def capped(install):
    configure(install, ConnsPerAddress=8, BridgeConnsPerAddress=8, HeadTimeout="30s", ClassifyTimeout="30s",
              BodyIdleTimeout="3s",
              HTTP2BufferLimit=2 << 20)
    yield install
    install.stop()


def test_connections_past_the_per_address_cap_are_closed_at_once(capped):
    request = b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for port in (capped.web_port, capped.bridge_port):
        holders = [connect_from("127.0.4.1", port) for _ in range(8)]
        assert not answered(connect_from("127.0.4.1", port), request)
        assert answered(connect_from("127.0.4.2", port), request)  # another address
        holders.pop().close()
        # its place is free again once the server has seen it go
        eventually(lambda: answered(connect_from("127.0.4.1", port), request))
        for s in holders:
            s.close()
    refusals = [r for r in capped.log_records() if r["msg"] == "connection refused by a limit"]
    assert refusals and refusals[0]["limit"] == "per address" and refusals[0]["addr"] == "127.0.4.1"
    assert {r["port"] for r in refusals} <= {"web", "bridge"}


def test_a_failing_token_is_answered_before_the_body(capped):
    status, plain, _ = api.call(capped, "GET", "/v1/devices")
    assert status == 401
    s = connect_from("127.0.0.1", capped.web_port)
    s.sendall(b"POST /v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: 31457280\r\n\r\n")
    data = read_until_closed(s)  # the answer, then the end of the connection; not one body byte was sent
    head, body = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 401 ")
    assert b"\r\nConnection: close" in head
    answer = json.loads(body)
    assert (answer["reason"], answer["msg"]) == (plain["reason"], plain["msg"]) == ("ErrUnauthorizedToken", "身份验证失败")


# ---- HTTP/2 by hand: the few frames needed ----

DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 7, 8
REFUSED_STREAM, CANCEL = 7, 8


def frame(kind, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


class H2:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""
        self.settings, self.resets, self.data = {}, {}, {}
        self.window, self.stream_window = 65535, {}
        self.initial = 65535
        self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0))

    def post(self, sid, path):
        # HPACK: :method POST, :scheme http, :path and :authority as literals without Huffman
        block = bytes([0x83, 0x86, 0x04, len(path)]) + path.encode() + bytes([0x01, 9]) + b"127.0.0.1"
        self.s.sendall(frame(HEADERS, 0x4, sid, block))
        self.stream_window[sid] = self.initial

    def read(self, timeout=1.0):
        """Takes in the frames that arrive within timeout."""
        self.s.settimeout(timeout)
        try:
            d = self.s.recv(65536)
        except socket.timeout:
            return
        assert d, "connection closed"
        self.buf += d
        while len(self.buf) >= 9 and len(self.buf) >= 9 + int.from_bytes(self.buf[:3], "big"):
            n = int.from_bytes(self.buf[:3], "big")
            kind, flags, sid = self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            payload, self.buf = self.buf[9:9 + n], self.buf[9 + n:]
            if kind == SETTINGS and not flags & 1:
                for i in range(0, len(payload), 6):
                    ident, value = struct.unpack(">HI", payload[i:i + 6])
                    self.settings[ident] = value
                    if ident == 4:
                        self.initial = value
                self.s.sendall(frame(SETTINGS, 1, 0))
            elif kind == WINDOW_UPDATE:
                inc = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
                if sid == 0:
                    self.window += inc
                elif sid in self.stream_window:
                    self.stream_window[sid] += inc
            elif kind == DATA:
                self.data[sid] = self.data.get(sid, b"") + payload
            elif kind == RST_STREAM:
                self.resets[sid] = int.from_bytes(payload[:4], "big")
            elif kind == GOAWAY:
                raise AssertionError("GOAWAY")

    def send_body(self, sid, size, deadline):
        """Sends size bytes of body without ending the stream, as flow control allows;
        stops early when the server resets the stream."""
        sent = 0
        while sent < size and sid not in self.resets:
            assert time.time() < deadline, "the body never went out"
            n = min(16384, size - sent, self.window, self.stream_window[sid])
            if n <= 0:
                self.read()
                continue
            self.s.sendall(frame(DATA, 0, sid, b"x" * n))
            self.window -= n
            self.stream_window[sid] -= n
            sent += n
        self.read(0.2)


@pytest.fixture
def h2(capped):
    """A cleartext HTTP/2 connection to the capped server, its settings received."""
    h2 = H2(capped.web_port)
    h2.deadline = time.time() + 30
    while 3 not in h2.settings:
        assert time.time() < h2.deadline
        h2.read()
    yield h2
    h2.s.close()


def test_http2_allows_16_concurrent_streams(h2):
    assert h2.settings[3] == 16  # SETTINGS_MAX_CONCURRENT_STREAMS


def test_an_http2_body_without_a_token_is_answered_from_the_head_then_reset(h2):
    # a route behind the token check: the stream is reset so the body never comes
    h2.post(1, "/v1/devices")
    eventually(lambda: h2.read(0.2) or 1 in h2.resets, timeout=10)
    assert h2.resets[1] == 0  # NO_ERROR
    assert json.loads(h2.data[1])["reason"] == "ErrUnauthorizedToken"


def test_http2_streams_past_the_buffered_bytes_are_refused_and_held_ones_time_out(h2):
    # four bodies of 900 KiB (each within the body limit) that never end: two fit into
    # the connection's 2 MiB, the streams that would pass it are refused
    for sid in (3, 5, 7, 9):
        h2.post(sid, "/v1/nothing")
        h2.send_body(sid, 900 << 10, h2.deadline)
    eventually(lambda: h2.read(0.2) or {7, 9} <= set(h2.resets), timeout=10)
    assert h2.resets[7] == h2.resets[9] == REFUSED_STREAM
    assert h2.resets.get(3, CANCEL) == h2.resets.get(5, CANCEL) == CANCEL  # not refused (idle at most)

    # the two held streams receive nothing more: reset once their idle time has passed
    eventually(lambda: h2.read(0.2) or {3, 5} <= set(h2.resets), timeout=15)
    assert h2.resets[3] == h2.resets[5] == CANCEL
