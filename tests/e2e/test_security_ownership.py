"""Accounts own their devices: an account of level 3 (or 0) reaches only the devices it
created, through every route and websocket; levels 1 and 2 reach all of them. Real
tuvaris and tuvarid processes, real accounts logged in through the captcha."""
import base64
import json

import pytest

import api
from harness import KEY, client_record, eventually, free_port, start_server, tunnel_record, wait_connected, \
    write_records
from ws_client import WebSocket

ADMIN_DEVICE = 1          # loaded from the record files: belongs to levels 1 and 2 only
ADMIN_TUNNEL = 1
OPS_KEY = "opskey0000000001"
AUTH_FAILED = "\33[0;0;31m身份验证失败，请重新进入\33[0m \n"
LOGGED_IN = "\33[0;37m登录成功，欢迎回来\n仅提供简单的命令，如想获得更好的体验，请使用 SSH\n\33[0m"


def start_device(gw, key, device_id):
    d = gw.device(key)
    lines = [f"ID = {device_id}", f'ServerAddr = "127.0.0.1:{gw.bridge_port}"', f'Vkey = "{key}"',
             'ConnType = "tcp"', "[Web]", 'Username = "tuvarid"', 'Password = "page-pass"', f"Port = {free_port()}"]
    (d.root / "configs" / "tvd.toml").write_text("\n".join(lines) + "\n")
    d.start()
    return d


@pytest.fixture
def fleet(gateway):
    """The administrator's device 1 (from the record files, with tunnel 1) and a device
    that the level-3 account "ops" created through the API; both daemons connected."""
    tunnel_port = free_port()
    write_records(gateway.configs / ".conf.d", [client_record(ADMIN_DEVICE, KEY)],
                  [tunnel_record(ADMIN_TUNNEL, ADMIN_DEVICE, "tcp", tunnel_port, "127.0.0.1:9")])
    start_server(gateway)
    admin = api.token(gateway)
    api.create_user(gateway, admin, "operator", 3, "ops password")
    api.create_user(gateway, admin, "viewer", 0, "viewer password")
    gateway.admin = api.Client(gateway, admin)
    gateway.ops = api.Client(gateway, api.token(gateway, "operator", "ops password"))
    gateway.viewer = api.Client(gateway, api.token(gateway, "viewer", "viewer password"))
    assert gateway.ops.ok("POST", "/devices", {"remark": "ops box", "vkey": OPS_KEY}) == {}
    # the creator sees it at once: the write does not wait for a sync pass to own it
    gateway.ops_device = api.device_row(gateway.ops, OPS_KEY)["id"]
    start_device(gateway, KEY, ADMIN_DEVICE)
    start_device(gateway, OPS_KEY, gateway.ops_device)
    wait_connected(gateway)
    # both device pages answer for the administrator (rows synced, hosts announced)
    for dev in (ADMIN_DEVICE, gateway.ops_device):
        assert eventually(lambda: gateway.admin.call("GET", f"/tvd/{dev}/status")[0] == 200, timeout=20), dev
    return gateway


def ids(cl):
    return sorted(d["id"] for d in cl.devices()["items"])


def command_channel(gw, device, token, line):
    """Logs into the device's command websocket with token and types line: the texts
    answered to the login, and to the line when the login was taken."""
    ws = WebSocket(gw.web_port, f"/v1/ws/tvd/{device}/command")
    try:
        ws.send(base64.b64encode(f"tuvaristoken {token}".encode()).decode())
        first = ws.recv_text()
        if first != LOGGED_IN:
            # keystrokes and Enter bring only the refusal
            for ch in line + "\r":
                ws.send(ch)
                assert ws.recv_text() == AUTH_FAILED
            return [first]
        ws.recv_text(), ws.recv_text()  # the last login, the prompt
        for ch in line:
            ws.send(ch)
            assert ws.recv_text() == ch
        ws.send("\r")
        assert ws.recv_text() == "\n"
        return [first, ws.recv_text(), ws.recv_text()]
    finally:
        ws.close()


def without_trace(body):
    return {k: v for k, v in body.items() if k != "trace_id"}


def test_each_account_sees_only_the_devices_it_may_manage(fleet):
    ops_dev = fleet.ops_device
    assert ids(fleet.admin) == sorted([ADMIN_DEVICE, ops_dev])
    assert ids(fleet.ops) == [ops_dev]
    assert ids(fleet.viewer) == []
    # the administrator's verify key is found by nobody else, not even by searching for it
    for cl, total in ((fleet.admin, 1), (fleet.ops, 0), (fleet.viewer, 0)):
        assert cl.ok("GET", f"/devices?page=1&size=10&key={KEY}")["total"] == total
    # the dashboard counts what the caller may see
    assert fleet.ops.ok("GET", "/home")["device_count"] == 1
    assert fleet.viewer.ok("GET", "/home")["device_count"] == 0
    assert fleet.admin.ok("GET", "/home")["device_count"] == 2


# Every route that names a device, called by "ops" on the administrator's device: each
# answers exactly as for a device that does not exist (lists are empty, the status switch
# changes nothing), and nothing changes.
FOREIGN_ROUTES = [
    ("DELETE", "/devices/{d}", None, 400),
    ("PUT", "/devices/{d}", {"name": "mine now"}, 400),
    ("PUT", "/devices/{d}/status/false", None, 200),
    ("POST", "/devices/{d}/tunnels", {"port": 0, "remark": "x", "mode": "tcp", "target": "127.0.0.1:22"}, 400),
    ("GET", "/devices/{d}/tunnels?page=1&size=10", None, 200),
    ("PUT", "/devices/{d}/tunnels/1", {"port": 0, "remark": "x", "mode": "tcp", "target": "127.0.0.1:22"}, 400),
    ("DELETE", "/devices/{d}/tunnels/1", None, 400),
    ("PUT", "/devices/{d}/tunnels/1/status/false", None, 400),
    ("GET", "/devices/{d}/proxy-login", None, 400),
    ("POST", "/devices/{d}/hosts", {"host": "a.example.test", "target": "127.0.0.1:80", "remark": "", "location": "/"},
     400),
    ("GET", "/devices/{d}/hosts?page=1&size=10", None, 200),
    ("GET", "/devices/{d}/package-key", None, 400),
    ("GET", "/tvd/{d}/status", None, 400),
]


def test_another_accounts_device_is_refused_on_every_route(fleet):
    for method, path, body, want in FOREIGN_ROUTES:
        status, _, foreign = fleet.ops.call(method, path.format(d=ADMIN_DEVICE), body)
        missing_status, _, missing = fleet.ops.call(method, path.format(d=4242), body)
        assert status == want and status == missing_status, (method, path, foreign)
        if status == 200:
            assert foreign == missing and foreign in ({}, {"items": [], "total": 0}), (method, path, foreign)
        else:
            assert without_trace(foreign) == without_trace(missing), (method, path)
    # nothing changed
    admin_row = api.device_row(fleet.admin, KEY)
    assert admin_row["status"] and admin_row["remark"] != "mine now"
    tunnels = fleet.admin.ok("GET", f"/devices/{ADMIN_DEVICE}/tunnels?page=1&size=10")
    assert tunnels["total"] == 1 and tunnels["items"][0]["status"]  # not stopped either
    # the command channel of that device does not take the token: nothing runs
    assert command_channel(fleet, ADMIN_DEVICE, fleet.ops.token, "id") == [AUTH_FAILED]


def test_server_wide_settings_need_level_one_or_two(fleet):
    for method, path, body in (("PUT", "/tunnels/port", {"port": "20000/20100"}),
                               ("GET", "/groups?page=1&size=10", None),
                               ("POST", "/groups", {"gateway": "10.8.0.1", "name": "g", "username": "u"}),
                               ("GET", "/p2ps?page=1&size=10", None),
                               ("POST", "/p2ps", {"group_id": 1, "device_ids": [ADMIN_DEVICE]})):
        for cl in (fleet.ops, fleet.viewer):
            status, _, err = cl.call(method, path, body)
            assert (status, err["msg"]) == (400, "权限不足"), (method, path, err)
    before = fleet.admin.ok("GET", "/tunnels/port")["port"]
    assert fleet.admin.ok("PUT", "/tunnels/port", {"port": before}) == {}


def test_a_tunnel_is_reached_only_through_its_own_device(fleet):
    ops_dev = fleet.ops_device
    # the administrator may manage both devices, yet device 1's tunnel is no tunnel of
    # the other device: the path must name the device the tunnel belongs to
    for method, body in (("DELETE", None),
                         ("PUT", {"port": 0, "remark": "moved", "mode": "tcp", "target": "127.0.0.1:22"})):
        status, _, err = fleet.admin.call(method, f"/devices/{ops_dev}/tunnels/{ADMIN_TUNNEL}", body)
        assert (status, err["details"]) == (400, ["隧道不存在"]), err
        status, _, err = fleet.admin.call(method, f"/devices/{ops_dev}/tunnels/9999", body)
        assert (status, err["details"]) == (400, ["隧道不存在"]), err
    items = fleet.admin.ok("GET", f"/devices/{ADMIN_DEVICE}/tunnels?page=1&size=10")["items"]
    assert [t["remark"] for t in items] != ["moved"] and len(items) == 1


def test_a_host_is_reached_only_through_its_own_device(fleet):
    ops_dev = fleet.ops_device
    # ops adds one on its own device; the administrator's path through device 1 does not
    # reach it
    host = {"host": "ops.example.test", "target": "127.0.0.1:80", "remark": "", "location": "/"}
    fleet.ops.ok("POST", f"/devices/{ops_dev}/hosts", host)
    hid = fleet.ops.ok("GET", f"/devices/{ops_dev}/hosts?page=1&size=10")["items"][0]["id"]
    status, _, err = fleet.admin.call("DELETE", f"/devices/{ADMIN_DEVICE}/hosts/{hid}")
    assert (status, err["details"]) == (400, ["域名不存在"]), err
    assert fleet.ops.ok("GET", f"/devices/{ops_dev}/hosts?page=1&size=10")["total"] == 1
    fleet.ops.ok("DELETE", f"/devices/{ops_dev}/hosts/{hid}")
    assert fleet.ops.ok("GET", f"/devices/{ops_dev}/hosts?page=1&size=10")["total"] == 0


def test_the_owner_and_the_administrators_manage_the_owners_device(fleet, tmp_path):
    ops_dev = fleet.ops_device
    witness = tmp_path / "ran"
    for cl in (fleet.ops, fleet.admin):
        row = api.device_row(cl, OPS_KEY)
        assert row and row["vkey"] == OPS_KEY
        status, _, page = cl.call("GET", f"/tvd/{ops_dev}/status")
        assert status == 200 and page["id"] == ops_dev
        assert "key" in cl.ok("GET", f"/devices/{ops_dev}/package-key")
        made = cl.ok("POST", f"/devices/{ops_dev}/tunnels",
                     {"port": 0, "remark": "by owner", "mode": "tcp", "target": "127.0.0.1:22"})
        assert made == {"id": ops_dev}
        seen = command_channel(fleet, ops_dev, cl.token, f"touch {witness}")
        assert seen[0] == LOGGED_IN, seen
        assert eventually(witness.exists)
        witness.unlink()
    tunnels = fleet.ops.ok("GET", f"/devices/{ops_dev}/tunnels?page=1&size=10")
    assert tunnels["total"] == 2
    for t in tunnels["items"]:
        fleet.ops.ok("DELETE", f"/devices/{ops_dev}/tunnels/{t['id']}")
    fleet.ops.ok("PUT", f"/devices/{ops_dev}/status/false")
    assert eventually(lambda: not api.device_row(fleet.ops, OPS_KEY)["status"])
    fleet.ops.ok("DELETE", f"/devices/{ops_dev}")
    assert eventually(lambda: ids(fleet.ops) == [] and ids(fleet.admin) == [ADMIN_DEVICE])


def test_a_device_page_gets_a_token_for_that_page_only(fleet):
    ops_dev = fleet.ops_device
    # another account's device gets none, as a missing device
    status, _, err = fleet.ops.call("POST", f"/devices/{ADMIN_DEVICE}/page-token")
    _, _, missing = fleet.ops.call("POST", "/devices/4242/page-token")
    assert status == 400 and without_trace(err) == without_trace(missing)

    page = fleet.ops.ok("POST", f"/devices/{ops_dev}/page-token")
    assert page["token"] != fleet.ops.token

    def get(path, token):
        return api.call(fleet, "GET", path + ("&" if "?" in path else "?") + "token=Bearer%20" + token)[0]
    # the page opens with it, the way the console's new tab carries it
    assert get(f"/v1/tvd/{ops_dev}/status", page["token"]) == 200
    # nothing else does: the API, another device's page, the command channel
    for path in ("/v1/devices?page=1&size=10", f"/v1/tvd/{ADMIN_DEVICE}/status", "/v1/home",
                 f"/v1/devices/{ops_dev}/tunnels?page=1", f"/v1/tvd/{ops_dev}0/status"):
        assert get(path, page["token"]) == 401, path
    assert command_channel(fleet, ops_dev, page["token"], "id") == [AUTH_FAILED]
    # and it ends with the login it came from
    assert fleet.ops.ok("POST", "/logout") == {"url": "/cloud"}
    assert get(f"/v1/tvd/{ops_dev}/status", page["token"]) == 401


def test_a_device_page_opens_by_a_single_use_ticket_and_a_cookie_of_its_own(fleet):
    ops_dev = fleet.ops_device
    status, _, err = fleet.ops.call("POST", f"/devices/{ADMIN_DEVICE}/page-ticket")
    _, _, missing = fleet.ops.call("POST", "/devices/4242/page-ticket")
    assert status == 400 and without_trace(err) == without_trace(missing)

    ticket = fleet.ops.ok("POST", f"/devices/{ops_dev}/page-ticket")["ticket"]
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    status, _, headers = api.call(fleet, "POST", "/v1/device-page", raw=f"ticket={ticket}".encode(), headers=form)
    assert (status, headers["location"]) == (303, f"/v1/tvd/{ops_dev}/")
    cookie = headers["set-cookie"]
    name_value, *attrs = [p.strip() for p in cookie.split(";")]
    assert name_value.startswith("tuvaris_page=")
    assert {a.split("=")[0] for a in attrs} >= {"Path", "Max-Age", "HttpOnly", "SameSite"}
    assert f"Path=/v1/tvd/{ops_dev}/" in attrs and "SameSite=Strict" in attrs
    assert 0 < int(next(a for a in attrs if a.startswith("Max-Age=")).split("=")[1]) <= 1800
    # once only
    assert api.call(fleet, "POST", "/v1/device-page", raw=f"ticket={ticket}".encode(), headers=form)[0] == 401
    assert api.call(fleet, "POST", "/v1/device-page", raw=b"ticket=", headers=form)[0] == 401

    # the cookie opens that page and nothing else
    jar = {"Cookie": name_value}
    assert api.call(fleet, "GET", f"/v1/tvd/{ops_dev}/status", headers=jar)[0] == 200
    for path in ("/v1/devices?page=1&size=10", f"/v1/tvd/{ADMIN_DEVICE}/status", "/v1/home"):
        assert api.call(fleet, "GET", path, headers=jar)[0] == 401, path
    # and it ends with the login it came from
    assert fleet.ops.ok("POST", "/logout") == {"url": "/cloud"}
    assert api.call(fleet, "GET", f"/v1/tvd/{ops_dev}/status", headers=jar)[0] == 401
