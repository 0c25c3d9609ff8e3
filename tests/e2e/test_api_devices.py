"""Devices, dashboard, system information and private network groups through the real
API of a real server, with a real device daemon on 127.0.0.1."""
import json
import time
from types import SimpleNamespace

import pytest

import api
from api import Client, device_row
from harness import TcpEcho, eventually, free_port, read_records, roundtrip

KEY = "devkey0123456789"


def start(gw):
    gw.write_config()
    gw.start()
    # no wait for the engine's own log: the web port opens only once the engine runs
    gw.wait_http("/v1/health")
    return Client(gw, api.token(gw))


def dead(port):
    """Nothing comes back through the port (closed at once, reset or refused)."""
    try:
        return roundtrip(port, timeout=3) == b""
    except OSError:
        return True


def daemon_log_errors(dev):
    errs = []
    for f in (dev.root / "configs" / "logs").glob("*.log"):
        for line in f.read_text().splitlines():
            try:
                errs.append(json.loads(line).get("err"))
            except ValueError:
                pass
    return errs


@pytest.fixture
def device(gateway):
    """A device made through the API (remark "camera 1") with its daemon connected: d.cl
    calls the API, d.dev is the daemon, d.id the device's id."""
    cl = start(gateway)
    assert cl.ok("POST", "/devices", {"remark": "  camera 1 ", "vkey": KEY}) == {}
    row = device_row(cl, KEY)
    assert row["remark"] == "camera 1" and row["status"] and not row["is_connect"]
    dev = gateway.device(KEY)
    dev.start()
    eventually(lambda: (device_row(cl, KEY) or {}).get("is_connect"), timeout=20)
    return SimpleNamespace(gw=gateway, cl=cl, dev=dev, id=row["id"], folder=gateway.configs / ".conf.d")


def carry(d):
    """A TCP tunnel to an echo service and a host mapping of the device; the tunnel's port."""
    echo = TcpEcho()
    port = free_port()
    assert d.cl.ok("POST", f"/devices/{d.id}/tunnels",
                   {"port": port, "mode": "tcp", "target": f"127.0.0.1:{echo.port}"}) == {"id": d.id}
    assert d.cl.ok("POST", f"/devices/{d.id}/hosts",
                   {"host": "cam.example.test", "target": f"127.0.0.1:{echo.port}"}) == {}
    assert eventually(lambda: roundtrip(port) == b"hello tunnel")
    d.echo = echo  # kept alive as long as the test
    return port


@pytest.fixture
def carried(device):
    """The device with a TCP tunnel (d.port) and a host mapping (see carry)."""
    device.port = carry(device)
    return device


def disable(d):
    """Disables the device and waits until its daemon was refused with "vkey"."""
    assert d.cl.ok("PUT", f"/devices/{d.id}/status/false") == {}
    assert not device_row(d.cl, KEY)["status"]
    eventually(lambda: dead(d.port))
    eventually(lambda: "vkey" in daemon_log_errors(d.dev), timeout=15)


def test_a_new_device_connects_with_its_trimmed_remark(device):
    row = device_row(device.cl, KEY)
    assert (row["id"], row["remark"], row["status"], row["is_connect"]) == (device.id, "camera 1", True, True)


def test_a_tunnel_and_a_host_mapping_of_the_device_carry_traffic(device):
    port = carry(device)
    assert roundtrip(port, b"once more") == b"once more"


def test_the_device_log_writes_the_online_event_on_its_next_look(carried):
    cl, gateway, dev_id = carried.cl, carried.gw, carried.id
    # the look comes every 6 seconds
    home = eventually(lambda: (lambda h: h if h["device_logs"] and h["device_logs"][0]["content"] == "设备上线"
                               else None)(cl.ok("GET", "/home")), timeout=20)
    assert list(home) == ["version", "device_count", "online_device_count", "inlet_flow", "export_flow", "port",
                          "cpu", "memory", "tcp_connect", "tcp_tunnel_count", "tunnel_count", "io_sent", "io_recv",
                          "device_logs", "net_history"]
    assert (home["version"], home["port"], home["device_count"], home["online_device_count"]) == \
        ("v3.0.3", gateway.bridge_port, 1, 1)
    assert home["tcp_tunnel_count"] == 1
    assert 0 <= home["cpu"] <= 100 and 0 < home["memory"] <= 100
    assert home["device_logs"][0]["id"] == dev_id and home["device_logs"][0]["content"] == "设备上线"
    # the event names its device and kind for a console that words and times it itself
    event = home["device_logs"][0]
    assert (event["event"], event["remark"]) == ("online", "camera 1") and event["at"] > 1_700_000_000
    # the server keeps the network history: one reading at start, a point every 10 s
    assert all(set(p) == {"at", "sent", "recv"} for p in home["net_history"])


def test_a_disabled_device_loses_its_session_and_traffic_and_is_refused(carried):
    # the session closes, traffic stops, the daemon's reconnect is refused with "vkey"
    disable(carried)
    assert dead(carried.port)


def test_enabled_again_the_daemon_gets_in_on_its_next_try(carried):
    disable(carried)
    assert carried.cl.ok("PUT", f"/devices/{carried.id}/status/true") == {}
    assert device_row(carried.cl, KEY)["status"]
    assert eventually(lambda: roundtrip(carried.port) == b"hello tunnel", timeout=30)


def test_a_device_is_renamed(device):
    assert device.cl.ok("PUT", f"/devices/{device.id}", {"name": "camera one"}) == {"id": device.id}
    assert device_row(device.cl, KEY)["remark"] == "camera one"


def test_a_deleted_device_takes_its_records_and_rows_along_and_its_daemon_is_refused(carried):
    cl, dev_id, folder, port = carried.cl, carried.id, carried.folder, carried.port
    assert cl.ok("DELETE", f"/devices/{dev_id}") == {"id": dev_id}
    assert cl.devices() == {"items": [], "total": 0}
    assert cl.ok("GET", f"/devices/{dev_id}/tunnels?page=1&size=10")["total"] == 0
    assert cl.ok("GET", f"/devices/{dev_id}/hosts?page=1&size=10")["total"] == 0
    eventually(lambda: dead(port))
    assert read_records(folder / "d.d") == [] and read_records(folder / "t.d") == []
    assert "cam.example.test" not in [h["Host"] for h in read_records(folder / "h.d")]
    home = eventually(lambda: (lambda h: h if h["tcp_tunnel_count"] == 0 else None)(cl.ok("GET", "/home")))
    assert (home["device_count"], home["online_device_count"]) == (0, 0)


def detail(answer):
    return (answer["reason"], answer.get("details"))


BAD = "ErrBadRequest"


def test_device_creation_refuses_bad_bodies_and_duplicate_keys(gateway):
    cl = start(gateway)
    create_cases = [
        ({"vkey": "x"}, None, (BAD, ["remark 为必填字段"])),
        ({"remark": " \t "}, None, (BAD, ["remark 为必填字段"])),
        ({"remark": 5}, None, (BAD, ['正文包含不正确的格式类型 "remark"'])),
        (None, b'{"remark":', (BAD, ["格式错误"])),
        ({"remark": "x" * 1025}, None, (BAD, ["remark 长度不能超过 1024"])),
    ]
    for body, raw, want in create_cases:
        status, _, answer = cl.call("POST", "/devices", body=body, raw=raw,
                                    headers={"Content-Type": "application/json"})
        assert (status, detail(answer)) == (400, want), body
    status, _, answer = cl.call("POST", "/devices")
    assert (status, detail(answer)) == (400, (BAD, ["正文不能为空"]))
    # the body is read as JSON whatever its Content-Type
    assert cl.ok("POST", "/devices", raw=b'{"remark":"plain"}') == {}
    assert cl.ok("DELETE", f"/devices/{[d for d in cl.devices()['items'] if d['remark'] == 'plain'][0]['id']}")

    assert cl.ok("POST", "/devices", {"remark": "one", "vkey": "same"}) == {}
    status, _, answer = cl.call("POST", "/devices", {"remark": "two", "vkey": "same"})
    assert (status, detail(answer)) == (400, ("ErrStore", ["Vkey duplicate, please reset"]))
    assert cl.ok("POST", "/devices", {"remark": "drawn key"}) == {}
    drawn = [d for d in cl.devices()["items"] if d["remark"] == "drawn key"][0]
    assert len(drawn["vkey"]) == 16


@pytest.fixture
def two_devices(gateway):
    """Two devices without daemons: "one" with the verify key "same", and "drawn key"
    with a key the server drew; t.cl calls the API."""
    cl = start(gateway)
    assert cl.ok("POST", "/devices", {"remark": "one", "vkey": "same"}) == {}
    assert cl.ok("POST", "/devices", {"remark": "drawn key"}) == {}
    drawn = [d for d in cl.devices()["items"] if d["remark"] == "drawn key"][0]
    return SimpleNamespace(cl=cl, one=device_row(cl, "same"), drawn=drawn)


def test_search_by_remark_id_or_key_and_paging(two_devices):
    cl, one, drawn = two_devices.cl, two_devices.one, two_devices.drawn
    # search: remark contains, id equals, verify key equals
    assert [d["id"] for d in cl.devices("drawn")["items"]] == [drawn["id"]]
    assert [d["id"] for d in cl.devices(str(one["id"]))["items"]] == [one["id"]]
    assert [d["id"] for d in cl.devices("same")["items"]] == [one["id"]]
    page = cl.ok("GET", "/devices?page=2&size=1")
    assert page["total"] == 2 and [d["id"] for d in page["items"]] == [one["id"]]  # newest first
    status, _, answer = cl.call("GET", "/devices?page=abc")
    assert status == 400 and answer["reason"] == BAD


def test_a_rename_needs_a_name_and_a_known_device(two_devices):
    cl, one = two_devices.cl, two_devices.one
    rename_cases = [({}, 400, (BAD, ["参数有误"])), ({"name": ""}, 400, (BAD, ["参数有误"]))]
    for body, code, want in rename_cases:
        status, _, answer = cl.call("PUT", f"/devices/{one['id']}", body)
        assert (status, detail(answer)) == (code, want)
    status, _, answer = cl.call("PUT", f"/devices/{one['id']}", raw=b"", headers={"Content-Type": "application/json"})
    assert detail(answer) == (BAD, ["参数有误"])
    status, _, answer = cl.call("PUT", "/devices/987654", {"name": "x"})
    assert detail(answer) == (BAD, ["未找到客户端"])


def test_only_the_exact_text_true_enables(two_devices):
    cl, one = two_devices.cl, two_devices.one
    # unknown ids and non-numeric ids change nothing
    assert cl.ok("PUT", f"/devices/{one['id']}/status/TRUE") == {}
    assert not device_row(cl, "same")["status"]
    assert cl.ok("PUT", f"/devices/{one['id']}/status/true") == {}
    assert device_row(cl, "same")["status"]
    assert cl.ok("PUT", "/devices/987654/status/false") == {}
    assert [d["status"] for d in cl.devices()["items"]] == [True, True]


def test_a_delete_that_names_no_device_is_refused(two_devices):
    cl = two_devices.cl
    for missing in ("abc", "-1", "987654"):
        status, _, answer = cl.call("DELETE", f"/devices/{missing}")
        assert (status, detail(answer)) == (400, (BAD, ["未找到客户端"])), missing
    assert cl.devices()["total"] == 2


def test_the_device_list_answers_its_etag_with_304_and_no_body(two_devices):
    cl = two_devices.cl
    status, headers, _ = cl.call("GET", "/devices?page=1&size=10")
    etag = headers["etag"]
    status, _, body = cl.call("GET", "/devices?page=1&size=10", headers={"If-None-Match": etag})
    assert (status, body) == (304, None)


def test_every_device_route_needs_a_login(gateway):
    cl = start(gateway)
    for method, path in [("GET", "/devices"), ("POST", "/devices"), ("DELETE", "/devices/1"), ("PUT", "/devices/1"),
                         ("PUT", "/devices/1/status/true"), ("GET", "/home"), ("GET", "/system"),
                         ("GET", "/groups"), ("POST", "/groups"), ("DELETE", "/groups/pgx"), ("GET", "/p2ps"),
                         ("POST", "/p2ps")]:
        status, _, answer = cl.call(method, path, auth=False)
        assert (status, answer["reason"]) == (401, "ErrUnauthorizedToken"), path


def test_system_information_names_the_start_time_and_the_version(gateway):
    cl = start(gateway)
    system = cl.ok("GET", "/system")
    assert [p["k"] for p in system["version"]] == ["启动时间", "软件版本"]
    assert system["version"][1]["v"] == "v3.0.3"
    assert time.strptime(system["version"][0]["v"], "%Y-%m-%d %H:%M:%S")


@pytest.fixture
def group(gateway):
    """Three devices (g.ids) and a group "lab" (g.gid) of the first two; g.members() is
    (total, sorted ids) of its member list."""
    cl = start(gateway)
    ids = []
    for i in range(3):
        cl.ok("POST", "/devices", {"remark": f"member {i}", "vkey": f"member-{i}"})
        ids.append(device_row(cl, f"member-{i}")["id"])
    made = cl.ok("POST", "/groups", {"gateway": "10.9.0.1", "name": "lab", "username": "admin"})
    gid = made["id"]

    def members():
        answer = cl.ok("GET", f"/p2ps?group_id={gid}&page=1&size=10")
        return answer["total"], sorted(d["id"] for d in answer["items"])

    g = SimpleNamespace(cl=cl, ids=ids, gid=gid, made=made, members=members)
    return g


def test_group_membership_is_set_as_the_complete_wished_list(group):
    cl, ids, gid, members = group.cl, group.ids, group.gid, group.members
    assert gid.startswith("pg") and len(gid) == 7 and group.made["name"] == "lab"
    assert cl.ok("POST", "/p2ps", {"group_id": gid, "device_ids": [ids[1], ids[2]]}) == {"msg": "ok"}
    assert members() == (2, sorted([ids[1], ids[2]]))
    # one kept, one removed, one added
    assert cl.ok("POST", "/p2ps", {"group_id": gid, "device_ids": [ids[0], ids[1]]}) == {"msg": "ok"}
    assert members() == (2, sorted([ids[0], ids[1]]))
    item = cl.ok("GET", f"/p2ps?group_id={gid}&page=1&size=10")["items"][0]
    assert "verify_key" in item and "sshpasswd" not in item  # whole device rows

    status, _, answer = cl.call("POST", "/p2ps", {"group_id": gid, "device_ids": [1, 2, 3, 4, 5, 6]})
    assert (status, answer["reason"], answer["msg"]) == (400, "ErrBadRequest", "不能超过 5 个设备")
    assert members() == (2, sorted([ids[0], ids[1]]))
    assert cl.ok("POST", "/p2ps", {"group_id": gid, "device_ids": []}) == {"msg": "ok"}
    assert members() == (0, [])


def test_a_deleted_device_leaves_its_groups(group):
    cl, ids, gid, members = group.cl, group.ids, group.gid, group.members
    assert cl.ok("POST", "/p2ps", {"group_id": gid, "device_ids": [ids[0], ids[1]]}) == {"msg": "ok"}
    cl.ok("DELETE", f"/devices/{ids[1]}")
    assert members() == (1, [ids[0]])
    groups = cl.ok("GET", "/groups?page=1&size=10")
    assert groups["total"] == 1
    assert [n["device_id"] for n in groups["items"][0]["nodes"]] == [ids[0]]


def test_a_deleted_group_answers_with_what_it_was(group):
    cl, ids, gid = group.cl, group.ids, group.gid
    assert cl.ok("POST", "/p2ps", {"group_id": gid, "device_ids": [ids[0]]}) == {"msg": "ok"}
    gone = cl.ok("DELETE", f"/groups/{gid}")
    assert (gone["id"], gone["gateway"]) == (gid, "10.9.0.1")
    assert cl.ok("GET", "/groups?page=1&size=10") == {"items": [], "total": 0}
    none = cl.ok("DELETE", "/groups/pgnone0")
    assert none["id"] == "" and none["name"] == "" and none["nodes"] is None
    # its members stay until a wished list clears them
    assert group.members() == (1, [ids[0]])
    assert cl.ok("POST", "/p2ps", {"group_id": gid, "device_ids": []}) == {"msg": "ok"}
    assert group.members() == (0, [])
