"""The device daemon's own features end to end: tunnels of devices whose streams are
wrapped (Crypt, Compress), health checks that take a target out of a tunnel and put it
back, file-mode tunnels served from the device's folders, and the facts the daemon
announces about its device."""
import ipaddress
import os
import platform
import socket
import sqlite3
import threading
import urllib.request

import api
from api import Client, device_row
from harness import (KEY, HttpOrigin, TcpEcho, TcpService, UdpEcho, client_record, eventually, free_port,
                     raw_exchange, read_head, roundtrip, start_server, tunnel_record, wait_connected, write_records)


def udp_roundtrip(port, payload, timeout=5):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.settimeout(timeout)
        u.sendto(payload, ("127.0.0.1", port))
        return u.recvfrom(65536)[0]


def test_wrapped_tunnels_carry_datagrams_and_bytes_intact(gateway):
    uecho, echo = UdpEcho(), TcpEcho()
    crypt_key, compress_key = "c" * 16, "z" * 16
    crypt, compress = client_record(1, crypt_key), client_record(2, compress_key)
    crypt["Cnf"]["Crypt"] = True
    compress["Cnf"]["Compress"] = True
    ports = {name: free_port() for name in ("udp_crypt", "udp_compress", "tcp_crypt", "tcp_compress")}
    write_records(gateway.configs / ".conf.d", [crypt, compress], [
        tunnel_record(1, 1, "udp", ports["udp_crypt"], f"127.0.0.1:{uecho.port}"),
        tunnel_record(2, 2, "udp", ports["udp_compress"], f"127.0.0.1:{uecho.port}"),
        tunnel_record(3, 1, "tcp", ports["tcp_crypt"], f"127.0.0.1:{echo.port}"),
        tunnel_record(4, 2, "tcp", ports["tcp_compress"], f"127.0.0.1:{echo.port}"),
    ])
    start_server(gateway)
    for key in (crypt_key, compress_key):
        gateway.device(key).start()
    eventually(lambda: sum(r["msg"] == "clientId %d connection succeeded, address:%s "
                           for r in gateway.log_records()) >= 2)
    wait_connected(gateway)

    datagrams = [b"ping", os.urandom(1000), b"\x00" * 1672, os.urandom(1672)]
    for name in ("udp_crypt", "udp_compress"):
        port = ports[name]
        assert eventually(lambda: udp_roundtrip(port, b"first", timeout=2) == b"first"), name
        for d in datagrams:  # each datagram comes back whole, on its own
            assert udp_roundtrip(port, d) == d, (name, len(d))
    for name in ("tcp_crypt", "tcp_compress"):
        big = os.urandom(300_000)
        assert eventually(lambda: roundtrip(ports[name]) == b"hello tunnel"), name
        assert roundtrip(ports[name], big, timeout=20) == big, name


class Named(TcpService):
    """Answers every connection with its name and closes it; can go away and come back
    on the same port."""

    def __init__(self, name):
        self.name = name
        super().__init__()

    def handle(self, c):
        c.sendall(self.name)

    def stop(self):
        self.sock.close()

    def restart(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(128)
        threading.Thread(target=self._accept, daemon=True).start()


def answers(port, n=4):
    """What n connections in a row get through the tunnel."""
    got = []
    for _ in range(n):
        try:
            got.append(raw_exchange(port, b"", timeout=3))
        except OSError:
            got.append(b"")
    return got


def test_health_checks_take_a_target_out_and_put_it_back(gateway):
    a, b = Named(b"A"), Named(b"B")
    port = free_port()
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [
        tunnel_record(1, 1, "tcp", port, f"127.0.0.1:{a.port}\n127.0.0.1:{b.port}")])
    start_server(gateway)
    checks = (f'[[HealthCheck]]\nTargets = ["127.0.0.1:{a.port}", "127.0.0.1:{b.port}"]\n'
              'Interval = "200ms"\nTimeout = "1s"\nMaxFail = 2\n')
    dev = gateway.device(KEY, tables=checks)
    dev.start()
    wait_connected(gateway)
    # both targets serve, in turn
    eventually(lambda: set(answers(port)) == {b"A", b"B"})

    b.stop()
    eventually(lambda: any(r["msg"] == "health check failed" and r["addr"] == f"127.0.0.1:{b.port}"
                           for r in dev.log_records()))
    # the server no longer sends connections to the target that is down
    eventually(lambda: answers(port) == [b"A"] * 4)

    b.restart()
    eventually(lambda: set(answers(port)) == {b"A", b"B"})


def test_file_mode_tunnel_serves_its_folder_and_nothing_else(gateway, tmp_path):
    share = tmp_path / "share"
    (share / "docs").mkdir(parents=True)
    (share / "docs" / "hello.txt").write_text("hello from the device\n")
    (tmp_path / "secret.txt").write_text("never")
    (share / "docs" / "escape").symlink_to(tmp_path / "secret.txt")
    port = free_port()
    # the target of a file-mode tunnel is not used: its streams go to the daemon's files
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)],
                  [tunnel_record(1, 1, "file", port, "127.0.0.1:9")])
    start_server(gateway)
    dev = gateway.device(KEY, tables=f'[[File]]\nPrefix = "/files"\nFolder = "{share}"\n')
    dev.start()
    wait_connected(gateway)

    def get(path):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
            return r.status, r.read()

    assert eventually(lambda: get("/files/docs/hello.txt")) == (200, b"hello from the device\n")
    status, listing = get("/files/docs/")
    assert status == 200 and b'href="hello.txt"' in listing

    def status_of(path):
        answer = raw_exchange(port, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        return answer.split(b"\r\n", 1)[0]

    for path in ("/files/../secret.txt", "/files/docs/../../secret.txt", "/files/%2e%2e/secret.txt",
                 "/files/docs/escape"):
        assert status_of(path) == b"HTTP/1.1 403 Forbidden", path
    assert status_of("/secret.txt") == b"HTTP/1.1 404 Not Found"
    # keep-alive: two requests on one connection
    two = raw_exchange(port, b"GET /files/docs/hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                             b"GET /files/docs/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert two.count(b"hello from the device\n") == 2


class IpService(TcpService):
    """A what-is-my-IP service: answers every request with one address."""

    def handle(self, c):
        if read_head(c) is None:
            return
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n203.0.113.7\n")


def test_announced_facts_reach_the_device_record(gateway):
    ip = IpService()
    gateway.write_config()
    gateway.start()
    gateway.wait_http("/v1/health")
    cl = Client(gateway, api.token(gateway))
    assert cl.ok("POST", "/devices", {"remark": "camera", "vkey": KEY}) == {}
    dev = gateway.device(KEY, top=f'WhatIsMyIPURL = "http://127.0.0.1:{ip.port}/raw"\n', web_port=free_port())
    dev.start()
    wait_connected(gateway)

    machine = platform.machine()
    want_arch = {"x86_64": "amd64", "aarch64": "arm64", "armv7l": "armv7", "i686": "386"}.get(machine, machine)

    # the facts reach the table without anybody listing (a list would ask for the passes)
    def table_row():
        with sqlite3.connect(f"file:{gateway.configs / 'data.db'}?mode=ro", uri=True) as db:
            return db.execute("SELECT is_connect, arch, system FROM devices WHERE verify_key=?", (KEY,)).fetchone()
    assert eventually(lambda: (lambda r: r if r and r[1] else None)(table_row()), timeout=20) == (1, want_arch, "linux")

    row = eventually(lambda: (lambda r: r if r and r["arch"] else None)(device_row(cl, KEY)), timeout=20)
    assert row["arch"] == want_arch and row["system"] == "linux"
    assert row["eip"] == "203.0.113.7"
    assert row["version"]
    iip = ipaddress.ip_address(row["iip"])
    assert iip.version == 4 and not iip.is_loopback
    with socket.socket() as s:
        s.bind((row["iip"], 0))  # an address of this machine
    assert row["remark"] == "camera"  # the console's name stays
