"""Accounts over the real API: captcha and login, token refresh, users and API apps."""
import base64
import json
import subprocess
import time

import pytest

from api import call, captcha_answer, login, password_digest, token
from harness import eventually


@pytest.fixture
def web(install):
    install.write_config()
    install.start()
    install.wait_http("/v1/health")
    yield install
    install.stop()


def claims(tok):
    payload = tok.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def refreshed(web, tok):
    """The answer of a refresh of tok once the clock has passed its issue second (a refresh
    within the same second would carry the same iat and exp)."""
    issued = claims(tok)["iat"]
    assert eventually(lambda: int(time.time()) > issued, timeout=5, interval=0.05)
    status, ref, _ = call(web, "POST", "/v1/refresh-token", token=tok)
    assert status == 200, ref
    return ref


def test_the_captcha_and_the_first_login(web):
    status, cap, _ = call(web, "POST", "/v1/captcha", {"username": "admin"})
    assert status == 200
    assert list(cap) == ["captcha_id", "master", "tile", "w", "h", "x", "y", "expired"]
    assert cap["x"] == 0 and cap["expired"] == 180
    assert cap["master"].startswith("data:image/jpeg;base64,") and cap["tile"].startswith("data:image/png;base64,")

    status, out = login(web)
    assert status == 200, out
    assert list(out) == ["token", "expired_at", "timeout_s", "user", "is_reset_account"]
    assert out["timeout_s"] == 21600 and abs(out["expired_at"] - (time.time() + 21600)) < 5
    assert out["user"] == {"id": 222, "username": "admin", "rgroup_id": 0, "name": "Manager", "role": "admin",
                           "level": 1}
    assert out["is_reset_account"] is True
    data = claims(out["token"])["Data"]
    assert data == {"username": "admin", "uid": 222, "level": 1, "role_id": 1, "role": "admin", "groupID": 111}


def test_a_captcha_logs_in_once_then_never_again(web):
    status, cap, _ = call(web, "POST", "/v1/captcha", {"username": "admin"})
    assert status == 200
    assert login(web)[0] == 200  # with a captcha of its own: the first one is still unused
    body = {"username": "admin", "password": password_digest("quxol"), "captcha_id": cap["captcha_id"],
            "captcha": captcha_answer(web, cap["captcha_id"])}
    assert call(web, "POST", "/v1/login", body)[0] == 200
    status, err, _ = call(web, "POST", "/v1/login", body)
    assert status == 400 and err["reason"] == "ErrCaptchaWrong"


def test_the_administrators_first_login_serves_its_reset_only(web):
    status, out = login(web)
    assert status == 200 and out["is_reset_account"] is True
    # even a refresh is refused
    status, err, _ = call(web, "POST", "/v1/refresh-token", token=out["token"])
    assert (status, err["reason"]) == (403, "ErrPermissionDenied")


def test_a_refresh_carries_the_same_data_and_a_later_expiry(web):
    tok = token(web)  # after the reset (same name, a new password)
    data = claims(tok)["Data"]
    ref = refreshed(web, tok)
    assert list(ref) == ["token", "expired_at", "timeout_s"]
    assert claims(ref["token"])["Data"] == data
    assert claims(ref["token"])["exp"] > claims(tok)["exp"]
    assert call(web, "POST", "/v1/refresh-token")[0] == 401


def test_a_logout_ends_every_login_of_that_account(web):
    tok = token(web)
    ref = refreshed(web, tok)
    assert call(web, "POST", "/v1/logout")[:2] == (200, {"url": "/cloud"})
    # a logout without a token ends nothing
    assert call(web, "GET", "/v1/users", token=tok)[0] == 200
    # with one it ends every login of that account
    assert call(web, "POST", "/v1/logout", token=ref["token"])[:2] == (200, {"url": "/cloud"})
    assert call(web, "GET", "/v1/users", token=tok)[0] == 401
    assert call(web, "POST", "/v1/refresh-token", token=ref["token"])[0] == 401


def test_binding_failures(web):
    # a body without a Content-Type
    status, err, _ = call(web, "POST", "/v1/login", raw=b'{"username":"admin"}')
    assert status == 400 and err["reason"] == "ErrBadRequest" and err["details"] == ["Content-Type 不能为空"]
    # a captcha request that is not JSON
    status, err, _ = call(web, "POST", "/v1/captcha", raw=b"{bad", headers={"Content-Type": "application/json"})
    assert status == 400 and err["reason"] == "ErrBadRequest" and err["details"][0].startswith("格式错误")


def test_resets_refuse_bad_ids_others_accounts_and_short_passwords(web):
    tok = token(web)
    uid = claims(tok)["Data"]["uid"]
    cases = [
        ("PUT", "/v1/users/abc/reset-account", {"username": "x", "password": "y"}, "请输入正确的用户ID"),
        ("PUT", f"/v1/users/{uid + 1}/reset-account", {"username": "x", "password": "y"}, "没有操作资源的权限"),
    ]
    for method, path, body, msg in cases:
        status, err, _ = call(web, method, path, body, token=tok)
        assert (status, err["reason"], err["msg"]) == (400, "ErrBadRequest", msg), path

    status, err, _ = call(web, "PUT", "/v1/users/admin/reset-password",
                          {"password": "12345678", "new_password": "1234567"}, token=tok)
    assert status == 400 and err["details"] == ["new_password 长度不能小于12"]
    status, err, _ = call(web, "PUT", "/v1/users/admin/reset-password", raw=b"[1",
                          headers={"Content-Type": "text/plain"}, token=tok)
    assert status == 400 and err["details"][1] == "请检查请求类型 text/plain"


def test_an_account_is_created_listed_changed_and_deleted(web):
    tok = token(web)
    new = {"name": "Op", "username": "operator1", "password": password_digest("op-secret-1"), "Email": "op@x.io",
           "enabled": True, "role_id": 2, "ips": [], "macs": []}
    status, user, _ = call(web, "POST", "/v1/users", new, token=tok)
    assert status == 200, user
    assert user["username"] == "operator1" and user["email"] == "op@x.io" and "password" not in user
    status, page, _ = call(web, "GET", "/v1/users?username=operator1&page=1&size=10", token=tok)
    assert status == 200 and list(page) == ["total", "items"]
    assert [u["username"] for u in page["items"]] == ["operator1"]
    change = {"name": "Operator", "phone": "123", "password": "", "enabled": True, "email": "o@x.io",
              "remark": "r", "role_id": 2}
    status, out, _ = call(web, "PUT", "/v1/users/operator1", dict(change, password=password_digest("z")), token=tok)
    assert (status, out) == (200, change)
    status, out, _ = call(web, "DELETE", "/v1/users/operator1", token=tok)
    assert (status, out) == (200, "operator1")
    status, page, _ = call(web, "GET", "/v1/users?username=operator1", token=tok)
    assert page["items"] == []


def test_apps(web):
    tok = token(web)
    status, err, _ = call(web, "POST", "/v1/users/apps", {"app_id": "abcd", "ips": []}, token=tok)
    assert (status, err["msg"]) == (400, "AppID 长度不能小于 5 ")
    status, out, _ = call(web, "POST", "/v1/users/apps", {"app_id": "appone", "ips": ["127.0.0.1"]}, token=tok)
    assert status == 200 and len(out["secret"]) > 0
    secret = out["secret"]
    for tries in range(2):
        status, page, _ = call(web, "POST", "/v1/users/apps", {"app_id": f"apptwo{tries}", "ips": []}, token=tok)
        assert status == 200
    # without page and size a page holds one item
    status, page, _ = call(web, "GET", "/v1/users/apps", token=tok)
    assert status == 200 and list(page) == ["items", "total"] and len(page["items"]) == 1
    status, page, _ = call(web, "GET", "/v1/users/apps?page=1&size=50", token=tok)
    apps = {a["app_id"]: a for a in page["items"]}
    assert apps["appone"]["ips"] == ["127.0.0.1"] and list(apps["appone"]) == ["id", "app_id", "ips", "created_at"]
    app_id = apps["appone"]["id"]
    status, out, _ = call(web, "PUT", f"/v1/users/apps/{app_id}/reset", token=tok)
    assert status == 200 and out["secret"] != secret
    status, out, _ = call(web, "PUT", f"/v1/users/apps/{app_id}", {"ips": ["10.0.0.1"]}, token=tok)
    assert (status, out) == (200, {"id": app_id})
    status, err, _ = call(web, "DELETE", "/v1/users/apps/223", token=tok)
    assert (status, err["reason"], err["msg"]) == (400, "ErrPermissionDenied", "此账号不允许操作")
    status, out, _ = call(web, "DELETE", f"/v1/users/apps/{app_id}", token=tok)
    assert (status, out) == (200, {"id": app_id})
    # no secret reached the log
    text = ""
    for f in (web.configs / "logs").glob("*"):
        text += f.read_text(errors="replace")
    for sensitive in (secret, tok, password_digest("quxol")):
        assert sensitive not in text
