"""The daemon's local web service end to end: tuvaris and tuvarid on 127.0.0.1, every
request sent to the server's shared port with Host = <verify key>.<device host suffix>,
so it takes the path of the server's device access (host proxy, bridge, the daemon's
own relay) to the daemon's web port. Device tokens are made here as the server makes
them: HS256 under the device's verify key with the claims UID, exp, iat, iss, sub and
purpose ("command", "proxy" or "upgrade": the daemon takes each only on its endpoint)."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import (DAEMON_BIN, KEY, TcpEcho, client_record, eventually, free_port, roundtrip, start_server,
                     tunnel_record, wait_connected, write_records)

SUFFIX = "dev.tuvaris.internal"
HOST = f"{KEY}.{SUFFIX}"
DEVICE_ID = 7
USER, PASSWORD = "tuvarid", "page-pass-9"
VERSION = b"v3.0.3"  # the version built into tuvarid (src/base/version.hpp)


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(key=KEY, uid=DEVICE_ID, lifetime=1800.0, purpose="proxy", iat=None):
    now = time.time()
    issued = now - 2 if iat is None else iat
    header = {"alg": "HS256", "typ": "JWT"}
    claims = {"UID": uid, "exp": round(now + lifetime, 6), "iat": round(issued, 6), "iss": "tuvaris",
              "sub": "login"}
    if purpose is not None:
        claims["purpose"] = purpose
    signing = b64url(json.dumps(header, separators=(",", ":")).encode()) + "." + \
        b64url(json.dumps(claims, separators=(",", ":")).encode())
    sig = hmac.new(key.encode(), signing.encode(), hashlib.sha256).digest()
    return signing + "." + b64url(sig)


class Web:
    """Requests to the device's web service through the server's host proxy."""

    def __init__(self, gw):
        self.port = gw.bridge_port

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            h = {"Host": HOST}
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            conn.close()

    def json(self, method, path, doc, auth):
        status, _, data = self.request(method, path, json.dumps(doc).encode(),
                                       {"Content-Type": "application/json", "Authorization": auth})
        return status, json.loads(data) if data else None

    def command(self, path, command, auth=None):
        return self.json("POST", "/command", {"path": path, "command": command},
                         auth if auth is not None else "tuvarid " + token(purpose="command"))

    def upload(self, content: bytes, auth=None, field="file"):
        boundary = "tuvBoundary" + os.urandom(8).hex()
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; filename=\"new_tvd\"\r\n"
                f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
        status, _, data = self.request("POST", "/upgrade", body, {
            "Content-Type": f"multipart/form-data; boundary={boundary}",
            "Authorization": auth if auth is not None else token(purpose="upgrade")}, timeout=60)
        return status, json.loads(data) if data else None

    def state(self):
        """The daemon's /status once the device is reachable, else None."""
        try:
            status, _, data = self.request("GET", "/status", headers={"Authorization": token()}, timeout=5)
        except (OSError, http.client.HTTPException):
            return None
        return json.loads(data) if status == 200 else None


def start_device(gw, vidmora=None, tunnels=()):
    write_records(gw.configs / ".conf.d", [client_record(1, KEY)], list(tunnels))
    start_server(gw)
    dev = gw.device(KEY)
    lines = [f"ID = {DEVICE_ID}", f'ServerAddr = "127.0.0.1:{gw.bridge_port}"', f'Vkey = "{KEY}"',
             'ConnType = "tcp"']
    if vidmora:
        lines.append(f'VidmoraAPI = "{vidmora}"')
    lines += ["[Web]", f'Username = "{USER}"', f'Password = "{PASSWORD}"', f"Port = {free_port()}"]
    (dev.root / "configs" / "tvd.toml").write_text("\n".join(lines) + "\n")
    dev.start()
    wait_connected(gw)
    web = Web(gw)
    eventually(web.state, timeout=15)
    return dev, web


def test_command_runs_only_with_a_valid_token_and_keeps_the_folder(gateway, tmp_path):
    dev, web = start_device(gateway)
    status, doc = web.command("", "cd /tmp")
    assert status == 200, doc
    assert doc["path"] == "/tmp"
    status, doc = web.command(doc["path"], "pwd; echo oops >&2")
    assert (status, doc) == (200, {"path": "/tmp", "result": "/tmp\noops\n"})

    witness = tmp_path / "ran"
    refused = {
        "expired": "tuvarid " + token(lifetime=-60, purpose="command"),
        "foreign key": "tuvarid " + token(key="another-device-key", purpose="command"),
        "another device": "tuvarid " + token(uid=DEVICE_ID + 1, purpose="command"),
        "missing": "",
        "another scheme": "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode(),
    }
    for name, auth in refused.items():
        status, doc = web.command("/tmp", f"touch {witness}", auth=auth)
        assert status == 401 and doc["msg"], name
    # the server's own device web proxy sends the bare token: that passes too
    status, doc = web.command("/", "echo bare", auth=token(purpose="command"))
    assert (status, doc["result"]) == (200, "bare\n")
    assert not witness.exists(), "a refused request ran its command"
    # a folder that does not exist, a body that is no command request
    status, doc = web.command("/no/such/folder", "true")
    assert status == 400 and "no/such/folder" in doc["msg"]
    status, doc = web.json("POST", "/command", ["not", "an", "object"], "tuvarid " + token(purpose="command"))
    assert status == 400 and doc["msg"]
    # nothing configured behind /vidmora
    status, _, data = web.request("GET", "/vidmora/api/info")
    assert status == 502 and json.loads(data)["msg"]


def test_page_with_basic_authentication_or_a_device_token(gateway):
    echo, closed = TcpEcho(), free_port()
    served, failing = free_port(), free_port()
    dev, web = start_device(gateway, tunnels=[tunnel_record(1, 1, "tcp", served, f"127.0.0.1:{echo.port}"),
                                               tunnel_record(2, 1, "tcp", failing, f"127.0.0.1:{closed}")])
    assert eventually(lambda: roundtrip(served) == b"hello tunnel")
    try:
        roundtrip(failing)
    except OSError:
        pass  # the server ends the visitor once the device cannot connect
    status, headers, data = web.request("GET", "/")
    assert status == 401 and headers["www-authenticate"].startswith("Basic ")
    wrong = base64.b64encode(f"{USER}:nope".encode()).decode()
    status, _, _ = web.request("GET", "/", headers={"Authorization": f"Basic {wrong}"})
    assert status == 401
    right = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    status, headers, data = web.request("GET", "/", headers={"Authorization": f"Basic {right}"})
    assert status == 200 and headers["content-type"].startswith("text/html")
    page = data.decode()
    assert VERSION.decode() in page and f"127.0.0.1:{gateway.bridge_port}" in page
    for auth in (token(), "Bearer " + token(), "tuvarid " + token()):
        status, _, data = web.request("GET", "/status", headers={"Authorization": auth})
        assert status == 200, auth
        state = json.loads(data)
        assert (state["id"], state["version"], state["connected"]) == (DEVICE_ID, VERSION.decode(), True)
    # the targets it served (one link, ended) and the failure to reach the closed one
    target = f"127.0.0.1:{echo.port}"

    def served_and_failed():
        st = web.state()
        mine = [t for t in st["tunnels"] if t["addr"] == target]
        return st if mine and mine[0]["active"] == 0 and st["last_errors"] else None

    state = eventually(served_and_failed)
    mine = next(t for t in state["tunnels"] if t["addr"] == target)
    assert mine["kind"] == "tcp" and mine["links"] >= 1
    assert all(t["addr"] != f"127.0.0.1:{closed}" for t in state["tunnels"])
    assert state["last_errors"][0]["what"] == "connect to target"
    assert f"127.0.0.1:{closed}" in state["last_errors"][0]["err"]
    _, _, data = web.request("GET", "/", headers={"Authorization": f"Basic {right}"})
    assert target in data.decode() and "connect to target" in data.decode()
    status, _, _ = web.request("GET", "/status", headers={"Authorization": token(lifetime=-1)})
    assert status == 401


def test_vidmora_passes_requests_to_the_recorder(gateway, origins):
    recorder = origins("recorder")
    dev, web = start_device(gateway, vidmora=f"127.0.0.1:{recorder.port}")
    status, headers, data = web.request("POST", "/vidmora/api/login?user=a", b'{"p":1}',
                                        {"Authorization": "Digest for-the-recorder", "Content-Type": "application/json"})
    assert status == 200, data
    doc = json.loads(data)
    seen = {k.lower(): v for k, v in doc["headers"]}
    assert (doc["origin"], doc["method"], doc["path"], doc["body"]) == \
        ("recorder", "POST", "/vidmora/api/login?user=a", '{"p":1}')
    assert "authorization" not in seen  # no credential of the daemon's path reaches the recorder
    status, _, data = web.request("DELETE", "/vidmora/api/item/3")
    assert status == 200 and json.loads(data)["method"] == "DELETE"
    recorder.close()
    status, _, data = web.request("GET", "/vidmora/api/info")
    assert status == 502 and "unreachable" in json.loads(data)["msg"]


# ---- upgrades ----

def daemons_running(exe: Path):
    """Pids of the processes running exe (whatever became of the one the test started)."""
    pids = []
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                if os.readlink(p / "exe") == str(exe):
                    pids.append(int(p.name))
            except OSError:
                pass
    return pids


@pytest.fixture
def reaper():
    """Kills, at the end, the daemons a rollback started outside the test's processes."""
    exes = []
    yield exes.append
    for exe in exes:
        for pid in daemons_running(exe):
            os.kill(pid, signal.SIGKILL)


def install_state(dev):
    files = {p.name: p.read_bytes() for p in dev.root.iterdir() if p.name.startswith("tuvarid") and p.is_file()}
    files.pop("tuvarid.out", None)
    return files


def newer_build():
    """tuvarid with another version built in: the same program, told apart by its version."""
    data = Path(DAEMON_BIN).read_bytes()
    assert data.count(VERSION + b"\0") >= 1
    return data.replace(VERSION + b"\0", b"v3.0.9\0")


@pytest.mark.timeout(180)
def test_upgrade_replaces_the_executable_and_comes_back(gateway, reaper):
    dev, web = start_device(gateway)
    reaper(dev.exe)
    original = dev.exe.read_bytes()
    before = install_state(dev)
    # refused, with nothing replaced: not an executable, no token, no file field
    status, doc = web.upload(b"#!/bin/sh\necho not for this machine\n" * 10)
    assert status == 400 and "ELF" in doc["msg"]
    status, doc = web.upload(Path(DAEMON_BIN).read_bytes()[:4096], auth=token(lifetime=-5, purpose="upgrade"))
    assert status == 401
    status, doc = web.upload(b"\x7fELF", field="other")
    assert status == 400
    assert install_state(dev) == before

    new = newer_build()
    pid = dev.proc.pid
    status, doc = web.upload(new)
    assert status == 200, doc
    # the same process comes back as the new build and reaches the server again
    state = eventually(lambda: (s := web.state()) and s["version"] == "v3.0.9" and s["connected"] and s, timeout=60)
    assert state["id"] == DEVICE_ID
    assert dev.proc.poll() is None and daemons_running(dev.exe) == [pid]
    eventually(lambda: not (dev.root / "tuvarid.upgrade").exists(), timeout=60)  # accepted
    assert dev.exe.read_bytes() == new
    assert (dev.root / "tuvarid.bak").read_bytes() == original
    assert not (dev.root / "tuvarid.new").exists()
    # and it serves commands as before
    status, doc = web.command("/tmp", "pwd")
    assert (status, doc["path"]) == (200, "/tmp")


@pytest.mark.timeout(180)
def test_upgrade_to_a_file_that_fails_at_once_rolls_back(gateway, reaper):
    dev, web = start_device(gateway)
    reaper(dev.exe)
    original = dev.exe.read_bytes()
    status, doc = web.upload(Path(shutil.which("false")).read_bytes())
    assert status == 200, doc
    # the process image became `false` and ended; the watchdog put the old file back and
    # started it again, outside this test's process tree
    dev.proc.wait(timeout=30)
    state = eventually(lambda: (s := web.state()) and s["connected"] and s, timeout=60)
    assert state["version"] == VERSION.decode()
    assert dev.exe.read_bytes() == original
    assert not (dev.root / "tuvarid.upgrade").exists()
    assert len(daemons_running(dev.exe)) == 1
    status, doc = web.command("/", "cd /tmp")
    assert (status, doc["path"]) == (200, "/tmp")


def runs_as(exe: Path):
    """The version the executable at exe answers to -v (None when it cannot run)."""
    try:
        r = subprocess.run([str(exe), "-v"], capture_output=True, text=True, timeout=10, cwd="/")
    except OSError:
        return None
    return r.stdout.strip() if r.returncode == 0 else None


@pytest.mark.timeout(240)
def test_a_kill_at_any_moment_of_the_upgrade_leaves_a_whole_executable(gateway, reaper):
    """The daemon killed with SIGKILL while the upload is written, around the swap, and on
    trial after its restart: its executable is then the old or the new build, whole and
    runnable, and the daemon comes back (started again, or by its watchdog's rollback)."""
    dev, web = start_device(gateway)
    reaper(dev.exe)
    marker = dev.root / "tuvarid.upgrade"
    builds = {VERSION.decode(): dev.exe.read_bytes(), "v3.0.9": newer_build()}
    points = [("while the upload is written", lambda: (dev.root / "tuvarid.new").exists()),
              ("around the swap", marker.exists),
              ("on trial after the restart", None)]
    for point, reached in points:
        old = dev.exe.read_bytes()
        new = next(b for b in builds.values() if b != old)
        new_version = next(v for v, b in builds.items() if b == new)
        starts = [r["serviceVersion"] for r in dev.log_records() if r["msg"] == "tuvarid started"]
        answers = []

        def send():
            try:
                answers.append(web.upload(new))
            except (OSError, http.client.HTTPException) as e:  # the daemon was killed under it
                answers.append(e)
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        if reached is None:
            # Answered, the daemon restarts as the new build on trial. With the server gone
            # it cannot accept itself by reaching it, so the trial lasts while it is killed.
            eventually(lambda: answers, timeout=60)
            assert answers[0][0] == 200, answers
            gateway.kill()
            eventually(lambda: [r["serviceVersion"] for r in dev.log_records()
                                if r["msg"] == "tuvarid started"] == starts + [new_version], timeout=30)
            assert marker.exists()
        else:
            eventually(lambda: reached() or answers, timeout=60, interval=0.001)
        os.kill(dev.proc.pid, signal.SIGKILL)  # the same process after its re-execution
        dev.proc.wait()
        sender.join(timeout=60)
        assert dev.exe.exists(), f"killed {point}: the executable is gone"

        def whole():
            now = dev.exe.read_bytes() if dev.exe.exists() else b""
            assert now == old or now == new, f"killed {point}: the executable is cut short ({len(now)} bytes)"
            version = runs_as(dev.exe)
            assert builds.get(version) == now, f"killed {point}: it answers -v with {version!r}"
            return version
        if reached is None:
            # the watchdog saw the trial end: it puts the old build back and starts it
            eventually(lambda: not marker.exists(), timeout=30)
            assert whole() == next(v for v, b in builds.items() if b == old)
            gateway.start()
        else:
            whole()
            dev.start()
        state = eventually(lambda: (s := web.state()) and s["connected"] and s, timeout=60)
        assert state["version"] == whole()
        # the build that runs accepts itself, as after any upgrade
        eventually(lambda: not marker.exists(), timeout=60)
