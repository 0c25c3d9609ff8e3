"""Tunnels and host mappings made through the API of a running tuvaris, carried by a real
tuvarid: automatic ports from the range, UDP, port ranges, changes, removal, the port
check and the port range itself."""
import socket
import sqlite3
import subprocess

import pytest

import api
from harness import (KEY, HttpOrigin, TcpEcho, TcpService, UdpEcho, client_record, consecutive_free, eventually,
                     free_port, roundtrip, start_server, wait_connected, write_records)

BAD = "请求参数有误"


class Tagged(TcpService):
    """Answers every connection with its tag and closes."""

    def __init__(self, tag):
        self.tag = tag
        super().__init__()

    def handle(self, c):
        c.sendall(self.tag)


def reachable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except ConnectionRefusedError:
        return False


def refused(resp, msg=BAD, details=None):
    status, body, _ = resp
    assert status == 400, body
    assert body["reason"] == "ErrBadRequest" and body["msg"] == msg, body
    assert body.get("details") == details, body
    assert len(body["trace_id"]) == 32


@pytest.fixture
def gw(gateway):
    # the device announces its own web mapping (under the device host suffix): mirrored,
    # never listed
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [])
    start_server(gateway)
    gateway.device(KEY, web_port=free_port()).start()
    wait_connected(gateway)
    tok = api.token(gateway)
    gateway.call = lambda method, path, body=None, **kw: api.call(gateway, method, path, body, token=tok, **kw)
    return gateway


def tunnels(gw, query=""):
    status, body, _ = gw.call("GET", "/v1/devices/1/tunnels?page=1&size=50" + query)
    assert status == 200, body
    return body


@pytest.fixture
def held():
    """hold(first, n): listening sockets on n ports from first (all addresses), closed when
    the test ends."""
    socks = []

    def hold(first, n):
        made = []
        for p in range(first, first + n):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", p))
            s.listen(1)
            made.append(s)
        socks.extend(made)
        return made

    yield hold
    for s in socks:
        s.close()


@pytest.fixture
def ranged(gw):
    """The gateway with a tunnel port range of 30 free ports, the first in gw.first."""
    gw.first = consecutive_free(30)
    assert gw.call("PUT", "/v1/tunnels/port", {"port": f"{gw.first}/{gw.first + 29}"})[:2] == (200, {})
    return gw


@pytest.fixture
def tcp_tunnel(ranged):
    """A TCP tunnel with an automatic port to an echo service; gw.echo, gw.tcp_id and
    gw.tcp_port name them."""
    gw = ranged
    gw.echo = TcpEcho()
    status, body, _ = gw.call("POST", "/v1/devices/1/tunnels",
                              {"port": 0, "mode": "tcp", "remark": "echo", "target": f" 127.0.0.1:{gw.echo.port} "})
    assert (status, body) == (200, {"id": 1})
    row = tunnels(gw)["items"][0]
    gw.tcp_id, gw.tcp_port = row["id"], row["port"]
    assert eventually(lambda: roundtrip(gw.tcp_port) == b"hello tunnel")
    return gw


def test_the_port_range_is_a_setting(gw):
    call = gw.call
    # the configured range, then one of free ports
    assert call("GET", "/v1/tunnels/port")[:2] == (200, {"port": "10000/20000"})
    first = consecutive_free(30)
    assert call("PUT", "/v1/tunnels/port", {"port": f"{first}/{first + 29}"})[:2] == (200, {})
    assert call("GET", "/v1/tunnels/port")[1] == {"port": f"{first}/{first + 29}"}
    refused(call("PUT", "/v1/tunnels/port", {"port": f"{first}/{first}"}), details=["端口范围有误"])
    refused(call("PUT", "/v1/tunnels/port", {"port": f"{first}-{first + 9}"}), details=["输入范围不规范"])


def test_targets_are_checked_as_the_creation_route_answers_them(gw):
    for target, msg, details in [("nas.lan:80", "IP 填写有误", None),
                                 ("127.0.0.1", BAD, ["内网地址填写错误", "检查冒号是否存在或过多"]),
                                 ("127.0.0.1:100-90", "起始端口应小于结束端口", None),
                                 ("127.0.0.1:0-90", "端口范围应在 1-65535 之间", None)]:
        refused(gw.call("POST", "/v1/devices/1/tunnels", {"port": 0, "mode": "tcp", "target": target}), msg, details)
    assert tunnels(gw) == {"items": [], "total": 0}


def test_tcp_with_an_automatic_port_gets_the_first_port_of_the_range(tcp_tunnel):
    gw = tcp_tunnel
    listed = tunnels(gw)
    assert listed["total"] == 1
    row = listed["items"][0]
    assert {k: row[k] for k in ("port", "mode", "remark", "target")} == {
        "port": gw.first, "mode": "TCP", "remark": "echo", "target": f"127.0.0.1:{gw.echo.port}"}
    # 1 MiB there and back
    big = bytes(range(256)) * 4096
    assert roundtrip(gw.tcp_port, big, timeout=20) == big


def test_a_wished_port_that_is_taken_is_refused(gw, held):
    echo = TcpEcho()
    busy_port = held(free_port(), 1)[0].getsockname()[1]
    refused(gw.call("POST", "/v1/devices/1/tunnels", {"port": busy_port, "mode": "tcp", "target": f":{echo.port}"}),
            details=[f"Mode(tcp) Port({busy_port}) 不可用", "建议使用随机端口"])


def test_udp_draws_from_its_own_cursor(tcp_tunnel):
    gw = tcp_tunnel
    # the first port of the range as well, though TCP took it already
    uecho = UdpEcho()
    assert gw.call("POST", "/v1/devices/1/tunnels",
                   {"mode": "udp", "remark": "u", "target": f"127.0.0.1:{uecho.port}"})[:2] == (200, {"id": 1})
    udp_rows = tunnels(gw, "&mode=udp")
    assert udp_rows["total"] == 1 and udp_rows["items"][0]["mode"] == "UDP"
    udp_port = udp_rows["items"][0]["port"]
    assert udp_port == gw.first

    def udp_roundtrip():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.settimeout(1)
            u.sendto(b"ping", ("127.0.0.1", udp_port))
            return u.recvfrom(4096)[0] == b"ping"

    assert eventually(udp_roundtrip)
    assert tunnels(gw, "&mode=all")["total"] == 2


def test_a_port_range_listens_on_each_port(gw):
    call = gw.call
    # one listener per port; re-targeted to one service, each port reaches it
    r0 = consecutive_free(3)
    assert call("POST", "/v1/devices/1/tunnels",
                {"mode": "tcp", "remark": "range", "target": f"127.0.0.1:{r0}-{r0 + 2}"})[:2] == (200, {"id": 1})
    range_row = next(r for r in tunnels(gw)["items"] if r["remark"] == "range")
    assert range_row["port"] == 0
    refused(call("POST", "/v1/devices/1/tunnels", {"mode": "tcp", "target": f"127.0.0.1:{r0}-{r0 + 2}"}),
            msg=f"Mode(tcp) Port({r0}) 不可用")
    ranged = Tagged(b"R")
    status, body, _ = call("PUT", f"/v1/devices/1/tunnels/{range_row['id']}",
                           {"mode": "tcp", "remark": "range", "target": f"127.0.0.1:{ranged.port}"})
    assert (status, body) == (200, {"id": range_row["id"]})
    for p in (r0, r0 + 1, r0 + 2):
        assert eventually(lambda: roundtrip(p, b"x") == b"R")


def test_a_change_keeps_the_port_and_restarts_the_server_towards_the_new_target(tcp_tunnel, held):
    gw = tcp_tunnel
    # the wished port of a change is not taken, however taken it is
    busy_port = held(free_port(), 1)[0].getsockname()[1]
    other = Tagged(b"B")
    status, body, _ = gw.call("PUT", f"/v1/devices/1/tunnels/{gw.tcp_id}", {
        "port": busy_port, "mode": "TCP", "remark": "moved", "target": f"127.0.0.1:{other.port}"})
    assert (status, body) == (200, {"id": gw.tcp_id})
    row = next(r for r in tunnels(gw)["items"] if r["id"] == gw.tcp_id)
    assert (row["port"], row["remark"], row["target"]) == (gw.tcp_port, "moved", f"127.0.0.1:{other.port}")
    assert eventually(lambda: roundtrip(gw.tcp_port, b"x") == b"B")
    refused(gw.call("PUT", "/v1/devices/1/tunnels/999", {"mode": "tcp", "target": ":1"}), details=["隧道不存在"])


def test_removal_takes_the_row_and_closes_the_port(tcp_tunnel):
    gw = tcp_tunnel
    assert gw.call("DELETE", f"/v1/devices/1/tunnels/{gw.tcp_id}")[:2] == (200, {"id": gw.tcp_id})
    assert gw.tcp_id not in [r["id"] for r in tunnels(gw)["items"]]
    assert eventually(lambda: not reachable(gw.tcp_port))


def test_the_list_carries_an_etag_and_answers_304_to_it(gw):
    # a tunnel nothing has gone through: no flow counted later changes the list
    uecho = UdpEcho()
    assert gw.call("POST", "/v1/devices/1/tunnels",
                   {"mode": "udp", "remark": "u", "target": f"127.0.0.1:{uecho.port}"})[:2] == (200, {"id": 1})
    assert tunnels(gw)["total"] == 1
    status, _, headers = gw.call("GET", "/v1/devices/1/tunnels?page=1&size=50")
    assert status == 200 and headers["etag"].startswith('"')
    assert gw.call("GET", "/v1/devices/1/tunnels?page=1&size=50", headers={"If-None-Match": headers["etag"]})[0] == 304
    assert api.call(gw, "GET", "/v1/devices/1/tunnels")[0] == 401


def test_the_port_check_shows_24_ports_and_the_taken_one_as_such(gw, held):
    call = gw.call
    busy_port = held(free_port(), 1)[0].getsockname()[1]
    status, ports, _ = call("GET", f"/v1/tunnels/tools/port?port={busy_port - 5}&mode=tcp")
    assert status == 200 and [p["port"] for p in ports] == list(range(busy_port - 5, busy_port + 19))
    assert {p["port"]: p["enable"] for p in ports}[busy_port] is False
    assert len(call("GET", "/v1/tunnels/tools/port?port=65511&mode=udp")[1]) == 24
    refused(call("GET", "/v1/tunnels/tools/port?port=65512&mode=tcp"), details=["端口范围有误"])
    refused(call("GET", "/v1/tunnels/tools/port?port=80&mode=TCP"), details=["模式有误"])


def test_a_range_of_three_ports_all_taken_is_used_up(gw, held):
    echo = TcpEcho()
    full = consecutive_free(3)
    held(full, 3)
    assert gw.call("PUT", "/v1/tunnels/port", {"port": f"{full}/{full + 2}"})[0] == 200
    refused(gw.call("POST", "/v1/devices/1/tunnels", {"mode": "tcp", "target": f":{echo.port}"}), details=["端口已用完"])


def hosts(gw):
    status, body, _ = gw.call("GET", "/v1/devices/1/hosts?page=1&size=20")
    assert status == 200, body
    return body


@pytest.fixture
def two_hosts(gw):
    """web.example.test at / and api.example.test at /v2, both to one origin; gw.host is
    the first's body, gw.web_id and gw.api_id their ids."""
    gw.origin = HttpOrigin()
    gw.host = {"host": "web.example.test", "target": f"127.0.0.1:{gw.origin.port}", "remark": "web", "location": ""}
    assert gw.call("POST", "/v1/devices/1/hosts", gw.host)[:2] == (200, {})
    assert gw.call("POST", "/v1/devices/1/hosts", dict(gw.host, host="api.example.test", location="/v2"))[:2] == (200, {})
    listed = hosts(gw)["items"]
    gw.api_id, gw.web_id = listed[0]["id"], listed[1]["id"]
    return gw


def test_hosts_are_added_once_and_listed_without_the_devices_own(gw):
    call = gw.call
    origin = HttpOrigin()
    host = {"host": "web.example.test", "target": f"127.0.0.1:{origin.port}", "remark": "web", "location": ""}
    assert call("POST", "/v1/devices/1/hosts", host)[:2] == (200, {})
    refused(call("POST", "/v1/devices/1/hosts", host), msg="host has exist")
    assert call("POST", "/v1/devices/1/hosts", dict(host, host="api.example.test", location="/v2"))[:2] == (200, {})
    refused(call("POST", "/v1/devices/1/hosts", {"host": "x.example.test"}, headers={"Content-Type": ""}),
            details=["Content-Type 不能为空"])

    listed = hosts(gw)
    assert listed["total"] == 2
    assert [(h["host"], h["location"], h["remark"], h["device_id"]) for h in listed["items"]] == [
        ("api.example.test", "/v2", "web", 1), ("web.example.test", "/", "web", 1)]

    def own_row():
        hosts(gw)  # asks for a sync pass
        with sqlite3.connect(gw.configs / "data.db") as db:
            return db.execute("SELECT visit FROM hosts WHERE host = ?", (f"{KEY}.dev.tuvaris.internal",)).fetchall()
    assert eventually(lambda: own_row() == [(0,)])
    assert hosts(gw)["total"] == 2


def test_a_host_change_keeps_each_name_and_location_once_and_removal_frees_it(two_hosts):
    gw = two_hosts
    call, host, api_id = gw.call, gw.host, gw.api_id
    # a new name that another host serves at that location is refused; another location is fine
    refused(call("PUT", f"/v1/devices/1/hosts/{api_id}", dict(host, location="/")), details=["host has exist"])
    status, body, _ = call("PUT", f"/v1/devices/1/hosts/{api_id}", dict(host, host="web.example.test",
                                                                         location="/v3", remark="v3"))
    assert (status, body) == (200, {"id": api_id})
    refused(call("PUT", "/v1/devices/1/hosts/999", host), details=["域名不存在"])
    # an unknown device answers as a device of another account would
    refused(call("PUT", f"/v1/devices/9/hosts/{api_id}", dict(host, host="z.example.test")), details=["未找到客户端"])
    assert [(h["host"], h["location"], h["remark"]) for h in hosts(gw)["items"]] == [
        ("web.example.test", "/v3", "v3"), ("web.example.test", "/", "web")]

    assert call("DELETE", f"/v1/devices/1/hosts/{api_id}")[:2] == (200, {"id": api_id})
    refused(call("DELETE", f"/v1/devices/1/hosts/{api_id}"), details=["域名不存在"])  # gone already
    assert [h["id"] for h in hosts(gw)["items"]] == [gw.web_id]


def test_a_host_is_reached_through_the_host_proxy(two_hosts):
    gw = two_hosts
    # on the bridge port, when this build has one
    if not any(r["msg"] == "tunnel task" and r.get("mode") == "httpHostServer" for r in gw.log_records()):
        pytest.skip("no host proxy in this build")
    r = subprocess.run(["curl", "-s", "-m", "10", "-H", "Host: web.example.test",
                        f"http://127.0.0.1:{gw.bridge_port}/page"], capture_output=True)
    assert r.stdout == b"GET /page HTTP/1.1"


# ---- every mode ----

def secrets_kept(gw, *secrets):
    """None of the texts is in the logs, nor in clear in the database files."""
    logs = "\n".join(str(r) for r in gw.log_records())
    stored = b"".join(p.read_bytes() for p in gw.configs.glob("data.db*"))
    return all(s not in logs and s.encode() not in stored for s in secrets)


def test_every_mode_is_listed_changed_started_stopped_and_removed(ranged):
    gw = ranged
    echo = TcpEcho()
    made = [
        {"mode": "tcp", "remark": "m-tcp", "target": f"127.0.0.1:{echo.port}"},
        {"mode": "udp", "remark": "m-udp", "target": "127.0.0.1:53"},
        {"mode": "httpProxy", "remark": "m-http", "target": ":1", "accounts": [{"user": "hu", "password": "Hp-1"}]},
        {"mode": "socks5", "remark": "m-socks", "target": ":1",
         "accounts": [{"user": "sb", "password": "Sb-2"}, {"user": "sa", "password": "Sa-1"}]},
        {"mode": "secret", "remark": "m-secret", "target": "127.0.0.1:22", "password": "Key-Secret-1"},
        {"mode": "p2p", "remark": "m-p2p", "target": "127.0.0.1:22", "password": "Key-P2p-1"},
    ]
    for body in made:
        assert gw.call("POST", "/v1/devices/1/tunnels", body)[:2] == (200, {"id": 1}), body
    rows = {r["remark"]: r for r in tunnels(gw)["items"]}
    assert {r["mode"] for r in rows.values()} == {"TCP", "UDP", "HTTPPROXY", "SOCKS5", "SECRET", "P2P"}
    assert all(r["status"] for r in rows.values())
    assert rows["m-secret"]["password"] == "Key-Secret-1" and rows["m-p2p"]["password"] == "Key-P2p-1"
    assert rows["m-socks"]["accounts"] == [{"user": "sa", "password": "Sa-1"}, {"user": "sb", "password": "Sb-2"}]
    assert rows["m-tcp"]["password"] == "" and rows["m-tcp"]["accounts"] == []

    # what a mode needs is asked for; a taken key is refused without being repeated
    refused(gw.call("POST", "/v1/devices/1/tunnels", {"mode": "p2p", "target": "127.0.0.1:22"}),
            msg="secret 和 p2p 模式须填写密码")
    refused(gw.call("POST", "/v1/devices/1/tunnels", {"mode": "secret", "target": "127.0.0.1:22",
                                                      "password": "Key-P2p-1"}), msg="该密码已被其他隧道使用，请换一个")
    refused(gw.call("POST", "/v1/devices/1/tunnels", {"mode": "socks5", "target": ":1",
                                                      "accounts": [{"user": "x", "password": "1"},
                                                                   {"user": "x", "password": "2"}]}), msg="用户名重复")
    refused(gw.call("POST", "/v1/devices/1/tunnels", {"mode": "socks5", "target": ":1", "accounts": ["x"]}),
            msg="accounts 须为 {user, password} 的列表")

    # a change without the secrets keeps them; new ones replace them
    secret_id, socks_id, tcp = rows["m-secret"]["id"], rows["m-socks"]["id"], rows["m-tcp"]
    assert gw.call("PUT", f"/v1/devices/1/tunnels/{secret_id}",
                   {"mode": "secret", "remark": "renamed", "target": "127.0.0.1:23"})[0] == 200
    assert gw.call("PUT", f"/v1/devices/1/tunnels/{socks_id}",
                   {"mode": "socks5", "remark": "m-socks", "target": ":1",
                    "accounts": [{"user": "sc", "password": "Sc-3"}]})[0] == 200
    rows = {r["id"]: r for r in tunnels(gw)["items"]}
    assert (rows[secret_id]["remark"], rows[secret_id]["password"]) == ("renamed", "Key-Secret-1")
    assert rows[socks_id]["accounts"] == [{"user": "sc", "password": "Sc-3"}]

    # stop and start: the port closes and opens again, the list shows the wish
    assert gw.call("PUT", f"/v1/devices/1/tunnels/{tcp['id']}/status/false")[:2] == (200, {"id": tcp["id"]})
    assert eventually(lambda: not reachable(tcp["port"]))
    assert not next(r for r in tunnels(gw)["items"] if r["id"] == tcp["id"])["status"]
    assert gw.call("PUT", f"/v1/devices/1/tunnels/{secret_id}/status/false")[0] == 200
    assert gw.call("PUT", f"/v1/devices/1/tunnels/{tcp['id']}/status/true")[0] == 200
    assert eventually(lambda: roundtrip(tcp["port"]) == b"hello tunnel")
    status = {r["id"]: r["status"] for r in tunnels(gw)["items"]}
    assert (status[tcp["id"]], status[secret_id]) == (True, False)
    refused(gw.call("PUT", "/v1/devices/1/tunnels/999/status/true"), details=["隧道不存在"])

    assert secrets_kept(gw, "Key-Secret-1", "Key-P2p-1", "Sa-1", "Sb-2", "Sc-3", "Hp-1")
    for r in tunnels(gw)["items"]:
        assert gw.call("DELETE", f"/v1/devices/1/tunnels/{r['id']}")[0] == 200
    assert tunnels(gw)["total"] == 0


def test_the_proxy_login_of_the_device_prefills_socks5_accounts(gateway):
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY, user="dev-user", password="Dev-Pass-1")], [])
    start_server(gateway)
    tok = api.token(gateway)
    assert eventually(lambda: api.call(gateway, "GET", "/v1/devices/1/proxy-login", token=tok)[:2] ==
                      (200, {"user": "dev-user", "password": "Dev-Pass-1"}))
    assert api.call(gateway, "GET", "/v1/devices/1/proxy-login")[0] == 401
