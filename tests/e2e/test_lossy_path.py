"""A tunnel over a lossy, delayed bridge path: the server and the daemon in network
namespaces of their own joined by netpath's delay line, a share of the bridge port's
packets dropped both ways, the tunnel's public side lossless."""
import contextlib
import hashlib
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from harness import KEY, Device, Install, TcpEcho, client_record, eventually, free_port, tunnel_record, \
    wait_connected, write_records
from netpath import SERVER_ADDR, LossyPath, Unavailable, delay_line_executable

DELAY_MS = 10
PAYLOAD = 8 << 20


def echo_through(port, payload, timeout):
    """Writes payload to the port from a thread of its own while reading the echo back;
    the bytes read, once as many came as were sent or the peer closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        sender = threading.Thread(target=s.sendall, args=(payload,), daemon=True)
        sender.start()
        got = bytearray()
        deadline = time.time() + timeout
        while len(got) < len(payload):
            s.settimeout(max(deadline - time.time(), 0.01))
            try:
                d = s.recv(1 << 20)
            except socket.timeout:
                break
            if not d:
                break
            got += d
        sender.join(timeout=1)
        return bytes(got)


@pytest.fixture
def lossy(request, tmp_path):
    """A server with a TCP tunnel on its side of the path to an echo service on the
    device's side, and a started daemon over request.param = (bridge transport, loss %)."""
    conn_type, loss = request.param
    (tmp_path / "server").mkdir()
    gw = Install(tmp_path / "server")
    try:
        path = LossyPath(loss, DELAY_MS, gw.bridge_port, work=tmp_path)
    except Unavailable as e:
        pytest.skip(f"no lossy path on this machine: {e}")
    with path:
        dev = None
        with path.device_side():
            echo = TcpEcho()
        try:
            gw.public_port = free_port()
            write_records(gw.configs / ".conf.d", [client_record(1, KEY)],
                          [tunnel_record(1, 1, "tcp", gw.public_port, f"127.0.0.1:{echo.port}")])
            gw.write_config()
            gw.toml.write_text(gw.toml.read_text().replace('ConnType = "tcp"', f'ConnType = "{conn_type}"', 1))
            with path.server_side():
                gw.start()
            gw.wait_log("run")
            dev = Device(tmp_path / "device", gw.bridge_port, KEY, server_host=SERVER_ADDR, conn_type=conn_type)
            with path.device_side():
                dev.start()
            gw.path, gw.conn_type = path, conn_type
            yield gw
        finally:
            if dev:
                dev.stop(signal.SIGKILL)
            gw.kill()
            echo.sock.shutdown(socket.SHUT_RDWR)
            echo.sock.close()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("lossy", [(t, loss) for t in ("kcp", "tcp") for loss in (1, 5)], indirect=True,
                         ids=lambda p: f"{p[0]}-{p[1]}%")
def test_a_tunnel_carries_8_mib_intact_over_a_lossy_bridge(lossy):
    wait_connected(lossy, timeout=60)

    payload = os.urandom(PAYLOAD)
    with lossy.path.server_side():
        # the first stream may still race the daemon's data connection
        assert eventually(lambda: echo_through(lossy.public_port, b"ping", 10) == b"ping", timeout=60)
        got = echo_through(lossy.public_port, payload, timeout=180)
    assert len(got) == len(payload) and hashlib.sha256(got).digest() == hashlib.sha256(payload).digest(), \
        f"{len(got)} of {len(payload)} bytes came back {'intact' if payload.startswith(got) else 'altered'}\n" \
        f"{lossy.path.ruleset()}"
    # the loss did hit the carrier's packets both ways: a carrier that never saw loss proves nothing
    proto = "udp" if lossy.conn_type == "kcp" else "tcp"
    dropped = lossy.path.dropped()
    assert dropped[(proto, "in")] and dropped[(proto, "out")], dropped


def namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


@pytest.mark.parametrize("end", ["normal", "raises inside", "delay line fails"])
def test_the_path_delays_both_ways_and_leaves_no_namespace_behind(tmp_path, end):
    exe = delay_line_executable()
    if end == "delay line fails":
        exe = tmp_path / "delay_line"
        exe.write_text("#!/bin/sh\nexit 3\n")
        exe.chmod(0o755)
    try:
        path = LossyPath(0, 30, free_port(), delay_line=str(exe), work=tmp_path)
    except Unavailable as e:
        pytest.skip(f"no lossy path on this machine: {e}")
    names = (path.server_ns, path.device_ns)
    with pytest.raises(RuntimeError) if end != "normal" else contextlib.nullcontext():
        with path:
            assert all(n in namespaces() for n in names)
            with path.server_side():
                listener = socket.create_server(("0.0.0.0", 0))
            with listener, path.device_side():
                start = time.monotonic()
                socket.create_connection((SERVER_ADDR, listener.getsockname()[1]), timeout=10).close()
                # a handshake is one round trip: at least the delay there and the delay back
                assert time.monotonic() - start >= 0.060
            if end == "raises inside":
                raise RuntimeError("a failing test")
    assert not any(n in namespaces() for n in names)
