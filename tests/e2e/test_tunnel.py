"""The tunnel engine end to end: tuvaris and tuvarid on 127.0.0.1, records seeded into
configs/.conf.d before start, traffic through public ports to local echo services."""
import base64
import os
import signal
import socket
import subprocess
import threading

import pytest

from harness import (KEY, HttpOrigin, TcpEcho, UdpEcho, client_record, consecutive_free, eventually, free_port,
                     read_records, read_until_closed, roundtrip, start_server, tunnel_record, wait_connected,
                     write_records)


def test_tcp_range_and_udp_tunnels_carry_traffic(gateway):
    echo, uecho = TcpEcho(), UdpEcho()
    p1, r0, up = free_port(), consecutive_free(2), free_port()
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


@pytest.fixture
def proxies(gateway):
    """Two devices with an HTTP proxy tunnel each: gw.open_port asks no login, gw.auth_port
    the device's user "u" and password "p"; gw.url is an origin's URL on 127.0.0.1."""
    origin = HttpOrigin()
    gateway.open_port, gateway.auth_port = free_port(), free_port()
    write_records(gateway.configs / ".conf.d",
                  [client_record(1, KEY), client_record(2, "m" * 16, user="u", password="p")],
                  [tunnel_record(1, 1, "httpProxy", gateway.open_port, ""),
                   tunnel_record(2, 2, "httpProxy", gateway.auth_port, "")])
    start_server(gateway)
    for key in (KEY, "m" * 16):
        gateway.device(key).start()
    eventually(lambda: sum(r["msg"] == "clientId %d connection succeeded, address:%s "
                           for r in gateway.log_records()) >= 2)
    wait_connected(gateway)
    gateway.origin = origin  # kept alive as long as the test
    gateway.url = f"http://127.0.0.1:{origin.port}/path?q=1"
    return gateway


def curl(*args):
    return subprocess.run(["curl", "-s", "-m", "10", *args], capture_output=True)


def test_http_proxy_forwards_a_plain_request_byte_for_byte(proxies):
    # the absolute URL included
    line = f"GET {proxies.url} HTTP/1.1".encode()
    r = eventually(lambda: (lambda x: x if x.stdout else None)(
        curl("-x", f"http://127.0.0.1:{proxies.open_port}", proxies.url)))
    assert r.stdout == line


def test_http_proxy_without_credentials_answers_the_exact_401_and_closes(proxies):
    # the exact 125-byte answer, then the connection is closed
    with socket.create_connection(("127.0.0.1", proxies.auth_port), timeout=5) as s:
        s.sendall(f"GET {proxies.url} HTTP/1.1\r\nHost: 127.0.0.1:{proxies.origin.port}\r\n\r\n".encode())
        got = read_until_closed(s)
    assert len(got) == 125 and got.startswith(b"HTTP/1.1 401 Unauthorized\n")


def test_http_proxy_with_credentials_passes_and_connects(proxies):
    url, auth_port = proxies.url, proxies.auth_port
    line = f"GET {url} HTTP/1.1".encode()
    # any scheme word with the right user and password passes
    cred = base64.b64encode(b"u:p").decode()
    r = eventually(lambda: (lambda x: x if x.stdout else None)(
        curl("-x", f"http://127.0.0.1:{auth_port}", "-H", f"Proxy-Authorization: Whatever {cred}", url)))
    assert r.stdout == line
    r = curl("-x", f"http://u:p@127.0.0.1:{auth_port}", url)
    assert r.stdout == line
    # CONNECT: "200 Connection established", then a raw tunnel to the named host and port
    r = curl("-p", "-x", f"http://u:p@127.0.0.1:{auth_port}", url)
    assert r.stdout == b"GET /path?q=1 HTTP/1.1"


@pytest.fixture
def limited(gateway):
    """Three devices behind tunnels to one echo service: "a" over its traffic limit
    (gw.flow_port), "b" allowed two connections (gw.conn_port), "c" disabled
    (gw.off_port); "a" and "b" connected."""
    echo = TcpEcho()
    gateway.flow_port, gateway.conn_port, gateway.off_port = free_port(), free_port(), free_port()
    write_records(gateway.configs / ".conf.d", [
        client_record(1, "a" * 16, flow_limit=1, inlet=1048577),
        client_record(2, "b" * 16, max_conn=2),
        client_record(3, "c" * 16, status=False),
    ], [
        tunnel_record(1, 1, "tcp", gateway.flow_port, f"127.0.0.1:{echo.port}"),
        tunnel_record(2, 2, "tcp", gateway.conn_port, f"127.0.0.1:{echo.port}"),
        tunnel_record(3, 3, "tcp", gateway.off_port, f"127.0.0.1:{echo.port}"),
    ])
    start_server(gateway)
    devices = [gateway.device(key) for key in ("a" * 16, "b" * 16, "c" * 16)]
    for d in devices:
        d.start()
    eventually(lambda: sum(r["msg"] == "clientId %d connection succeeded, address:%s "
                           for r in gateway.log_records()) >= 2)
    eventually(lambda: all(d.logged("connected to the server") for d in devices[:2]))  # "c" never gets in
    gateway.echo = echo  # kept alive as long as the test
    return gateway


def test_over_the_traffic_limit_a_connection_is_closed_at_once(limited):
    assert roundtrip(limited.flow_port) == b""
    limited.wait_log("client id %d, task id %d,error %s, when tcp connection")
    assert any(r.get("err") == "Traffic exceeded" for r in limited.log_records())


def test_past_max_conn_a_connection_is_refused_until_one_ends(limited):
    # MaxConn 2: the third connection is refused while two are open, admitted after one ends
    conn_port = limited.conn_port
    a = socket.create_connection(("127.0.0.1", conn_port), timeout=5)
    b = socket.create_connection(("127.0.0.1", conn_port), timeout=5)
    for s in (a, b):
        s.sendall(b"x")
        assert s.recv(10) == b"x"
    assert roundtrip(conn_port) == b""
    assert any(r.get("err") == "Connections exceed the current client limit" for r in limited.log_records())
    a.close()
    assert eventually(lambda: roundtrip(conn_port) == b"hello tunnel")
    b.close()


def test_a_disabled_client_never_gets_a_session(limited):
    # its tunnel cannot reach the device
    connected = [r for r in limited.log_records() if r["msg"] == "clientId %d connection succeeded, address:%s "]
    assert {r["id"] for r in connected} == {1, 2}
    assert roundtrip(limited.off_port) == b""


@pytest.fixture
def carrying(gateway):
    """One device behind a TCP tunnel (gw.port) to an echo service, traffic passing;
    gw.dev is the daemon."""
    echo = TcpEcho()
    gateway.port = free_port()
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)],
                  [tunnel_record(1, 1, "tcp", gateway.port, f"127.0.0.1:{echo.port}")])
    gateway.write_config(extra="")
    gateway.start()
    gateway.wait_log("run")
    gateway.dev = gateway.device(KEY)
    gateway.dev.start()
    wait_connected(gateway)
    assert eventually(lambda: roundtrip(gateway.port) == b"hello tunnel")
    gateway.echo = echo  # kept alive as long as the test
    return gateway


def test_a_killed_daemon_started_again_carries_the_tunnel_again(carrying):
    carrying.dev.stop(signal.SIGKILL)
    carrying.dev.start()
    assert eventually(lambda: roundtrip(carrying.port) == b"hello tunnel", timeout=30)


def test_the_record_files_stay_whole_when_the_server_is_killed_during_traffic(carrying):
    port = carrying.port
    stop = threading.Event()
    carried = [0] * 4

    def pump(i):
        while not stop.is_set():
            try:
                payload = os.urandom(4096)
                if roundtrip(port, payload, timeout=1) == payload:
                    carried[i] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=pump, args=(i,), daemon=True) for i in range(4)]
    for t in threads:
        t.start()
    eventually(lambda: min(carried) >= 5, timeout=20)  # every pump is moving data
    carrying.proc.send_signal(signal.SIGKILL)
    carrying.proc.wait()
    stop.set()
    for t in threads:
        t.join(timeout=10)
    folder = carrying.configs / ".conf.d"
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

    # the first pass runs 3 seconds after start, a table at a time and a row at a time
    # (a look in between sees part of it); tunnels of every mode are mirrored
    want = ([1, 2], [1, 2, 3])
    eventually(lambda: rows() == want, timeout=15)
    assert rows() == want
