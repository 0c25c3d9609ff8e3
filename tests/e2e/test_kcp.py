"""The bridge over KCP end to end: a server whose ConnType is "kcp" serves its daemons over
UDP on the bridge port, a tunnel carries bulk data through such a session, either side's
restart is recovered from, and a package made by such a server dials KCP as unpacked."""
import hashlib
import http.client
import os
import signal
import socket
import subprocess
import threading
import time
import zipfile

import pytest
import io

import api
from api import Client, device_row
from harness import (KEY, TcpEcho, client_record, eventually, free_port, read_until_closed, roundtrip,
                     tunnel_record, wait_connected, write_records)


def start_kcp_server(gw):
    """Starts tuvaris with its bridge on KCP and waits for the bridge and the web port."""
    runs = count(gw.log_records(), "start kcp tunnel")
    gw.write_config()
    gw.toml.write_text(gw.toml.read_text().replace('ConnType = "tcp"', 'ConnType = "kcp"', 1))
    gw.start()
    eventually(lambda: count(gw.log_records(), "start kcp tunnel") > runs)
    eventually(lambda: socket.create_connection(("127.0.0.1", gw.web_port), timeout=2).close() or True)


def count(records, msg):
    return sum(r["msg"] == msg for r in records)


def echo_through(port, data, timeout=120):
    """Sends data through the tunnel on port while reading the echo: what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        sender = threading.Thread(target=s.sendall, args=(data,), daemon=True)
        sender.start()
        got = bytearray()
        while len(got) < len(data):
            d = s.recv(1 << 20)
            if not d:
                break
            got += d
        sender.join(timeout)
        return bytes(got)


def tunnel_setup(gateway):
    echo = TcpEcho()
    port = free_port()
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)],
                  [tunnel_record(1, 1, "tcp", port, f"127.0.0.1:{echo.port}")])
    gateway.echo = echo
    return port


def test_a_tunnel_over_kcp_carries_bulk_data_intact(gateway):
    port = tunnel_setup(gateway)
    start_kcp_server(gateway)
    started = gateway.wait_log("start kcp tunnel")
    assert started["level"] == "info"
    assert (started["tunnelType"], started["tunnelPort"]) == ("kcp", gateway.bridge_port)
    gateway.device(KEY, conn_type="kcp").start()
    wait_connected(gateway)

    assert eventually(lambda: roundtrip(port) == b"hello tunnel")
    big = os.urandom(8 << 20)
    assert echo_through(port, big) == big

    # The TCP port still serves the web side; a bridge connection there is closed at once.
    with socket.create_connection(("127.0.0.1", gateway.bridge_port), timeout=5) as s:
        s.sendall(b"TST")
        assert read_until_closed(s, timeout=10) == b""


def test_daemon_and_server_restarts_are_recovered(gateway):
    port = tunnel_setup(gateway)
    start_kcp_server(gateway)
    dev = gateway.device(KEY, conn_type="kcp")
    dev.start()
    wait_connected(gateway)
    assert eventually(lambda: roundtrip(port) == b"hello tunnel")

    # The daemon dies and comes straight back. The server finds the old sessions gone (its
    # datagrams to them are refused) but may have kept the old multiplexer when the new
    # daemon's data connection came in; closing the new signal connection then tells the
    # daemon nothing (KCP has no end-of-stream), so it notices by its idle time-out (60 s)
    # and dials again.
    dev.stop(signal.SIGKILL)
    dev.start()
    assert eventually(lambda: roundtrip(port) == b"hello tunnel", timeout=120)

    # The server restarts: the daemon notices (refused), dials again and is served by the new one.
    connected = count(dev.log_records(), "connected to the server")
    lost = count(dev.log_records(), "connection to the server lost, reconnecting")
    gateway.stop()
    eventually(lambda: count(dev.log_records(), "connection to the server lost, reconnecting") > lost, timeout=60)
    start_kcp_server(gateway)
    eventually(lambda: count(dev.log_records(), "connected to the server") > connected, timeout=90)
    assert eventually(lambda: roundtrip(port) == b"hello tunnel", timeout=30)


def test_a_package_of_a_kcp_server_brings_its_device_online(gateway, tmp_path):
    start_kcp_server(gateway)
    gateway.wait_http("/v1/health")
    cl = Client(gateway, api.token(gateway))
    assert cl.ok("POST", "/devices", {"remark": "kcp", "vkey": KEY}) == {}
    dev_id = device_row(cl, KEY)["id"]
    key = hashlib.md5(f"{dev_id}-{KEY}-{time.strftime('%Y/%m/%d')}".encode()).hexdigest()
    conn = http.client.HTTPConnection("127.0.0.1", gateway.web_port, timeout=30)
    conn.request("GET", f"/v1/client/{dev_id}/zip?key={key}&system=linux&arch=amd64",
                 headers={"Host": f"127.0.0.1:{gateway.web_port}"})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    if r.status != 200 and b"not part of this build" in data:
        pytest.skip("linux-amd64 daemon not carried (a sanitizer build)")
    assert r.status == 200, data[:200]
    folder = tmp_path / "pkg"
    zipfile.ZipFile(io.BytesIO(data)).extractall(folder)
    toml = (folder / "tuvarid" / "configs" / "tvd.toml").read_text()
    assert 'ConnType = "kcp"' in toml
    exe = folder / "tuvarid" / "tuvarid"
    exe.chmod(0o755)
    with open(tmp_path / "pkg.out", "ab") as out:
        proc = subprocess.Popen([str(exe)], cwd="/", stdout=out, stderr=subprocess.STDOUT)
    try:
        eventually(lambda: (device_row(cl, KEY) or {}).get("is_connect"), timeout=30)
        sessions = [r for r in gateway.log_records() if r["msg"] == "clientId %d connection succeeded, address:%s "]
        assert sessions and sessions[-1]["id"] == dev_id
    finally:
        proc.kill()
        proc.wait()


def test_a_taken_udp_bridge_port_is_an_error_and_the_web_side_still_serves(gateway):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("0.0.0.0", gateway.bridge_port))
        gateway.write_config()
        gateway.toml.write_text(gateway.toml.read_text().replace('ConnType = "tcp"', 'ConnType = "kcp"', 1))
        gateway.start()
        failed = gateway.wait_log("NewKcpListenerAndProcess error")
        assert failed["level"] == "error" and failed["err"]
        assert gateway.wait_http("/v1/health").status == 200
