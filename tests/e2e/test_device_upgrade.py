"""The device upgrade from the console, end to end: tuvaris pushes the daemon it carries
to a connected tuvarid through its own host proxy, the daemon replaces itself and comes
back, and the device's row shows the new version.

The "older" daemon is this build's tuvarid with another version text built in (the same
program, told apart by its version, as test_device_web.py makes a newer one); the carried
daemon is the server's linux-amd64 build (tuvarid_static), which reports this build's
version."""
import http.client

import pytest

import api
from api import device_row
from harness import DAEMON_BIN, eventually, free_port
from test_device_web import daemons_running, reaper  # noqa: F401  (reaper is a fixture)

OLD_KEY = "upgkey0000000001"
IDLE_KEY = "upgkey0000000002"
OPS_KEY = "upgkey0000000003"
STRANGER_KEY = "upgkey0000000004"
VERSION = b"v3.0.3"  # src/base/version.hpp
OLDER = b"v3.0.1"


def carried_daemon(gw):
    """The linux-amd64 daemon the server carries, or a skip when this build has none."""
    conn = http.client.HTTPConnection("127.0.0.1", gw.web_port, timeout=30)
    try:
        conn.request("GET", "/v1/client?system=linux&arch=amd64")
        r = conn.getresponse()
        status, body = r.status, r.read()
    finally:
        conn.close()
    if status != 200 and b"not part of this build" in body:
        pytest.skip("the server carries no linux-amd64 daemon (a sanitizer build)")
    assert status == 200, body
    return body


def older_build():
    data = open(DAEMON_BIN, "rb").read()
    assert data.count(VERSION + b"\0") >= 1
    return data.replace(VERSION + b"\0", OLDER + b"\0")


def start_daemon(gw, key, device_id, exe=None):
    d = gw.device(key)
    if exe is not None:
        d.exe.write_bytes(exe)
    lines = [f"ID = {device_id}", f'ServerAddr = "127.0.0.1:{gw.bridge_port}"', f'Vkey = "{key}"',
             'ConnType = "tcp"', "[Web]", 'Username = "tuvarid"', 'Password = "page-pass"', f"Port = {free_port()}"]
    (d.root / "configs" / "tvd.toml").write_text("\n".join(lines) + "\n")
    d.start()
    return d


def upgrade(cl, device_id):
    status, _, answer = cl.call("POST", f"/devices/{device_id}/upgrade")
    return status, answer


def refusal(answer):
    return answer["reason"], answer["details"]


def untraced(answer):
    """The answer without its request's own trace id."""
    status, body = answer
    return status, {k: v for k, v in body.items() if k != "trace_id"}


@pytest.fixture
def server(gateway):
    gateway.write_config()
    gateway.start()
    gateway.wait_http("/v1/health")
    admin = api.token(gateway)
    gateway.admin = api.Client(gateway, admin)
    api.create_user(gateway, admin, "operator", 3, "ops password")
    gateway.ops = api.Client(gateway, api.token(gateway, "operator", "ops password"))
    gateway.carried = carried_daemon(gateway)
    return gateway


def add_device(cl, key, remark):
    assert cl.ok("POST", "/devices", {"remark": remark, "vkey": key}) == {}
    return device_row(cl, key)["id"]


@pytest.mark.timeout(240)
def test_an_older_daemon_is_upgraded_to_the_carried_one_and_comes_back(server, reaper):  # noqa: F811
    cl = server.admin
    dev_id = add_device(cl, OLD_KEY, "old box")
    dev = start_daemon(server, OLD_KEY, dev_id, exe=older_build())
    reaper(dev.exe)
    eventually(lambda: (r := device_row(cl, OLD_KEY)) and r["is_connect"] and r["version"] == OLDER.decode(),
               timeout=30)
    pid = dev.proc.pid

    status, answer = upgrade(cl, dev_id)
    assert (status, answer) == (200, "更新成功")
    # the same process runs the carried build, is back online, and its row says so
    row = eventually(lambda: (r := device_row(cl, OLD_KEY)) and r["is_connect"] and
                     r["version"] == VERSION.decode() and r, timeout=90)
    assert dev.exe.read_bytes() == server.carried
    assert dev.proc.poll() is None and daemons_running(dev.exe) == [pid]
    eventually(lambda: not (dev.root / "tuvarid.upgrade").exists(), timeout=60)  # the daemon accepted it

    # now current: nothing more to do
    status, answer = upgrade(cl, dev_id)
    assert (status, refusal(answer)) == (400, ("ErrBadRequest", ["已是最新版，无需更新"])), answer


def test_refusals_offline_missing_and_another_accounts_device(server):
    cl = server.admin
    idle = add_device(cl, IDLE_KEY, "never started")
    status, answer = upgrade(cl, idle)
    assert (status, refusal(answer)) == (400, ("ErrBadRequest", ["设备不在线"])), answer

    # a device of the administrators' is missing for a level-3 account, whose own is not
    missing = untraced(upgrade(server.ops, 999))
    assert missing == (400, {"reason": "ErrStore", "msg": "数据发生错误", "details": ["record not found"]}), missing
    assert untraced(upgrade(server.ops, idle)) == missing
    own = add_device(server.ops, OPS_KEY, "ops box")
    status, answer = upgrade(server.ops, own)
    assert (status, refusal(answer)) == (400, ("ErrBadRequest", ["设备不在线"])), answer
    # without a login nothing is looked at
    status, _, _ = cl.call("POST", f"/devices/{idle}/upgrade", auth=False)
    assert status == 401


@pytest.mark.timeout(120)
def test_a_daemon_that_refuses_at_once_is_answered_with_its_status_line(server):
    """A daemon configured with another device's id takes no token of this one: it refuses
    the upload as soon as its head is in and stops reading, as a daemon that cannot
    upgrade itself (Windows) does. The answer comes at once, with the refusal's status."""
    cl = server.admin
    dev_id = add_device(cl, STRANGER_KEY, "stranger")
    dev = start_daemon(server, STRANGER_KEY, dev_id + 100, exe=older_build())
    eventually(lambda: (r := device_row(cl, STRANGER_KEY)) and r["is_connect"] and r["version"] == OLDER.decode(),
               timeout=30)
    before = dev.exe.read_bytes()
    status, answer = upgrade(cl, dev_id)
    assert (status, refusal(answer)) == (400, ("ErrBadRequest", ["401 Unauthorized"])), answer
    assert dev.exe.read_bytes() == before and dev.proc.poll() is None
