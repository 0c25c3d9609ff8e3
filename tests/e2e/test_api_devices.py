"""Devices, dashboard, system information and private network groups through the real
API of a real server, with a real device daemon on 127.0.0.1."""
import json
import time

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


def test_device_lifecycle_with_a_daemon(gateway):
    cl = start(gateway)
    assert cl.ok("POST", "/devices", {"remark": "  camera 1 ", "vkey": KEY}) == {}
    row = device_row(cl, KEY)
    assert row["remark"] == "camera 1" and row["status"] and not row["is_connect"]
    dev_id = row["id"]

    dev = gateway.device(KEY)
    dev.start()
    eventually(lambda: (device_row(cl, KEY) or {}).get("is_connect"), timeout=20)

    # a TCP tunnel and a host mapping of the device
    echo = TcpEcho()
    port = free_port()
    assert cl.ok("POST", f"/devices/{dev_id}/tunnels",
                 {"port": port, "mode": "tcp", "target": f"127.0.0.1:{echo.port}"}) == {"id": dev_id}
    assert cl.ok("POST", f"/devices/{dev_id}/hosts",
                 {"host": "cam.example.test", "target": f"127.0.0.1:{echo.port}"}) == {}
    folder = gateway.configs / ".conf.d"
    assert eventually(lambda: roundtrip(port) == b"hello tunnel")

    # the device log writes the online event on its next 6-second look
    home = eventually(lambda: (lambda h: h if h["device_logs"] and h["device_logs"][0]["content"] == "设备上线"
                               else None)(cl.ok("GET", "/home")), timeout=20)
    assert list(home) == ["version", "device_count", "online_device_count", "inlet_flow", "export_flow", "port",
                          "cpu", "memory", "tcp_connect", "tcp_tunnel_count", "io_sent", "io_recv", "device_logs"]
    assert (home["version"], home["port"], home["device_count"], home["online_device_count"]) == \
        ("v3.0.3", gateway.bridge_port, 1, 1)
    assert home["tcp_tunnel_count"] == 1
    assert 0 <= home["cpu"] <= 100 and 0 < home["memory"] <= 100
    assert home["device_logs"][0]["id"] == dev_id and home["device_logs"][0]["content"] == "设备上线"

    # disabled: the session closes, traffic stops, the daemon's reconnect is refused with "vkey"
    assert cl.ok("PUT", f"/devices/{dev_id}/status/false") == {}
    assert not device_row(cl, KEY)["status"]
    eventually(lambda: dead(port))
    eventually(lambda: "vkey" in daemon_log_errors(dev), timeout=15)
    assert dead(port)

    # enabled again: the daemon gets in on its next try
    assert cl.ok("PUT", f"/devices/{dev_id}/status/true") == {}
    assert device_row(cl, KEY)["status"]
    assert eventually(lambda: roundtrip(port) == b"hello tunnel", timeout=30)

    # renamed
    assert cl.ok("PUT", f"/devices/{dev_id}", {"name": "camera one"}) == {"id": dev_id}
    assert device_row(cl, KEY)["remark"] == "camera one"

    # deleted: engine records and rows go, the daemon is refused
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


def test_device_routes_answer_their_failures(gateway):
    cl = start(gateway)
    bad = "ErrBadRequest"
    create_cases = [
        ({"vkey": "x"}, None, (bad, ["remark 为必填字段"])),
        ({"remark": " \t "}, None, (bad, ["remark 为必填字段"])),
        ({"remark": 5}, None, (bad, ['正文包含不正确的格式类型 "remark"'])),
        (None, b'{"remark":', (bad, ["格式错误"])),
        ({"remark": "x" * 1025}, None, (bad, ["remark 长度不能超过 1024"])),
    ]
    for body, raw, want in create_cases:
        status, _, answer = cl.call("POST", "/devices", body=body, raw=raw,
                                    headers={"Content-Type": "application/json"})
        assert (status, detail(answer)) == (400, want), body
    status, _, answer = cl.call("POST", "/devices")
    assert (status, detail(answer)) == (400, (bad, ["正文不能为空"]))
    # the body is read as JSON whatever its Content-Type
    assert cl.ok("POST", "/devices", raw=b'{"remark":"plain"}') == {}
    assert cl.ok("DELETE", f"/devices/{[d for d in cl.devices()['items'] if d['remark'] == 'plain'][0]['id']}")

    assert cl.ok("POST", "/devices", {"remark": "one", "vkey": "same"}) == {}
    status, _, answer = cl.call("POST", "/devices", {"remark": "two", "vkey": "same"})
    assert (status, detail(answer)) == (400, ("ErrStore", ["Vkey duplicate, please reset"]))
    assert cl.ok("POST", "/devices", {"remark": "drawn key"}) == {}
    drawn = [d for d in cl.devices()["items"] if d["remark"] == "drawn key"][0]
    assert len(drawn["vkey"]) == 16

    # search: remark contains, id equals, verify key equals
    one = device_row(cl, "same")
    assert [d["id"] for d in cl.devices("drawn")["items"]] == [drawn["id"]]
    assert [d["id"] for d in cl.devices(str(one["id"]))["items"]] == [one["id"]]
    assert [d["id"] for d in cl.devices("same")["items"]] == [one["id"]]
    page = cl.ok("GET", "/devices?page=2&size=1")
    assert page["total"] == 2 and [d["id"] for d in page["items"]] == [one["id"]]  # newest first
    status, _, answer = cl.call("GET", "/devices?page=abc")
    assert status == 400 and answer["reason"] == bad

    rename_cases = [({}, 400, (bad, ["参数有误"])), ({"name": ""}, 400, (bad, ["参数有误"]))]
    for body, code, want in rename_cases:
        status, _, answer = cl.call("PUT", f"/devices/{one['id']}", body)
        assert (status, detail(answer)) == (code, want)
    status, _, answer = cl.call("PUT", f"/devices/{one['id']}", raw=b"", headers={"Content-Type": "application/json"})
    assert detail(answer) == (bad, ["参数有误"])
    status, _, answer = cl.call("PUT", "/devices/987654", {"name": "x"})
    assert detail(answer) == (bad, ["未找到客户端"])

    # only the exact text "true" enables; unknown ids and non-numeric ids change nothing
    assert cl.ok("PUT", f"/devices/{one['id']}/status/TRUE") == {}
    assert not device_row(cl, "same")["status"]
    assert cl.ok("PUT", f"/devices/{one['id']}/status/true") == {}
    assert device_row(cl, "same")["status"]
    assert cl.ok("PUT", "/devices/987654/status/false") == {}
    # a delete that names no device is refused
    for missing in ("abc", "-1", "987654"):
        status, _, answer = cl.call("DELETE", f"/devices/{missing}")
        assert (status, detail(answer)) == (400, (bad, ["未找到客户端"])), missing
    assert cl.devices()["total"] == 2

    # the list answers an ETag; the same ETag again gives 304 without a body
    status, headers, _ = cl.call("GET", "/devices?page=1&size=10")
    etag = headers["etag"]
    status, _, body = cl.call("GET", "/devices?page=1&size=10", headers={"If-None-Match": etag})
    assert (status, body) == (304, None)

    # every route needs a login
    for method, path in [("GET", "/devices"), ("POST", "/devices"), ("DELETE", "/devices/1"), ("PUT", "/devices/1"),
                         ("PUT", "/devices/1/status/true"), ("GET", "/home"), ("GET", "/system"),
                         ("GET", "/groups"), ("POST", "/groups"), ("DELETE", "/groups/pgx"), ("GET", "/p2ps"),
                         ("POST", "/p2ps")]:
        status, _, answer = cl.call(method, path, auth=False)
        assert (status, answer["reason"]) == (401, "ErrUnauthorizedToken"), path

    system = cl.ok("GET", "/system")
    assert [p["k"] for p in system["version"]] == ["启动时间", "软件版本"]
    assert system["version"][1]["v"] == "v3.0.3"
    assert time.strptime(system["version"][0]["v"], "%Y-%m-%d %H:%M:%S")


def test_groups_and_membership(gateway):
    cl = start(gateway)
    ids = []
    for i in range(3):
        cl.ok("POST", "/devices", {"remark": f"member {i}", "vkey": f"member-{i}"})
        ids.append(device_row(cl, f"member-{i}")["id"])

    group = cl.ok("POST", "/groups", {"gateway": "10.9.0.1", "name": "lab", "username": "admin"})
    gid = group["id"]
    assert gid.startswith("pg") and len(gid) == 7 and group["name"] == "lab"

    def members():
        answer = cl.ok("GET", f"/p2ps?group_id={gid}&page=1&size=10")
        return answer["total"], sorted(d["id"] for d in answer["items"])

    assert cl.ok("POST", "/p2ps", {"group_id": gid, "device_ids": [ids[1], ids[2]]}) == {"msg": "ok"}
    assert members() == (2, sorted([ids[1], ids[2]]))
    # the complete wished list: one kept, one removed, one added
    assert cl.ok("POST", "/p2ps", {"group_id": gid, "device_ids": [ids[0], ids[1]]}) == {"msg": "ok"}
    assert members() == (2, sorted([ids[0], ids[1]]))
    item = cl.ok("GET", f"/p2ps?group_id={gid}&page=1&size=10")["items"][0]
    assert "verify_key" in item and "sshpasswd" not in item  # whole device rows

    status, _, answer = cl.call("POST", "/p2ps", {"group_id": gid, "device_ids": [1, 2, 3, 4, 5, 6]})
    assert (status, answer["reason"], answer["msg"]) == (400, "ErrBadRequest", "不能超过 5 个设备")
    assert members() == (2, sorted([ids[0], ids[1]]))

    # a member whose device is gone is left out of the items but still counted
    cl.ok("DELETE", f"/devices/{ids[1]}")
    assert members() == (2, [ids[0]])

    groups = cl.ok("GET", "/groups?page=1&size=10")
    assert groups["total"] == 1
    assert sorted(n["device_id"] for n in groups["items"][0]["nodes"]) == sorted([ids[0], ids[1]])

    gone = cl.ok("DELETE", f"/groups/{gid}")
    assert (gone["id"], gone["gateway"]) == (gid, "10.9.0.1")
    assert cl.ok("GET", "/groups?page=1&size=10") == {"items": [], "total": 0}
    none = cl.ok("DELETE", "/groups/pgnone0")
    assert none["id"] == "" and none["name"] == "" and none["nodes"] is None

    assert cl.ok("POST", "/p2ps", {"group_id": gid, "device_ids": []}) == {"msg": "ok"}
    assert members() == (0, [])
