"""SOCKS5 tunnels end to end: tuvaris publishes the proxy, tuvarid behind it reaches an
HTTP origin and a UDP echo on 127.0.0.1. curl is the client where it can be; raw sockets
where a test needs bytes curl never sends."""
import socket
import struct
import subprocess

import pytest

import api
from harness import (KEY, HttpOrigin, UdpEcho, client_record, eventually, free_port, start_server, tunnel_record,
                     wait_connected, write_records)

USER_KEY, OFFLINE_KEY = "u" * 16, "o" * 16
GOOD_LOGIN = {"open": None, "login": "u:p", "accounts": "alice:wonder"}


@pytest.fixture
def socks(gateway):
    """Four SOCKS5 tasks: gw.open (no login), gw.login (the device's user "u", password "p"),
    gw.accounts (the task's accounts: alice/wonder, bob/builder), gw.offline (its device never
    connects). gw.url is the origin's URL, gw.uecho a UDP echo beside it."""
    gw = gateway
    gw.open, gw.login, gw.accounts, gw.offline = (free_port() for _ in range(4))
    with_accounts = tunnel_record(3, 1, "socks5", gw.accounts, "")
    with_accounts["MultiAccount"] = {"AccountMap": {"alice": "wonder", "bob": "builder"}}
    write_records(gw.configs / ".conf.d",
                  [client_record(1, KEY), client_record(2, USER_KEY, user="u", password="p"),
                   client_record(3, OFFLINE_KEY)],
                  [tunnel_record(1, 1, "socks5", gw.open, ""), tunnel_record(2, 2, "socks5", gw.login, ""),
                   with_accounts, tunnel_record(4, 3, "socks5", gw.offline, "")])
    start_server(gw)
    for key in (KEY, USER_KEY):
        gw.device(key).start()
    eventually(lambda: sum(r["msg"] == "clientId %d connection succeeded, address:%s "
                           for r in gw.log_records()) >= 2)
    wait_connected(gw)
    gw.origin, gw.uecho = HttpOrigin(), UdpEcho()  # kept alive as long as the test
    gw.url = f"http://127.0.0.1:{gw.origin.port}/through/socks"
    return gw


def curl(*args):
    return subprocess.run(["curl", "-s", "-m", "10", *args], capture_output=True)


def fetch(port, url, flag="--socks5", login=None):
    proxy = f"{login}@127.0.0.1:{port}" if login else f"127.0.0.1:{port}"
    return curl(flag, proxy, url).stdout


@pytest.mark.parametrize("task, flag, login, passes", [
    ("open", "--socks5", None, True),
    ("open", "--socks5-hostname", None, True),
    ("login", "--socks5-hostname", "u:p", True),
    ("login", "--socks5", "u:wrong", False),
    ("login", "--socks5", None, False),
    ("accounts", "--socks5-hostname", "alice:wonder", True),
    ("accounts", "--socks5", "bob:builder", True),
    ("accounts", "--socks5", "alice:builder", False),
    ("accounts", "--socks5", "carol:wonder", False),
    # the task's accounts replace the device's login
    ("accounts", "--socks5", "u:p", False),
])
def test_curl_reaches_the_origin_only_with_a_valid_login(socks, task, flag, login, passes):
    port = getattr(socks, task)
    expected = b"GET /through/socks HTTP/1.1"
    # the task's right login passes once the device is in; only then does a refusal mean
    # anything
    assert eventually(lambda: fetch(port, socks.url, "--socks5", GOOD_LOGIN[task]) == expected)
    assert (fetch(port, socks.url, flag, login) == expected) is passes


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        d = s.recv(n - len(data))
        if not d:
            break
        data += d
    return data


def closed_without_reply(s):
    try:
        return s.recv(64) == b""
    except ConnectionResetError:
        return True


def test_a_client_offering_no_authentication_is_still_asked_for_a_login(socks):
    with connect(socks.login) as s:
        s.sendall(b"\x05\x01\x00")
        assert recv_exact(s, 2) == b"\x05\x02"
        # the sub-negotiation follows: a wrong password gets 1, 1 and the end
        s.sendall(b"\x01\x01u\x05wrong")
        assert recv_exact(s, 2) == b"\x01\x01"
        assert closed_without_reply(s)
    with connect(socks.accounts) as s:
        s.sendall(b"\x05\x01\x00")
        assert recv_exact(s, 2) == b"\x05\x02"
        # a user the task does not know gets no answer at all
        s.sendall(b"\x01\x05carol\x06wonder")
        assert closed_without_reply(s)


def open_request(port, request):
    """A connection to an open task that has sent `request` after the greeting."""
    s = connect(port)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(request)
    return s


def test_requests_the_proxy_cannot_serve_get_their_reply_codes(socks):
    for request, rep in [(b"\x05\x01\x00\x05" + b"\x00" * 6, 8),   # address type 5
                         (b"\x05\x09\x00\x01" + b"\x00" * 6, 7)]:  # command 9
        with open_request(socks.open, request) as s:
            head = recv_exact(s, 10)
            assert head[:4] == bytes([5, rep, 0, 1]) and head[4:8] == socket.inet_aton("127.0.0.1")
            assert struct.unpack(">H", head[8:])[0] == socks.open
            assert closed_without_reply(s)
    # BIND is not answered
    with open_request(socks.open, b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50") as s:
        assert closed_without_reply(s)


def test_a_host_name_of_255_bytes_reaches_the_device_whole(socks):
    # one label too long for DNS: the device's resolver refuses it without asking anyone
    name = "a" * 255
    with open_request(socks.open, b"\x05\x01\x00\x03\xff" + name.encode() + b"\x00\x50") as s:
        # accepted: the device took the link, then its dial fails and the tunnel closes
        assert recv_exact(s, 2) == b"\x05\x00"
        recv_exact(s, 8)
        assert closed_without_reply(s)
    device = socks.devices[0]
    assert eventually(lambda: any(r.get("addr") == name + ":80" for r in device.log_records()))


def test_a_device_that_is_offline_gives_a_closed_connection_and_no_reply(socks):
    s = connect(socks.offline)
    with s:
        s.sendall(b"\x05\x01\x00")
        assert recv_exact(s, 2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", socks.origin.port))
        assert closed_without_reply(s)
    assert socks.wait_log("get connection from")


def udp_header(port, name=None):
    """A SOCKS UDP request header for 127.0.0.1:port, or for a host name and port."""
    if name:
        return b"\x00\x00\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", port)
    return b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)


def test_a_udp_association_carries_datagrams_both_ways(socks):
    with open_request(socks.open, b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00") as tcp:
        head = recv_exact(tcp, 10)
        assert head[:4] == b"\x05\x00\x00\x01"
        relay = ("127.0.0.1", struct.unpack(">H", head[8:])[0])
        answer_hdr = udp_header(socks.uecho.port)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(1)

            def echoed(hdr, data):
                u.sendto(hdr + data, relay)
                try:
                    return u.recvfrom(4096)[0]
                except socket.timeout:
                    return None

            # the answer carries the answering address in its header, whichever way the
            # request named it (a name the device resolves itself)
            for hdr in (answer_hdr, udp_header(socks.uecho.port, b"127.0.0.1")):
                assert eventually(lambda: echoed(hdr, b"ping") == answer_hdr + b"ping")
            # 1,661 bytes of data make an answer frame of 1,671 bytes, the most there is
            big = bytes(range(256)) * 6 + bytes(125)
            assert len(answer_hdr + big) == 1671
            assert echoed(answer_hdr, big) == answer_hdr + big
            assert 1661 in socks.uecho.sizes


def test_a_socks5_tunnel_made_through_the_api_asks_for_its_login_restarts_with_a_change_and_goes_with_its_removal(
        gateway):
    gw = gateway
    write_records(gw.configs / ".conf.d", [client_record(1, KEY)], [])
    start_server(gw)
    gw.device(KEY).start()
    wait_connected(gw)
    tok = api.token(gw)
    origin = HttpOrigin()
    url = f"http://127.0.0.1:{origin.port}/api"
    port = free_port()
    # the route asks every mode for a target; a SOCKS5 task never dials it
    status, body, _ = api.call(gw, "POST", "/v1/devices/1/tunnels",
                               {"port": port, "mode": "socks5", "remark": "s", "target": "127.0.0.1:1",
                                "username": "alice", "password": "wonder"}, token=tok)
    assert status == 200, body
    assert eventually(lambda: fetch(port, url, login="alice:wonder") == b"GET /api HTTP/1.1")
    assert fetch(port, url) == b""
    # a change restarts the task on its port with the new login
    status, _, _ = api.call(gw, "PUT", f"/v1/devices/1/tunnels/{body['id']}",
                            {"mode": "socks5", "remark": "s", "target": "127.0.0.1:1",
                             "username": "bob", "password": "builder"}, token=tok)
    assert status == 200
    assert eventually(lambda: fetch(port, url, login="bob:builder") == b"GET /api HTTP/1.1")
    assert fetch(port, url, login="alice:wonder") == b""
    assert api.call(gw, "DELETE", f"/v1/devices/1/tunnels/{body['id']}", token=tok)[0] == 200

    def refused():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return False
        except ConnectionRefusedError:
            return True

    assert eventually(refused)
