"""What an account's logins hold open ends with them, and the event stream cannot crowd
out the server; the first-login reset token, the user list of an account without a level
and failed logins that tell nothing.

Terminals run against real tuvaris and tuvarid with the private OpenSSH server and the
scripted telnet server of test_terminal."""
import base64
import socket
import subprocess
import uuid

import pytest

import api
from api import call, create_user, password_digest
from harness import eventually, free_port
from test_terminal import (DEVICE_ID, PASSWORD, USER, Sshd, TelnetScript, Term, account, gw,  # noqa: F401
                           need_root, terminals_ended, tunnel_remarks)
from ws_client import WebSocket

RED = "\33[0;0;31m{}\33[0m \n"
EXPIRED = RED.format("身份已过期，请重新进入")
AUTH_FAILED = RED.format("身份验证失败，请重新进入")
GENEROUS = {"CaptchaPerMinute": 1000, "LoginPerMinute": 1000}
OPERATOR = "operator1"
OPERATOR_PASSWORD = "operator password"


def set_enabled(inst, admin, username, role_id, enabled):
    change = {"name": username, "phone": "", "password": "", "enabled": enabled, "email": "", "remark": "",
              "role_id": role_id}
    status, out, _ = call(inst, "PUT", f"/v1/users/{username}", change, token=admin)
    assert status == 200, out


def end_logins(inst, how, admin, tok):
    if how == "logout":
        assert call(inst, "POST", "/v1/logout", token=tok)[0] == 200
    else:
        set_enabled(inst, admin, OPERATOR, 2, False)


def until_closed(ws):
    """The text the server sends until it closes the websocket."""
    seen = ""
    while True:
        op, data = ws.recv()
        if op == 8:
            return seen
        seen += data.decode()


# ---- terminals ----

def open_command(gw, tok, _tmp_path=None):
    ws = WebSocket(gw.web_port, f"/v1/ws/tvd/{DEVICE_ID}/command", timeout=30)
    ws.send(base64.b64encode(f"tuvaristoken {tok}".encode()).decode())
    seen = ""
    while "~$ " not in seen:
        seen += ws.recv_text()
    return ws


def open_telnet(gw, tok, _tmp_path):
    server = TelnetScript()
    gw.cleanup.append(server.close)
    t = Term(gw, "telnet")
    t.token(tok)
    t.until("got:Tk7wq2Vx9\n")  # logged in automatically
    return t.ws


def open_ssh(gw, tok, tmp_path):
    port = free_port()
    sshd = Sshd(tmp_path / "sshd", port)
    sshd.start()
    gw.cleanup.append(sshd.stop)
    gw.sshd_config.write_text(f"Port {port}\n")  # the port is known: no port prompt
    t = Term(gw, "ssh")
    t.token(tok)
    t.until("login: ")
    t.type(USER)
    t.send("\r")
    t.until("password: ")
    t.type(PASSWORD)
    t.send("\r")
    t.until("$ ")
    assert user_processes() > 0
    return t.ws


def user_processes():
    """Processes of the SSH account: its login session on the private sshd."""
    r = subprocess.run(["pgrep", "-c", "-u", USER], capture_output=True, text=True)
    return int(r.stdout.strip() or 0)


@pytest.mark.parametrize("kind,how", [("command", "logout"), ("command", "disable"), ("telnet", "logout"),
                                      ("ssh", "disable"), ("ssh", "logout")])
def test_terminals_end_with_the_accounts_logins(gw, request, tmp_path, kind, how):
    need_root()
    gw.cleanup = []
    try:
        if kind == "ssh":
            request.getfixturevalue("account")
        create_user(gw, gw.token, OPERATOR, 2, OPERATOR_PASSWORD)
        tok = api.token(gw, OPERATOR, OPERATOR_PASSWORD)
        ended_before = terminals_ended(gw)
        ws = {"command": open_command, "telnet": open_telnet, "ssh": open_ssh}[kind](gw, tok, tmp_path)
        bystander = open_command(gw, gw.token)  # the administrator's, open meanwhile

        end_logins(gw, how, gw.token, tok)
        # the browser is told, then the websocket closes; the session behind it ends
        assert EXPIRED in until_closed(ws)
        if kind != "command":
            assert eventually(lambda: terminals_ended(gw) > ended_before, timeout=15)
            assert eventually(lambda: tunnel_remarks(gw) == [], timeout=15)
        if kind == "ssh":
            assert eventually(lambda: user_processes() == 0, timeout=15)

        # the ended login opens nothing new
        again = WebSocket(gw.web_port, f"/v1/ws/tvd/{DEVICE_ID}/command")
        again.send(base64.b64encode(f"tuvaristoken {tok}".encode()).decode())
        assert again.recv_text() == AUTH_FAILED
        again.close()
        # another account's open channel is untouched: it still runs commands
        bystander.send("\r")
        assert bystander.recv_text() == "\n"
        bystander.close()
    finally:
        for stop in reversed(gw.cleanup):
            stop()


# ---- the event stream ----

@pytest.fixture
def web(install):
    install.write_config(settings=dict(GENEROUS, EventStreamsTotal=10))
    install.start()
    install.wait_http("/v1/health")
    yield install
    install.stop()


def sse(inst, address, stream, tok=None):
    """(status, socket) of GET /v1/sse from a loopback address of the test's choosing."""
    s = socket.socket()
    s.settimeout(10)
    s.bind((address, 0))
    s.connect(("127.0.0.1", inst.web_port))
    query = f"stream={stream}" + (f"&token=Bearer%20{tok}" if tok else "")
    s.sendall(f"GET /v1/sse?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        d = s.recv(4096)
        if not d:
            raise ConnectionError(f"closed: {head!r}")
        head += d
    return int(head.split(b" ")[1]), s


def health(inst):
    return call(inst, "GET", "/v1/health")[0]


def closed_by_server(s):
    while True:
        try:
            d = s.recv(4096)
        except socket.timeout:
            return False
        if not d:
            return True


ADDRESSES = [f"127.0.0.{n}" for n in (11, 12, 13, 14)]


def test_anonymous_event_streams_to_names_the_server_never_made_are_refused_at_once(web):
    # 1,000 of them, and the server answers on
    for i in range(1000):
        status, s = sse(web, ADDRESSES[i % 4], uuid.uuid4().hex)
        s.close()
        assert status == 404, i
        if i % 100 == 0:
            assert health(web) == 200
    assert health(web) == 200


def hold_streams(web, admin):
    """1,000 event streams with a login, spread over four addresses: (the held ones per
    address, the number refused)."""
    held, refused = {a: [] for a in ADDRESSES}, 0
    for i in range(1000):
        address = ADDRESSES[i % 4]
        status, s = sse(web, address, f"watch-{i}", admin)
        if status == 200:
            held[address].append(s)
        else:
            assert status == 429, (i, status)
            refused += 1
            s.close()
    return held, refused


def test_event_streams_with_a_login_are_capped_per_address_and_in_all(web):
    # a few per address, a few in all (10 here), the rest refused at once
    held, refused = hold_streams(web, api.token(web))
    counts = sorted(len(v) for v in held.values())
    assert sum(counts) == 10 and counts[-1] <= 4, counts
    assert refused == 990
    # the server goes on answering everything else, the login included
    assert health(web) == 200
    assert api.token(web)
    for s in (s for v in held.values() for s in v):
        s.close()


def test_event_streams_end_with_the_logins_of_their_account(web):
    admin = api.token(web)
    held, _ = hold_streams(web, admin)
    assert call(web, "POST", "/v1/logout", token=admin)[0] == 200
    for s in (s for v in held.values() for s in v):
        assert closed_by_server(s)
        s.close()
    assert health(web) == 200


# ---- accounts ----

def test_the_first_login_token_serves_the_reset_only(web):
    status, out = api.login(web)
    assert status == 200 and out["is_reset_account"] is True
    pending = out["token"]
    new = {"name": "x", "username": "creature", "password": password_digest("some password"), "enabled": True,
           "role_id": 1, "ips": [], "macs": []}
    refused = [("GET", "/v1/users", None), ("POST", "/v1/users", new), ("GET", "/v1/devices", None),
               ("POST", "/v1/refresh-token", None), ("GET", "/v1/home", None), ("GET", "/v1/users/apps", None),
               ("PUT", "/v1/users/admin/reset-password",
                {"password": password_digest("quxol"), "new_password": password_digest("another one")})]
    for method, path, body in refused:
        status, err, _ = call(web, method, path, body, token=pending)
        assert (status, err["reason"], err["msg"]) == (403, "ErrPermissionDenied", "请先修改初始账号和密码"), path
    # ... and it opens no event stream (terminals check it the same way)
    status, s = sse(web, "127.0.0.21", "any-name", pending)
    s.close()
    assert status == 403
    # nothing it asked for was done
    status, out = api.login(web)
    api.reset_account(web, out["token"], out["user"]["id"], "admin", "a long new password")
    status, page, _ = call(web, "GET", "/v1/users", token=api.token(web))
    assert status == 200 and "creature" not in [u["username"] for u in page["items"]]


def test_a_first_login_token_logs_out_and_after_the_reset_logins_are_whole(web):
    # logout works with it; the reset works with a fresh one
    status, out = api.login(web)
    assert status == 200 and out["is_reset_account"] is True
    assert call(web, "POST", "/v1/logout", token=out["token"])[0] == 200
    status, out = api.login(web)
    api.reset_account(web, out["token"], out["user"]["id"], "admin2", "a long new password")
    status, out = api.login(web, "admin2", "a long new password")
    assert status == 200 and out["is_reset_account"] is False
    status, page, _ = call(web, "GET", "/v1/users", token=out["token"])
    assert status == 200, page


def test_an_account_without_a_level_lists_itself_only(web):
    admin = api.token(web)
    create_user(web, admin, "nolevel1", 0, "nolevel password")
    create_user(web, admin, "member1", 3, "member password")
    tok = api.token(web, "nolevel1", "nolevel password")
    for query in ("", "?username=admin", "?level=3", "?page=1&size=50"):
        status, page, _ = call(web, "GET", "/v1/users" + query, token=tok)
        assert status == 200, page
        want = ["nolevel1"] if query in ("", "?page=1&size=50") else []
        assert [u["username"] for u in page["items"]] == want, query
        assert page["total"] == len(want)
    # the administrator still sees the accounts with levels below its own
    names = {u["username"] for u in call(web, "GET", "/v1/users?page=1&size=50", token=admin)[1]["items"]}
    assert "member1" in names


def failed_login(inst, username, password):
    status, out = api.login(inst, username, password)
    return status, out.get("reason"), out.get("msg"), out.get("details")


def test_failed_logins_answer_alike(web):
    admin = api.token(web)
    create_user(web, admin, "member1", 3, "member password")
    create_user(web, admin, "stopped1", 3, "stopped password")
    set_enabled(web, admin, "stopped1", 3, False)
    alike = (400, "ErrNameOrPasswd", "用户名或密码错误", None)
    cases = [("nobody1", "any password"), ("member1", "wrong password"), ("stopped1", "stopped password"),
             ("stopped1", "wrong password")]
    # three rounds: counting wrong passwords (and the lock that follows) shows nothing either
    for _ in range(3):
        for username, password in cases:
            got = failed_login(web, username, password)
            assert got[:3] == alike[:3] and not got[3], (username, password, got)
    # the lock is told to the right password only
    status, err = api.login(web, "member1", "member password")
    assert (status, err["reason"]) == (400, "ErrAccountDisabled") and err["msg"].startswith("账号已锁定至 ")
    # the details are in the log, for the operator
    reasons = [r.get("reason") for r in web.log_records() if r["msg"] == "login refused"]
    assert "账号不存在" in reasons and "账号已停用" in reasons
