"""Visitors of secret and P2P tunnels end to end: `tuvarid visit` on 127.0.0.1 reaching a
local echo service through tuvaris (secret) or over the direct path the rendezvous opens
between the visitor and the device (p2p)."""
import hashlib
import json
import os
import socket
import struct
import subprocess
import threading

import pytest

from harness import (DAEMON_BIN, KEY, TcpEcho, client_record, consecutive_free, eventually, free_port,
                     read_until_closed, roundtrip, start_server, tunnel_record, wait_connected, write_records)

PASSWORD = "visit-me"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def secret_tunnel(tid, mode, target, status=True):
    t = tunnel_record(tid, 1, mode, 0, target)
    t["Password"], t["Status"] = PASSWORD, status
    return t


class Visitor:
    """`tuvarid visit` on a local port of its own; its log lines go to visitor.err."""

    def __init__(self, root, mode, server_port, password=PASSWORD):
        if not DAEMON_BIN or not os.path.exists(DAEMON_BIN):
            pytest.skip("tuvarid not built")
        self.port = free_port()
        self.err_path = root / f"visitor-{mode}.err"
        with open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen(
                [DAEMON_BIN, "visit", "-mode", mode, "-server", f"127.0.0.1:{server_port}", "-password", password,
                 "-local", f"127.0.0.1:{self.port}"], cwd="/", stdout=err, stderr=err)
        eventually(lambda: self.logged("visitor listening"))

    def records(self):
        out = []
        for line in self.err_path.read_text(errors="replace").splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def logged(self, msg):
        return any(r.get("msg") == msg for r in self.records())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        return self.proc.returncode


@pytest.fixture
def visitors(tmp_path):
    made = []

    def make(*args, **kw):
        v = Visitor(tmp_path, *args, **kw)
        made.append(v)
        return v

    yield make
    for v in made:
        if v.proc.poll() is None:
            v.proc.kill()
            v.proc.wait()


def start_with_p2p(gw, p2p_port):
    """start_server with the rendezvous on p2p_port..+2, announced as 127.0.0.1."""
    gw.write_config()
    text = gw.toml.read_text().replace("P2PPort = 0", f"P2PPort = {p2p_port}", 1)
    gw.toml.write_text(text.replace('P2PIP = ""', 'P2PIP = "127.0.0.1"', 1))
    gw.start()
    gw.wait_log("run")
    eventually(lambda: socket.create_connection(("127.0.0.1", gw.web_port), timeout=2).close() or True)


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
def test_secret_visitor_reaches_the_target_only_while_the_tunnel_is_enabled(gateway, visitors, enabled):
    echo = TcpEcho()
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)],
                  [secret_tunnel(1, "secret", f"127.0.0.1:{echo.port}", status=enabled)])
    start_server(gateway)
    gateway.device(KEY).start()
    wait_connected(gateway)
    v = visitors("secret", gateway.bridge_port)
    if enabled:
        payload = os.urandom(256 << 10)
        assert eventually(lambda: roundtrip(v.port, payload, timeout=10) == payload)
        gateway.wait_log("New secret connection, addr")
    else:
        with socket.create_connection(("127.0.0.1", v.port), timeout=5) as s:
            s.sendall(b"hello")
            assert read_until_closed(s) == b""
        gateway.wait_log("This key %s cannot be processed,status is close")
    # a refused key ends one connection, not the visitor
    assert v.proc.poll() is None
    assert v.stop() == 0


def bridge_main(port, key):
    """A device's signal connection spoken by hand: the handshake, then "main"."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)

    def lp(b):
        return struct.pack("<i", len(b)) + b

    s.sendall(b"TST" + lp(b"0.26.0") + lp(b"test"))
    assert read_exactly(s, 32) == md5("0.26.0").encode()
    s.sendall(md5(key).encode())
    assert read_exactly(s, 4) == b"sucs"
    s.sendall(b"main")
    return s


def read_exactly(s, n):
    got = b""
    while len(got) < n:
        d = s.recv(n - len(got))
        assert d, f"closed after {len(got)} of {n} bytes"
        got += d
    return got


def read_lp(s):
    (n,) = struct.unpack("<i", read_exactly(s, 4))
    return read_exactly(s, n)


def test_p2p_visitor_without_a_provider_times_out(gateway, visitors):
    """The device hears of the visitor but never meets it: the visitor's wait at the
    rendezvous ends, with one log line, and its local connection is closed."""
    p2p = consecutive_free(3)
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)],
                  [secret_tunnel(1, "p2p", "127.0.0.1:9")])
    start_with_p2p(gateway, p2p)
    for port in (p2p, p2p + 1, p2p + 2):
        assert any(r["msg"] == "start p2p server port" and r["port"] == port for r in gateway.log_records())
    device = bridge_main(gateway.bridge_port, KEY)
    gateway.wait_log("clientId %d connection succeeded, address:%s ")
    v = visitors("p2p", gateway.bridge_port)
    with socket.create_connection(("127.0.0.1", v.port), timeout=5) as s, device:
        assert read_exactly(device, 4) == b"udpc"
        assert read_lp(device) == f"127.0.0.1:{p2p}".encode()
        assert read_lp(device) == md5(PASSWORD).encode()
        gateway.wait_log("new p2p connection ,role %s , password %s ,local address %s")
        assert all(r.get("role") == "p2pv" for r in gateway.log_records()
                   if r["msg"] == "new p2p connection ,role %s , password %s ,local address %s")
        # 20 checks a second apart at the server, a little more at the visitor
        eventually(lambda: v.logged("p2p rendezvous timed out, no provider answered"), timeout=40)
        assert read_until_closed(s) == b""
    assert sum(r.get("msg") == "p2p rendezvous timed out, no provider answered" for r in v.records()) == 1
    assert v.proc.poll() is None


def test_p2p_visitor_and_device_meet_and_carry_tcp_directly(gateway, visitors):
    """Two connections at once through one visitor: each meets the device at the
    rendezvous in its turn and goes over its own KCP session, not through the server."""
    echo = TcpEcho()
    p2p = consecutive_free(3)
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)],
                  [secret_tunnel(1, "p2p", f"127.0.0.1:{echo.port}")])
    start_with_p2p(gateway, p2p)
    device = gateway.device(KEY)
    device.start()
    wait_connected(gateway)
    v = visitors("p2p", gateway.bridge_port)

    payloads = [os.urandom(192 << 10), os.urandom(64 << 10)]
    got = [None, None]

    def one(i):
        got[i] = roundtrip(v.port, payloads[i], timeout=30)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert got == payloads
    assert sum(r.get("msg") == "p2p visitor met the device" for r in v.records()) == 2
    eventually(lambda: device.logged("p2p provider met the visitor"))
