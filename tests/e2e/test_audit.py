"""The audit log over the real API: state-changing requests and logins land in sys_logs,
GET /v1/audit lists them to levels 1 and 2 with its filters, and no secret of a body is
kept."""
import time

import pytest

from api import Client, call, create_user, device_row, login, password_digest, token
from harness import eventually


@pytest.fixture
def web(install):
    install.write_config()
    install.start()
    install.wait_http("/v1/health")
    yield install
    install.stop()


def audit(cl, query=""):
    return cl.ok("GET", "/audit?" + query)


def rows_where(cl, query, pred):
    """The rows of a listing that match, once there is at least one (the writer is
    asynchronous)."""
    found = []

    def look():
        found[:] = [r for r in audit(cl, query)["items"] if pred(r)]
        return bool(found)

    assert eventually(look, timeout=10), audit(cl, query)
    return found


def test_requests_and_logins_are_recorded_and_listed(web):
    admin = Client(web, token(web))
    status, failed = login(web, "admin", password="not-the-password")
    assert status != 200, failed
    status, got, _ = admin.call("POST", "/devices", {"remark": "audited", "vkey": "audit-key-1"})
    assert status == 200
    trace = got["x-trace-id"]
    assert len(trace) == 32
    dev = device_row(admin, "audit-key-1")
    admin.ok("DELETE", f"/devices/{dev['id']}")

    created = rows_where(admin, "url=/v1/devices", lambda r: r["trace_id"] == trace)[0]
    assert created["method"] == "POST" and created["url"] == "/v1/devices"
    assert created["uid"] == 222 and created["username"] == "admin"
    assert created["status_code"] == 200 and created["ip"] == "127.0.0.1"
    assert created["data"] == {"remark": "audited", "vkey": "***"}
    deleted = rows_where(admin, "url=/v1/devices", lambda r: r["method"] == "DELETE")[0]
    assert deleted["url"] == f"/v1/devices/{dev['id']}" and deleted["remark"] == f"device {dev['id']}"

    logins = rows_where(admin, "url=/v1/login", lambda r: r["status_code"] != 200)
    bad = logins[0]
    assert bad["uid"] == 0 and bad["remark"] == "login admin" and bad["error_msg"]
    assert bad["data"]["username"] == "admin"
    assert {bad["data"][k] for k in ("password", "captcha", "captcha_id")} == {"***"}
    good = rows_where(admin, "url=/v1/login", lambda r: r["status_code"] == 200)
    assert all(r["uid"] == 222 for r in good)

    # filters: account, route prefix, time range, paging
    everything = audit(admin, "size=100")
    assert everything["total"] >= 5 and len(everything["items"]) == everything["total"]
    assert [r["id"] for r in everything["items"]] == sorted((r["id"] for r in everything["items"]), reverse=True)
    assert {r["uid"] for r in audit(admin, "username=admin&size=100")["items"]} == {222}
    assert audit(admin, "username=nobody")["total"] == 0
    assert all(r["url"].startswith("/v1/users") for r in audit(admin, "url=/v1/users&size=100")["items"])
    page = audit(admin, "page=2&size=2")
    assert page["total"] == everything["total"] and [r["id"] for r in page["items"]] == \
        [r["id"] for r in everything["items"][2:4]]
    later = int(time.time()) + 3600
    assert audit(admin, f"from={later}")["total"] == 0
    assert audit(admin, f"to={later}")["total"] == everything["total"]
    status, _, answer = admin.call("GET", "/audit?from=yesterday")
    assert status == 400, answer


def test_accounts_below_level_2_are_refused(web):
    admin = token(web)
    create_user(web, admin, "viewer", 3, "viewer-password-1")
    viewer = Client(web, token(web, "viewer", "viewer-password-1"))
    status, _, answer = viewer.call("GET", "/audit")
    assert status != 200 and answer["msg"] == "权限不足", answer
    # the refusal and the queries are not state changes: the viewer's own rows are its logins
    mine = Client(web, admin).ok("GET", "/audit?username=viewer&size=100")["items"]
    assert mine and all(r["url"] == "/v1/login" for r in mine)
