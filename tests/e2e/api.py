"""A small client of the JSON API: log in through the real captcha and call /v1 routes.

The captcha's answer is read from the `vcodes` table of the server's database, as only a
person looking at the picture would know it.
"""
import hashlib
import http.client
import json
import sqlite3
import time


def call(inst, method, path, body=None, token=None, headers=None, raw=None):
    """(status, decoded JSON or None, headers) of one request to the web port; a raw
    body goes out with exactly the headers given."""
    h = dict(headers or {})
    data = raw
    if body is not None:
        data = json.dumps(body).encode()
        h.setdefault("Content-Type", "application/json")
    if token:
        h["Authorization"] = "Bearer " + token
    conn = http.client.HTTPConnection("127.0.0.1", inst.web_port, timeout=10)
    try:
        conn.request(method, path, body=data, headers=h)
        r = conn.getresponse()
        text = r.read()
        status, got = r.status, {k.lower(): v for k, v in r.getheaders()}
    finally:
        conn.close()
    try:
        value = json.loads(text) if text else None
    except ValueError:
        value = text
    return status, value, got


def captcha_answer(inst, captcha_id):
    db = sqlite3.connect(inst.configs / "data.db")
    try:
        return db.execute("SELECT answer FROM vcodes WHERE id = ?", (captcha_id,)).fetchone()[0]
    finally:
        db.close()


def password_digest(password):
    return hashlib.sha256(password.encode()).hexdigest()


# The built-in administrator's password once token() has made its first-login reset.
ADMIN_PASSWORD_AFTER_RESET = "admin-password-after-reset"


def current_password(inst, username):
    """The password an account of this install has now: the administrator's changes with
    its first-login reset (made by token())."""
    return getattr(inst, "passwords", {}).get(username, "quxol" if username == "admin" else None)


def login(inst, username="admin", password=None, answer=None):
    """(status, body) of a full login: captcha first, then the login with its answer. The
    password defaults to the account's current one (current_password)."""
    if password is None:
        password = current_password(inst, username)
    status, cap, _ = call(inst, "POST", "/v1/captcha", {"username": username})
    assert status == 200, cap
    body = {"username": username, "password": password_digest(password), "captcha_id": cap["captcha_id"],
            "captcha": answer if answer is not None else captcha_answer(inst, cap["captcha_id"])}
    status, out, _ = call(inst, "POST", "/v1/login", body)
    return status, out


def reset_account(inst, reset_token, uid, username, password):
    """The first-login reset of an account: its new name and password, remembered for
    later logins of this install."""
    status, out, _ = call(inst, "PUT", f"/v1/users/{uid}/reset-account",
                          {"username": username, "password": password_digest(password)}, token=reset_token)
    assert status == 200, out
    if not hasattr(inst, "passwords"):
        inst.passwords = {}
    inst.passwords[username] = password


def token(inst, username="admin", password=None):
    """A login token of the account, retrying while the server is still starting. A
    token that serves only the first-login reset (the built-in administrator's first
    login) is used for that reset, keeping the name, and the account logs in again."""
    deadline = time.time() + 10
    while True:
        status, out = login(inst, username, password)
        if status == 200 and out.get("is_reset_account"):
            reset_account(inst, out["token"], out["user"]["id"], username, ADMIN_PASSWORD_AFTER_RESET)
            password = ADMIN_PASSWORD_AFTER_RESET
            continue
        if status == 200:
            return out["token"]
        if time.time() > deadline:
            raise AssertionError(f"login failed: {status} {out}")
        time.sleep(0.2)


def create_user(inst, admin, username, role_id, password):
    """Creates an enabled account of that level (role_id) with the administrator's token."""
    new = {"name": username, "username": username, "password": password_digest(password), "enabled": True,
           "role_id": role_id, "ips": [], "macs": []}
    status, user, _ = call(inst, "POST", "/v1/users", new, token=admin)
    assert status == 200, user
    return user


class Client:
    """JSON calls to /v1 with a login token."""

    def __init__(self, inst, token):
        self.inst = inst
        self.token = token

    def call(self, method, path, body=None, raw=None, headers=None, auth=True):
        status, value, got = call(self.inst, method, "/v1" + path, body=body, raw=raw, headers=headers,
                                  token=self.token if auth else None)
        return status, got, value

    def ok(self, method, path, body=None, raw=None):
        status, _, answer = self.call(method, path, body, raw)
        assert status == 200, (method, path, answer)
        return answer

    def devices(self, key=""):
        return self.ok("GET", f"/devices?page=1&size=50&key={key}")


def device_row(cl, key):
    rows = [d for d in cl.devices()["items"] if d["vkey"] == key]
    return rows[0] if rows else None
