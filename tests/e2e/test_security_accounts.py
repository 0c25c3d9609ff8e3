"""The login page and tokens against abuse: single-use captchas, per-address limits, who may
change whose password and apps, and tokens that stop working on logout, disabling and
deletion."""
import sqlite3
import time
from types import SimpleNamespace

import pytest

from api import call, captcha_answer, create_user, login, password_digest, token

# High enough that the tests below that log in often are not throttled.
GENEROUS = {"CaptchaPerMinute": 1000, "LoginPerMinute": 1000}


def serve(install, settings=None):
    install.write_config(settings=settings)
    install.start()
    install.wait_http("/v1/health")
    return install


@pytest.fixture
def web(install):
    yield serve(install, GENEROUS)
    install.stop()


@pytest.fixture
def web_defaults(install):
    yield serve(install)
    install.stop()


def db_value(inst, sql, *args):
    db = sqlite3.connect(inst.configs / "data.db")
    try:
        return db.execute(sql, args).fetchone()
    finally:
        db.close()


def new_captcha(inst, username="admin"):
    status, cap, _ = call(inst, "POST", "/v1/captcha", {"username": username})
    assert status == 200, cap
    return cap["captcha_id"], captcha_answer(inst, cap["captcha_id"])


def login_with(inst, captcha_id, answer, username="admin", password="quxol"):
    body = {"username": username, "password": password_digest(password), "captcha_id": captcha_id,
            "captcha": answer}
    status, out, _ = call(inst, "POST", "/v1/login", body)
    return status, out


def test_a_wrong_answer_spends_the_captcha(web):
    captcha_id, answer = new_captcha(web)
    x, y = (int(v) for v in answer.split(","))
    status, err = login_with(web, captcha_id, f"{x + 40},{y}")
    assert (status, err["reason"]) == (400, "ErrCaptchaWrong")
    # the right answer afterwards does not pass: the captcha is gone
    status, err = login_with(web, captcha_id, answer)
    assert (status, err["reason"]) == (400, "ErrCaptchaWrong")
    assert db_value(web, "SELECT count(*) FROM vcodes WHERE id = ?", captcha_id)[0] == 0


def test_a_right_answer_with_a_wrong_password_spends_the_captcha_too(web):
    captcha_id, answer = new_captcha(web)
    status, err = login_with(web, captcha_id, answer, password="not the password")
    assert (status, err["reason"]) == (400, "ErrNameOrPasswd")
    status, err = login_with(web, captcha_id, answer)
    assert (status, err["reason"]) == (400, "ErrCaptchaWrong")


def test_a_used_captcha_leaves_no_row_behind(web):
    captcha_id, answer = new_captcha(web)
    assert login_with(web, captcha_id, answer)[0] == 200
    assert db_value(web, "SELECT count(*) FROM vcodes")[0] == 0


def test_captchas_are_limited_per_address(web_defaults):
    web = web_defaults
    start = time.monotonic()
    answers = [call(web, "POST", "/v1/captcha", {"username": "admin"}) for _ in range(100)]
    elapsed = time.monotonic() - start
    issued = [a for a in answers if a[0] == 200]
    refused = [a for a in answers if a[0] != 200]
    # the default share of a minute, plus one more every two seconds the loop took
    assert 30 <= len(issued) <= 30 + int(elapsed / 2) + 1
    assert answers[:30] == issued[:30]
    for status, err, headers in refused:
        assert status == 429
        assert (err["reason"], err["msg"]) == ("ErrRateLimit", "请求过于频繁，请稍后再试")
        assert int(headers["retry-after"]) >= 1
    # the table holds what was issued and nothing of what was refused
    assert db_value(web, "SELECT count(*) FROM vcodes")[0] == len(issued)


def test_logins_are_limited_per_address(web_defaults):
    web = web_defaults
    body = {"username": "admin", "password": password_digest("wrong"), "captcha_id": 0, "captcha": ""}
    start = time.monotonic()
    statuses = [call(web, "POST", "/v1/login", body)[0] for _ in range(15)]
    elapsed = time.monotonic() - start
    assert statuses[:10] == [400] * 10  # ten a minute, then one every six seconds
    assert set(statuses) == {400, 429} and statuses.count(400) <= 10 + int(elapsed / 6) + 1
    # none of them reached an account
    assert db_value(web, "SELECT password_attempts FROM users WHERE id = 222")[0] == 0


def test_the_limits_are_settings(install):
    web = serve(install, {"CaptchaPerMinute": 2, "LoginPerMinute": 0})
    try:
        statuses = [call(web, "POST", "/v1/captcha", {"username": "admin"})[0] for _ in range(3)]
        assert statuses == [200, 200, 429]
        body = {"username": "admin", "password": "x", "captcha_id": 0, "captcha": ""}
        assert {call(web, "POST", "/v1/login", body)[0] for _ in range(30)} == {400}  # 0: no limit
    finally:
        install.stop()


def test_the_captcha_table_stays_small(web):
    for _ in range(5):
        new_captcha(web)
    db = sqlite3.connect(web.configs / "data.db")
    try:
        # rows an older server left behind: expired ones and used ones
        db.executemany("INSERT INTO vcodes (answer, created_at, expires_at, used_at) VALUES (?, ?, ?, ?)",
                       [("1,1", "2020-01-01 00:00:00.000000+00:00", "2020-01-01 00:03:00.000000+00:00", None)] * 50 +
                       [("1,1", "2099-01-01 00:00:00.000000+00:00", "2099-01-01 00:03:00.000000+00:00",
                         "2099-01-01 00:01:00.000000+00:00")] * 50)
        db.commit()
    finally:
        db.close()
    new_captcha(web)
    assert db_value(web, "SELECT count(*) FROM vcodes")[0] == 6


@pytest.fixture(params=[3, 0], ids=["level3", "nolevel"])
def weak(web, request):
    """A weak account ("weakling", role request.param) beside a peer of level three
    ("someone"): w.admin, w.weak and w.other are their tokens."""
    admin = token(web)
    create_user(web, admin, "weakling", request.param, "weak password")
    create_user(web, admin, "someone", 3, "some password")
    return SimpleNamespace(web=web, admin=admin, weak=token(web, "weakling", "weak password"),
                           other=token(web, "someone", "some password"))


def test_a_weak_user_cannot_change_the_administrators_or_a_peers_password(weak):
    web = weak.web
    # wrong old passwords against the administrator are refused before they are counted
    for _ in range(5):
        status, err, _ = call(web, "PUT", "/v1/users/admin/reset-password",
                              {"password": "guess-guess", "new_password": "taken-over-now"}, token=weak.weak)
        assert (status, err["reason"]) == (400, "ErrPermissionDenied")
    assert db_value(web, "SELECT password_attempts FROM users WHERE id = 222")[0] == 0
    token(web)  # the administrator is not locked out
    # the same for a peer
    status, err, _ = call(web, "PUT", "/v1/users/someone/reset-password",
                          {"password": "some password", "new_password": "taken-over-now"}, token=weak.weak)
    assert (status, err["reason"]) == (400, "ErrPermissionDenied")
    assert token(web, "someone", "some password")


def test_a_weak_user_cannot_touch_the_apps_of_others(weak):
    web = weak.web
    status, out, _ = call(web, "POST", "/v1/users/apps", {"app_id": "someones_app", "ips": ["127.0.0.1"]},
                          token=weak.other)
    assert status == 200, out
    status, page, _ = call(web, "GET", "/v1/users/apps?page=1&size=50", token=weak.admin)
    apps = {a["app_id"]: a for a in page["items"]}
    others_app = apps["someones_app"]["id"]
    dev_before = db_value(web, "SELECT password, limiter FROM users WHERE id = 223")

    for app in (223, others_app):
        status, err, _ = call(web, "PUT", f"/v1/users/apps/{app}/reset", token=weak.weak)
        assert (status, err["reason"]) == (400, "ErrPermissionDenied"), app
        status, err, _ = call(web, "PUT", f"/v1/users/apps/{app}", {"ips": ["10.6.6.6"]}, token=weak.weak)
        assert (status, err["reason"]) == (400, "ErrPermissionDenied"), app
        status, err, _ = call(web, "DELETE", f"/v1/users/apps/{app}", token=weak.weak)
        assert (status, err["reason"]) == (400, "ErrPermissionDenied"), app
    assert db_value(web, "SELECT password, limiter FROM users WHERE id = 223") == dev_before
    status, page, _ = call(web, "GET", "/v1/users/apps?page=1&size=50", token=weak.weak)
    assert (status, page["items"], page["total"]) == (200, [], 0)


def test_a_weak_user_manages_its_own_app_and_the_owner_of_another_keeps_it(weak):
    web = weak.web
    status, out, _ = call(web, "POST", "/v1/users/apps", {"app_id": "someones_app", "ips": ["127.0.0.1"]},
                          token=weak.other)
    assert status == 200, out
    status, out, _ = call(web, "POST", "/v1/users/apps", {"app_id": "weak_app", "ips": []}, token=weak.weak)
    assert status == 200
    status, page, _ = call(web, "GET", "/v1/users/apps?page=1&size=50", token=weak.weak)
    assert [a["app_id"] for a in page["items"]] == ["weak_app"]
    mine = page["items"][0]["id"]
    assert call(web, "PUT", f"/v1/users/apps/{mine}/reset", token=weak.weak)[0] == 200
    assert call(web, "DELETE", f"/v1/users/apps/{mine}", token=weak.weak)[0] == 200
    status, page, _ = call(web, "GET", "/v1/users/apps?page=1&size=50", token=weak.other)
    assert [a["app_id"] for a in page["items"]] == ["someones_app"]


def alive(inst, tok):
    return call(inst, "GET", "/v1/users", token=tok)[0] == 200


def refresh(inst, tok):
    return call(inst, "POST", "/v1/refresh-token", token=tok)


@pytest.fixture
def member(web):
    """An account "member1" of level three made by the administrator (web.admin)."""
    web.admin = token(web)
    create_user(web, web.admin, "member1", 3, "member password")
    return web


def test_a_logout_ends_the_token_and_its_refresh_at_once(member):
    web = member
    first = token(web, "member1", "member password")
    status, ref, _ = refresh(web, first)
    assert status == 200
    refreshed = ref["token"]
    assert alive(web, first) and alive(web, refreshed)
    assert call(web, "POST", "/v1/logout", token=first)[:2] == (200, {"url": "/cloud"})
    for tok in (first, refreshed):
        status, err, _ = call(web, "GET", "/v1/users", token=tok)
        assert (status, err["reason"]) == (401, "ErrUnauthorizedToken")
        assert refresh(web, tok)[0] == 401
    # a logout without a token, or with a dead one, ends nothing else
    second = token(web, "member1", "member password")  # at once, in the same second
    assert alive(web, second)
    assert call(web, "POST", "/v1/logout")[:2] == (200, {"url": "/cloud"})
    assert call(web, "POST", "/v1/logout", token=first)[:2] == (200, {"url": "/cloud"})
    assert alive(web, second) and alive(web, web.admin)


def test_disabling_ends_a_token_and_enabling_again_does_not_bring_it_back(member):
    web = member
    tok = token(web, "member1", "member password")
    assert alive(web, tok)
    change = {"name": "member1", "phone": "", "password": "", "enabled": False, "email": "", "remark": "",
              "role_id": 3}
    assert call(web, "PUT", "/v1/users/member1", change, token=web.admin)[0] == 200
    assert not alive(web, tok)
    assert refresh(web, tok)[0] == 401
    assert call(web, "PUT", "/v1/users/member1", dict(change, enabled=True), token=web.admin)[0] == 200
    assert not alive(web, tok)


def test_a_password_change_ends_a_token(member):
    web = member
    tok = token(web, "member1", "member password")
    status, out, _ = call(web, "PUT", "/v1/users/member1/reset-password",
                          {"password": password_digest("member password"),
                           "new_password": password_digest("member password 2")}, token=tok)
    assert status == 200, out
    assert not alive(web, tok)


def test_deletion_ends_a_token_and_refresh_hands_the_deleted_account_none(member):
    web = member
    tok = token(web, "member1", "member password")
    assert alive(web, tok)
    assert call(web, "DELETE", "/v1/users/member1", token=web.admin)[:2] == (200, "member1")
    status, err, _ = call(web, "GET", "/v1/users", token=tok)
    assert (status, err["reason"]) == (401, "ErrUnauthorizedToken")
    status, err, _ = refresh(web, tok)
    assert (status, err["reason"]) == (401, "ErrUnauthorizedToken")
    assert alive(web, web.admin)
