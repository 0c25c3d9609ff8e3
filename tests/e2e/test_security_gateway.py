"""What a stranger cannot do to the gateway, against the real binaries: register or announce
through the bridge without a device key, make the server connect where a device says,
smuggle a request past the host proxy's framing, or read secrets from the logs and the
files; and refused API writes that leave nothing behind."""
import hashlib
import http.client
import json
import socket
import stat
import struct

import pytest

import api
from harness import (KEY, client_record, eventually, host_record, post_chunked, raw_exchange, read_records,
                     start_server, wait_connected, write_records)

SUFFIX = "dev.tuvaris.internal"  # the shipped device host suffix


def md5(text):
    return hashlib.md5(text.encode()).hexdigest().encode()


def with_len(data: bytes):
    return struct.pack("<i", len(data)) + data


def recv_exact(s, n):
    got = b""
    while len(got) < n:
        d = s.recv(n - len(got))
        if not d:
            break
        got += d
    return got


def closed_by_server(s):
    """True once the server has closed the connection (what it sent before is skipped)."""
    try:
        while s.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def bridge_dial(port, key, work):
    """A bridge connection through the handshake, with the work type sent."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"TST" + with_len(b"0.26.0") + with_len(b"test"))
    assert recv_exact(s, 32) == md5("0.26.0")
    s.sendall(md5(key))
    assert recv_exact(s, 4) == b"sucs"
    s.sendall(work.encode())
    return s


def announce(s, name, target, local_proxy=False):
    record = {"Host": name, "Location": "/", "Scheme": "all", "Remark": "{}",
              "Target": {"TargetStr": target, "LocalProxy": local_proxy}}
    s.sendall(b"host" + with_len(json.dumps(record).encode()))
    return recv_exact(s, 1)


def log_text(inst):
    return "".join(f.read_text() for f in sorted((inst.configs / "logs").glob("*.log")))


@pytest.fixture
def bridge(gateway):
    """A server with one device record and no daemon; gw.clients() are the (id, key)
    pairs of the client record file, gw.clients_before those at the start."""
    conf_d = gateway.configs / ".conf.d"
    write_records(conf_d, [client_record(1, KEY)], [])
    start_server(gateway)
    gateway.clients = lambda: sorted((c["Id"], c["VerifyKey"]) for c in read_records(conf_d / "d.d"))
    gateway.clients_before = gateway.clients()
    return gateway


def test_an_unknown_key_gets_no_work_type_past_the_handshake(bridge):
    # nothing but the visitor work types
    for work in ("main", "chan", "file", "conf", "rgst"):
        s = bridge_dial(bridge.bridge_port, "stranger-key", work)
        try:
            if work == "rgst":
                s.sendall(struct.pack("<i", 24))
            if work == "conf":
                s.sendall(b"host" + with_len(json.dumps({"Host": f"stranger.{SUFFIX}"}).encode()))
            assert closed_by_server(s), work
        finally:
            s.close()
    assert bridge.clients() == bridge.clients_before
    assert "clientId %d connection succeeded, address:%s " not in {r["msg"] for r in bridge.log_records()}


def test_a_device_announces_its_own_host_name_only_and_never_the_servers_web_port(bridge):
    # the device's own host name is taken, but a device never makes the server connect
    # somewhere itself: with nothing behind the device the host answers 404, not the web port
    port = bridge.bridge_port
    s = bridge_dial(port, KEY, "conf")
    try:
        assert recv_exact(s, 1) == b"\x00"
        assert announce(s, f"{KEY}.{SUFFIX}", f"127.0.0.1:{bridge.web_port}", local_proxy=True) == b"\x01"
        got = raw_exchange(port, f"GET /v1/health HTTP/1.1\r\nHost: {KEY}.{SUFFIX}\r\n"
                                 "Connection: close\r\n\r\n".encode())
        assert got.startswith(b"HTTP/1.1 404"), got[:200]
        assert b"StartAt" not in got
        # another name, under the suffix or not, is refused and creates no device
        assert announce(s, f"stranger.{SUFFIX}", "127.0.0.1:1") == b"\x00"
    finally:
        s.close()
    s = bridge_dial(port, KEY, "conf")
    try:
        assert recv_exact(s, 1) == b"\x00"
        assert announce(s, "www.example.org", "127.0.0.1:1") == b"\x00"
    finally:
        s.close()
    assert bridge.clients() == bridge.clients_before
    # the device host name is the device's key: the logs carry only its start
    assert eventually(lambda: "kkkk***." + SUFFIX in log_text(bridge))
    assert f"{KEY}.{SUFFIX}" not in log_text(bridge)


def test_host_proxy_refuses_ambiguous_framing(gateway, origins):
    origin = origins("o")
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [],
                  [host_record(1, 1, "frame.test", f"127.0.0.1:{origin.port}")])
    start_server(gateway)
    gateway.device(KEY).start()
    wait_connected(gateway)
    port = gateway.bridge_port

    def post(framing, body):
        return raw_exchange(port, b"POST /x HTTP/1.1\r\nHost: frame.test\r\n" + framing + b"\r\n" + body)

    def chunked_post():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            r = post_chunked(conn, "frame.test", "/x", b"3\r\nabc\r\n0\r\n\r\n")
            return json.loads(r.read()) if r.status == 200 else None
        finally:
            conn.close()

    doc = eventually(chunked_post)
    framing = [k.lower() for k, _ in doc["headers"] if k.lower() in ("transfer-encoding", "content-length")]
    assert framing == ["transfer-encoding"] and doc["body"] == "abc"
    served = origin.count

    for bad in (b"Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n",
                b"Transfer-Encoding: chunked, identity\r\n",
                b"Content-Length: 3, 3\r\n",
                b"Content-Length: 3\r\nContent-Length: 3\r\n"):
        got = post(bad, b"abc")
        assert got.startswith(b"HTTP/1.1 400"), (bad, got[:200])
    assert origin.count == served, "no refused request reached the origin"


def test_secrets_stay_out_of_logs_and_files_are_private(gateway):
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [])
    start_server(gateway)
    gateway.wait_http("/v1/health")
    tok = api.token(gateway)
    def logged():
        # the log keeps the first five records of a message each second and every fifth
        # after them, so the requests go out again until their records are in
        for query in (f"tok%65n=Bearer%20{tok}", f"token=Bearer%20{tok}", f"%74oken={tok}&page=1"):
            api.call(gateway, "GET", f"/v1/system?{query}")
        return sum(1 for r in gateway.log_records() if r.get("path") == "/v1/system") >= 3
    assert eventually(logged, timeout=20)
    assert tok not in log_text(gateway)
    assert tok.split(".")[2] not in log_text(gateway)

    files = [gateway.configs / "data.db", *(gateway.configs / ".conf.d").glob("*.d"),
             *(gateway.configs / "logs").glob("*.log")]
    assert len(files) >= 5
    for f in files:
        assert stat.S_IMODE(f.stat().st_mode) & 0o077 == 0, f"{f} is {oct(f.stat().st_mode)}"


def test_refused_api_writes_leave_nothing_behind(gateway):
    conf_d = gateway.configs / ".conf.d"
    write_records(conf_d, [client_record(1, KEY)], [])
    start_server(gateway)
    gateway.wait_http("/v1/health")
    tok = api.token(gateway)

    def call(method, path, body=None):
        status, out, _ = api.call(gateway, method, path, body, token=tok)
        return status, out

    status, out = call("POST", "/v1/devices/1/tunnels", {"port": 0, "mode": "nosuchmode", "target": "127.0.0.1:80"})
    assert status == 400, out
    assert read_records(conf_d / "t.d") == []
    # the ports handed out afterwards are all different
    ids = []
    for _ in range(3):
        status, out = call("POST", "/v1/devices/1/tunnels", {"port": 0, "mode": "tcp", "target": "127.0.0.1:80"})
        assert status == 200, out
        ids.append(out["id"])
    ports = [t["Port"] for t in read_records(conf_d / "t.d")]
    assert len(ports) == 3 and len(set(ports)) == 3

    for missing in (-1, 999):
        status, out = call("DELETE", f"/v1/devices/{missing}")
        assert status == 400, (missing, out)
    status, out = call("GET", "/v1/devices")
    assert status == 200 and [d["id"] for d in out["items"]] == [1]
