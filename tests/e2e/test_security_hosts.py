"""Names and listeners nobody may take, against the real binaries: host mappings under the
device host suffix (through the API, and old records in the engine's host file), the
terminal's temporary tunnel seen from another host (a network namespace of the test's
own), the web password of client packages, and the login of proxy-mode tunnels."""
import base64
import errno
import http.client
import io
import json
import os
import re
import shutil
import socket
import subprocess
import zipfile

import pytest

import api
from harness import (HttpOrigin, TcpService, client_record, eventually, free_port, host_record, read_head,
                     read_records, start_server, wait_connected, write_records)
from ws_client import WebSocket

SUFFIX = "dev.tuvaris.internal"  # the shipped device host suffix
VICTIM = "victimkey0000001"
SQUATTER = "squatkey00000002"
RESERVED = "该域名为设备专用，不能使用"
BAD_NAME = "域名格式错误"
TOO_LONG = "域名过长"
EMPTY = "域名不能为空"
REFUSALS = {RESERVED, BAD_NAME, TOO_LONG, EMPTY}


def refused_with(resp, msg):
    status, body, _ = resp
    assert status == 400 and body["reason"] == "ErrBadRequest" and body["msg"] == msg, (status, body)


# ---- host names ----

@pytest.fixture
def two_devices(gateway):
    write_records(gateway.configs / ".conf.d", [client_record(1, VICTIM), client_record(2, SQUATTER)], [])
    start_server(gateway)
    tok = api.token(gateway)
    gateway.call = lambda method, path, body=None: api.call(gateway, method, "/v1" + path, body, token=tok)
    # the device rows come with the first sync pass
    eventually(lambda: api.Client(gateway, tok).devices()["total"] == 2, timeout=20)
    return gateway


def listed(gw, device):
    status, body, _ = gw.call("GET", f"/devices/{device}/hosts?page=1&size=100")
    assert status == 200, body
    return sorted(h["host"] for h in body["items"])


NAMES = [
    # (name as sent, what the API answers: the stored name, or the refusal's message)
    (f"*.{SUFFIX}", RESERVED),
    (f"{VICTIM}.{SUFFIX}", RESERVED),
    (f"x.{SUFFIX}", RESERVED),
    (f"a.b.{SUFFIX}", RESERVED),
    (SUFFIX, RESERVED),
    (f"{VICTIM.upper()}.DEV.Tuvaris.INTERNAL", RESERVED),
    ("*.tuvaris.internal", RESERVED),       # wildcards over the suffix's parents
    ("*.internal", RESERVED),
    ("*.dev.tuvaris", RESERVED),            # the proxy finds a wildcard's rest anywhere in a name
    (f"{VICTIM}.{SUFFIX}.", BAD_NAME),      # no trailing point
    (f"*.{SUFFIX}.", BAD_NAME),
    ("-web.example.test", BAD_NAME),
    ("web-.example.test", BAD_NAME),
    ("we_b.example.test", BAD_NAME),
    ("web..example.test", BAD_NAME),
    ("web.example.test:80", BAD_NAME),
    ("*", BAD_NAME),
    ("a.*.example.test", BAD_NAME),
    ("x" * 64 + ".example.test", BAD_NAME),
    ("a." * 126 + "ab", TOO_LONG),
    ("", EMPTY),
    ("Web.Example.TEST", "web.example.test"),
    ("*.shop.example.test", "*.shop.example.test"),
    ("intranet", "intranet"),
    ("tuvaris.internal", "tuvaris.internal"),  # a parent of the suffix, matched exactly
    (f"{SUFFIX}.example.test", f"{SUFFIX}.example.test"),
]


def test_host_names_under_the_device_suffix_are_refused(two_devices):
    gw = two_devices
    stored = []
    for name, want in NAMES:
        resp = gw.call("POST", "/devices/2/hosts", {"host": name, "target": "127.0.0.1:80", "location": "/"})
        if want in REFUSALS:
            refused_with(resp, want)
        else:
            assert resp[:2] == (200, {}), (name, resp)
            stored.append(want)
    # every mapping made is listed, in the form it was stored in
    assert listed(gw, 2) == sorted(stored)


def test_a_change_to_a_name_under_the_suffix_is_refused_alike(two_devices):
    gw = two_devices
    assert gw.call("POST", "/devices/2/hosts", {"host": "web.example.test", "target": "127.0.0.1:80",
                                                "location": "/"})[:2] == (200, {})
    stored = listed(gw, 2)
    # and leaves the mapping as it was
    status, body, _ = gw.call("GET", "/devices/2/hosts?page=1&size=100")
    first = body["items"][0]
    for name, want in ((f"{VICTIM}.{SUFFIX}", RESERVED), (f"*.{SUFFIX}", RESERVED), ("bad_name", BAD_NAME)):
        refused_with(gw.call("PUT", f"/devices/2/hosts/{first['id']}",
                             {"host": name, "target": "127.0.0.1:81", "location": "/"}), want)
    assert listed(gw, 2) == stored
    assert gw.call("PUT", f"/devices/2/hosts/{first['id']}",
                   {"host": "NEW.example.test", "target": "127.0.0.1:81", "location": "/"})[:2] == \
        (200, {"id": first["id"]})
    assert "new.example.test" in listed(gw, 2)


class Origin(TcpService):
    """An HTTP service that answers every request with its own name and counts them."""

    def __init__(self, name):
        self.name = name.encode()
        self.count = 0
        super().__init__()

    def handle(self, c):
        if read_head(c) is None:
            return
        self.count += 1
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(self.name), self.name))


def host_get(port, host, path):
    """(status, body) of a GET on the host proxy with the Host given."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path, headers={"Host": host})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


SQUATTED = [f"*.{SUFFIX}", f"{VICTIM}.{SUFFIX}", "*.tuvaris.internal", "*ctimkey0000001.dev.tuvar*"]


@pytest.fixture
def squatted(gateway):
    """Records an older server let in (the host file keeps them) that cover another
    device's name, both devices connected: gw.squat is the squatter's origin, gw.tok a
    login token."""
    gateway.squat = Origin("squatter")
    records = [host_record(10 + i, 2, name, f"127.0.0.1:{gateway.squat.port}") for i, name in enumerate(SQUATTED)]
    write_records(gateway.configs / ".conf.d", [client_record(1, VICTIM), client_record(2, SQUATTER)], [], records)
    start_server(gateway)
    gateway.device(SQUATTER, web_port=free_port()).start()
    gateway.device(VICTIM, web_port=free_port()).start()
    wait_connected(gateway)
    gateway.tok = api.token(gateway)
    return gateway


def test_squatting_records_in_the_host_file_take_no_device_traffic(squatted):
    """The real device still gets its host and answers its own requests."""
    gateway = squatted

    # the victim's device page answers from the victim's daemon
    def device_status():
        status, body, _ = api.call(gateway, "GET", "/v1/tvd/1/status", token=gateway.tok)
        return body if status == 200 else None
    body = eventually(device_status, timeout=30)
    assert isinstance(body, dict), body  # the daemon's JSON, not the squatter's text
    # the same name straight at the host proxy
    status, answer = host_get(gateway.bridge_port, f"{VICTIM}.{SUFFIX}", "/status")
    assert b"squatter" not in answer, (status, answer[:300])
    assert gateway.squat.count == 0


def test_squatting_records_stay_the_squatters_to_see_remove_and_use_outside_the_suffix(squatted):
    gateway = squatted
    cl = api.Client(gateway, gateway.tok)
    rows = eventually(lambda: (lambda r: r if len(r) == 2 else None)({d["vkey"]: d for d in cl.devices()["items"]}),
                      timeout=20)
    assert rows[VICTIM]["is_connect"] and rows[SQUATTER]["is_connect"]
    # the old records are not hidden
    status, body, _ = api.call(gateway, "GET", "/v1/devices/2/hosts?page=1&size=50", token=gateway.tok)
    assert sorted(h["host"] for h in body["items"]) == sorted(SQUATTED)
    # names outside the suffix still reach the squatter's mapping
    assert eventually(lambda: host_get(gateway.bridge_port, "www.tuvaris.internal", "/") == (200, b"squatter"))


# ---- the terminal's temporary tunnel ----

TERMINAL_DEVICE = 5
TERMINAL_KEY = "termkey000000005"


class Namespace:
    """A network namespace joined to this one by a veth pair: this side 10.251.N.1, the
    namespace's side 10.251.N.2 (a /30 of the test's own)."""

    def __init__(self):
        n = os.getpid() % 250
        self.name = f"tuvhosts{os.getpid()}"
        self.here, self.there = f"10.251.{n}.1", f"10.251.{n}.2"
        outer, inner = f"tvh{os.getpid() % 100000}a", f"tvh{os.getpid() % 100000}b"
        self.made = False
        steps = [["ip", "netns", "add", self.name],
                 ["ip", "link", "add", outer, "type", "veth", "peer", "name", inner],
                 ["ip", "link", "set", inner, "netns", self.name],
                 ["ip", "addr", "add", f"{self.here}/30", "dev", outer],
                 ["ip", "link", "set", outer, "up"],
                 ["ip", "-n", self.name, "addr", "add", f"{self.there}/30", "dev", inner],
                 ["ip", "-n", self.name, "link", "set", inner, "up"],
                 ["ip", "-n", self.name, "link", "set", "lo", "up"]]
        for step in steps:
            r = subprocess.run(step, capture_output=True, text=True)
            if r.returncode != 0:
                self.close()
                pytest.skip(f"no network namespace: {' '.join(step)}: {r.stderr.strip()}")
            self.made = True
        self.outer = outer

    def connect(self, port):
        """errno of a TCP connect from inside the namespace to this side's address (0:
        connected)."""
        probe = ("import socket, sys\n"
                 "s = socket.socket()\ns.settimeout(5)\n"
                 f"sys.exit(s.connect_ex(({self.here!r}, {port})))\n")
        return subprocess.run(["ip", "netns", "exec", self.name, "/usr/bin/python3", "-c", probe],
                              capture_output=True, timeout=30).returncode

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        subprocess.run(["ip", "link", "del", getattr(self, "outer", "")], capture_output=True)


class SilentService(TcpService):
    """Stands in for the device's SSH server: takes connections and says nothing, so the
    terminal's login waits (and its tunnel stays) until the test lets go."""

    def __init__(self):
        self.conns = []
        super().__init__()

    def handle(self, c):
        self.conns.append(c)
        try:
            while c.recv(4096):
                pass
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def test_terminal_tunnel_is_reached_from_loopback_only(gateway, tmp_path):
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("needs root and iproute2 for a network namespace")
    ns = Namespace()
    ssh = SilentService()
    try:
        record = client_record(TERMINAL_DEVICE, TERMINAL_KEY)
        record["Remark"] = json.dumps({"remark": "terminal"})
        write_records(gateway.configs / ".conf.d", [record], [])
        start_server(gateway)
        # the device reads its SSH port from its sshd configuration: ours, through a cat
        # first in the daemon's PATH
        bin_dir = tmp_path / "devbin"
        bin_dir.mkdir()
        config = tmp_path / "device_sshd_config"
        config.write_text(f"Port {ssh.port}\n")
        (bin_dir / "cat").write_text(f'#!/bin/sh\nif [ "$1" = /etc/ssh/sshd_config ]; then exec /bin/cat {config}; fi\n'
                                     'exec /bin/cat "$@"\n')
        (bin_dir / "cat").chmod(0o755)
        gateway.device(TERMINAL_KEY, web_port=free_port()).start(
            env={"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
        wait_connected(gateway)
        tok = api.token(gateway)
        cl = api.Client(gateway, tok)
        assert eventually(lambda: api.call(gateway, "GET", f"/v1/tvd/{TERMINAL_DEVICE}/status", token=tok)[0] == 200,
                          timeout=20)

        # the namespace reaches this host: the shared port listens on every address
        assert ns.connect(gateway.bridge_port) == 0

        ws = WebSocket(gateway.web_port, f"/v1/ws/tvd/{TERMINAL_DEVICE}/ssh", timeout=30)
        try:
            ws.send(base64.b64encode(f"tuvaristoken {tok}".encode()).decode())
            seen = ""
            while "login: " not in seen:
                op, data = ws.recv()
                assert op != 8, seen
                seen += data.decode()
            for text in ("tuv\r", "secret\r"):
                for ch in text:
                    ws.send(ch)

            def temporary():
                items = cl.ok("GET", f"/devices/{TERMINAL_DEVICE}/tunnels?page=1&size=50")["items"]
                return [t for t in items if t["remark"].endswith("临时隧道#temporary")]
            tunnel = eventually(temporary, timeout=20)[0]
            assert tunnel["target"] == f"127.0.0.1:{ssh.port}"
            assert eventually(lambda: ssh.conns, timeout=20)  # the login went through it
            # this host's own terminal gets through; another host does not
            socket.create_connection(("127.0.0.1", tunnel["port"]), timeout=5).close()
            assert ns.connect(tunnel["port"]) == errno.ECONNREFUSED
            assert ns.connect(gateway.bridge_port) == 0
        finally:
            ws.close()
        ssh.close()
        assert eventually(lambda: not temporary(), timeout=30)
    finally:
        ssh.close()
        ns.close()


# ---- client packages ----

def package_password(gw, device, key, ticket=None, headers=None):
    """(status, the web password in the package's tvd.toml or the failure body, bytes)."""
    query = f"key={key}&system=linux&arch=amd64" + (f"&ticket={ticket}" if ticket is not None else "")
    conn = http.client.HTTPConnection("127.0.0.1", gw.web_port, timeout=60)
    try:
        conn.request("GET", f"/v1/client/{device}/zip?{query}", headers=headers or {})
        r = conn.getresponse()
        data = r.read()
    finally:
        conn.close()
    if r.status != 200:
        return r.status, json.loads(data), data
    toml = zipfile.ZipFile(io.BytesIO(data)).read("tuvarid/configs/tvd.toml").decode()
    return r.status, re.search(r'(?m)^\s*Password = "([^"]*)"$', toml).group(1), data


@pytest.fixture
def packages(two_devices):
    """Package keys to be issued (gw.issued(device)), when this build carries a
    linux-amd64 daemon."""
    gw = two_devices
    status, body, _ = api.call(gw, "GET", "/v1/client?system=linux&arch=amd64")
    if status != 200:
        pytest.skip("no linux-amd64 daemon in this build")

    def issued(device):
        status, body, _ = gw.call("GET", f"/devices/{device}/package-key")
        assert status == 200, body
        return body

    gw.issued = issued
    return gw


def test_package_passwords_are_random_per_package(packages):
    first, second = packages.issued(1), packages.issued(1)
    assert first["key"] == second["key"]
    assert first["password"] != second["password"] and first["ticket"] != second["ticket"]
    assert len(first["password"]) == 16 and first["password"].isalnum()


def test_the_links_shown_with_a_password_write_that_password_every_time(packages):
    gw = packages
    first, second = gw.issued(1), gw.issued(1)
    # a resumed download gets the same bytes
    status, got, whole = package_password(gw, 1, first["key"], first["ticket"])
    assert (status, got) == (200, first["password"])
    status, got, again = package_password(gw, 1, first["key"], first["ticket"])
    assert again == whole
    assert package_password(gw, 1, second["key"], second["ticket"])[:2] == (200, second["password"])


def test_without_a_ticket_a_package_gets_a_fresh_password_never_a_shared_one(packages):
    gw = packages
    first, second = gw.issued(1), gw.issued(1)
    plain = {package_password(gw, 1, first["key"])[1] for _ in range(2)}
    assert len(plain) == 2 and not plain & {first["password"], second["password"], "mirbelk"}


def test_a_ticket_is_its_devices_and_its_keys_only(packages):
    gw = packages
    first, other = gw.issued(1), gw.issued(2)
    for device, key, ticket in ((2, other["key"], first["ticket"]), (1, first["key"], other["ticket"]),
                                (1, first["key"], "0" * 32), (1, first["key"], first["ticket"] + "0")):
        status, body, _ = package_password(gw, device, key, ticket)
        assert status != 200 and body["reason"] == "ErrPermissionDenied", (device, ticket, body)


# ---- proxy-mode tunnels ----

@pytest.fixture
def proxy_device(gateway):
    """A connected device listed by the API; gw.cl calls the API, gw.through(port, login)
    is what curl gets through a proxy tunnel on that port, gw.line the request an origin
    saw, gw.add(body) makes a proxy-mode tunnel."""
    origin = HttpOrigin()
    write_records(gateway.configs / ".conf.d", [client_record(1, VICTIM)], [])
    start_server(gateway)
    gateway.device(VICTIM).start()
    wait_connected(gateway)
    cl = gateway.cl = api.Client(gateway, api.token(gateway))
    eventually(lambda: cl.devices()["total"] == 1, timeout=20)
    url = f"http://127.0.0.1:{origin.port}/through"
    gateway.line = f"GET {url} HTTP/1.1".encode()
    gateway.origin = origin  # kept alive as long as the test

    def through(port, login=""):
        proxy = f"http://{login + '@' if login else ''}127.0.0.1:{port}"
        return subprocess.run(["curl", "-s", "-m", "10", "-x", proxy, url], capture_output=True).stdout

    def add(body):
        status, _, answer = cl.call("POST", "/devices/1/tunnels", dict({"mode": "httpProxy", "target": ":1"}, **body))
        return status, answer

    gateway.through, gateway.add = through, add
    return gateway


def test_proxy_tunnels_ask_for_the_login_they_were_made_with(proxy_device):
    gw = proxy_device
    through, add, line = gw.through, gw.add, gw.line
    for login, msg in ((("u", ""), "用户名和密码须同时填写或同时留空"), (("u:x", "p"), "用户名或密码含有不允许的字符"),
                       (("u", "p" * 65), "用户名或密码过长")):
        status, answer = add({"port": free_port(), "username": login[0], "password": login[1]})
        assert status == 400 and answer["msg"] == msg, answer
    guarded, cleared = free_port(), free_port()
    assert add({"port": guarded, "username": "gen-user", "password": "Gen3rated-Pass"}) == (200, {"id": 1})
    assert add({"port": cleared, "username": "", "password": ""}) == (200, {"id": 1})

    assert eventually(lambda: through(guarded, "gen-user:Gen3rated-Pass") == line)
    assert through(guarded).startswith(b"401 Unauthorized")
    assert through(guarded, "gen-user:wrong").startswith(b"401 Unauthorized")
    assert eventually(lambda: through(cleared) == line)  # the operator cleared the login


def test_an_edit_with_an_empty_login_keeps_it_and_a_new_one_replaces_it(proxy_device):
    gw = proxy_device
    through, add, line, cl = gw.through, gw.add, gw.line, gw.cl
    guarded, cleared = free_port(), free_port()
    assert add({"port": guarded, "username": "gen-user", "password": "Gen3rated-Pass"}) == (200, {"id": 1})
    assert add({"port": cleared, "username": "", "password": ""}) == (200, {"id": 1})

    # the engine's file tells whose login the proxy asks for, the password sealed
    def accounts():
        out = {}
        for t in read_records(gw.configs / ".conf.d" / "t.d"):
            m = t["MultiAccount"]
            out[t["Port"]] = None if m is None else {u: p.startswith("enc1:") for u, p in m["AccountMap"].items()}
        return out
    assert accounts() == {guarded: {"gen-user": True}, cleared: None}
    tid = next(t["Id"] for t in read_records(gw.configs / ".conf.d" / "t.d") if t["Port"] == guarded)
    cl.ok("PUT", f"/devices/1/tunnels/{tid}", {"mode": "httpProxy", "target": ":1", "remark": "kept"})
    assert accounts()[guarded] == {"gen-user": True}
    assert eventually(lambda: through(guarded, "gen-user:Gen3rated-Pass") == line)
    cl.ok("PUT", f"/devices/1/tunnels/{tid}", {"mode": "httpProxy", "target": ":1", "username": "second",
                                               "password": "Other-Pass-2"})
    assert accounts()[guarded] == {"second": True}
    # the edited tunnel is still a proxy, asking for its new login
    modes = {t["Port"]: t["Mode"] for t in read_records(gw.configs / ".conf.d" / "t.d")}
    assert modes[guarded] == "httpProxy"
    assert eventually(lambda: through(guarded, "second:Other-Pass-2") == line)
    assert through(guarded, "gen-user:Gen3rated-Pass").startswith(b"401 Unauthorized")
