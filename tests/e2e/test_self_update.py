"""The server's self-update end to end: a release server written here on 127.0.0.1 (HEAD
of the latest-release page answers 302 to a tag URL, the archive and its detached Ed25519
signature beside it), a private install of tuvaris started under a stand-in service
manager (TUVARIS_SYSTEMCTL: a script that records what it is asked), and a subscriber to
the update's event stream.

An update the server must not apply (a tampered archive, a wrong or missing signature,
no release key) ends with an "error" event and leaves the install as it was, byte for
byte. Archives with entries that climb out of the unpack folder or go through a link
write nothing outside it."""
import http.client
import io
import socket
import subprocess
import tarfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

import pytest

import api
from harness import Install, eventually

VERSION = "v3.0.3"  # src/base/version.hpp
NEWER = "v3.0.4"
TOP = "tuvaris-linux"
NEW_EXE = b"#!/bin/sh\necho the new build\n" * 100
NEW_INDEX = b"<html>the new console</html>\n"
OLD_INDEX = b"<html>the old console</html>\n"


# ---- the release server ----

class Release:
    """HEAD /latest: 302 to /tag/<tag> (or 200 when redirect is off); GET of the archive
    and of its ".sig" (404 when sig is None). A closed gate holds the archive's body
    back until it opens."""

    def __init__(self):
        self.tag = NEWER
        self.redirect = True
        self.archive = b""
        self.sig = None
        self.gate = threading.Event()
        self.gate.set()
        release = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body=b"", headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def do_HEAD(self):
                if self.path == "/latest" and release.redirect:
                    self.answer(302, headers=[("Location", f"http://127.0.0.1:{release.port}/tag/{release.tag}")])
                else:
                    self.answer(200)

            def do_GET(self):
                if self.path == "/download/tuvaris-linux.tar.gz":
                    release.gate.wait(60)
                    self.answer(200, release.archive)
                elif self.path == "/download/tuvaris-linux.tar.gz.sig" and release.sig is not None:
                    self.answer(200, release.sig)
                else:
                    self.answer(404, b"not found")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def latest_url(self):
        return f"http://127.0.0.1:{self.port}/latest"

    @property
    def package_url(self):
        return f"http://127.0.0.1:{self.port}/download/tuvaris-linux.tar.gz"

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()


class Signer:
    """An Ed25519 key made by openssl, and signatures as `pkeyutl -sign -rawin` makes them."""

    def __init__(self, folder: Path):
        folder.mkdir()
        self.folder = folder
        self.key = folder / "release.key"
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(self.key)], check=True)
        self.public_pem = subprocess.run(["openssl", "pkey", "-in", str(self.key), "-pubout"], check=True,
                                         capture_output=True, text=True).stdout

    def sign(self, data: bytes) -> bytes:
        src = self.folder / "data"
        src.write_bytes(data)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(self.key), "-in", str(src)],
                             check=True, capture_output=True).stdout
        assert len(sig) == 64
        return sig


def tar_gz(entries):
    """A gzip-compressed tar of (name, bytes) regular files, (name, None) folders and
    (name, "->target") symbolic links."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
            elif isinstance(data, str):
                info.type, info.linkname = tarfile.SYMTYPE, data[2:]
                t.addfile(info)
            else:
                info.size, info.mode = len(data), 0o755
                t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def good_archive():
    return tar_gz([(f"{TOP}/", None), (f"{TOP}/tuvaris", NEW_EXE), (f"{TOP}/www/", None),
                   (f"{TOP}/www/index.html", NEW_INDEX), (f"{TOP}/www/assets/", None),
                   (f"{TOP}/www/assets/app.js", b"console.log('new')\n")])


# ---- the install ----

def fake_service_manager(folder: Path):
    folder.mkdir()
    calls = folder / "systemctl.log"
    script = folder / "systemctl"
    script.write_text(f'#!/bin/sh\necho "$@" >> {calls}\n')
    script.chmod(0o755)
    return {"TUVARIS_SYSTEMCTL": str(script), "TUVARIS_SYSTEM_ROOT": str(folder / "root")}, calls


def start_install(root: Path, release: Release, public_key, service_env):
    root.mkdir()
    inst = Install(root)
    (root / "www").mkdir()
    (root / "www" / "index.html").write_bytes(OLD_INDEX)
    inst.write_config(settings={"ReleaseURL": release.latest_url, "PackageURL": release.package_url,
                                "ReleasePublicKey": public_key})
    inst.start(env=service_env)
    inst.wait_http("/v1/health")
    inst.admin = api.Client(inst, api.token(inst))
    return inst


def snapshot(root: Path):
    """Every file of the install but its configs and output: path -> (mode, bytes)."""
    out = {}
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root)
        if rel.parts[0] == "configs" or rel.name in ("tuvaris.out", "tuvaris.err"):
            continue
        st = p.lstat()
        out[str(rel)] = (st.st_mode, p.read_bytes() if p.is_file() and not p.is_symlink() else None)
    return out


class Subscriber:
    """Reads one event stream in a thread: events as (name, data) in arrival order."""

    def __init__(self, url):
        u = urlsplit(url)
        self.events = []
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
        self.conn.request("GET", f"{u.path}?{u.query}")
        self.sock = self.conn.sock
        self.res = self.conn.getresponse()
        assert self.res.status == 200, self.res.read()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        name, data = None, []
        try:
            for raw in self.res:
                line = raw.decode().rstrip("\r\n")
                if line == "":
                    if name is not None:
                        self.events.append((name, "\n".join(data)))
                    name, data = None, []
                elif line.startswith("event:"):
                    name = line[6:].strip()
                elif line.startswith("data:"):
                    data.append(line[5:].lstrip(" "))
        except (OSError, ValueError, AttributeError):  # closed by close() meanwhile
            pass

    def until(self, pred, timeout=30):
        return eventually(lambda: next((e for e in self.events if pred(e)), None), timeout=timeout)

    def close(self):
        # the reading thread holds the response's buffer: end its read first
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.close()


@pytest.fixture
def release():
    r = Release()
    yield r
    r.close()


@pytest.fixture
def signer(tmp_path):
    return Signer(tmp_path / "signer")


@pytest.fixture
def server(tmp_path, release, signer):
    env, calls = fake_service_manager(tmp_path / "svc")
    inst = start_install(tmp_path / "server", release, signer.public_pem, env)
    inst.systemctl_calls = calls
    yield inst
    inst.kill()


def start_update(inst):
    status, _, answer = inst.admin.call("POST", "/update")
    assert status == 200 and answer["msg"] == "更新中", answer
    return Subscriber(answer["url"])


def refusal(answer):
    return answer["reason"], answer["msg"]


# ---- the check and the update ----

def test_check_reads_the_redirect_and_compares_versions(server, release):
    cl = server.admin
    status, _, answer = cl.call("GET", "/update/check")
    assert (status, answer) == (200, {"can_update": True, "last_version": NEWER, "version": VERSION,
                                      "url": release.latest_url}), answer
    release.tag = VERSION
    status, _, answer = cl.call("GET", "/update/check")
    assert status == 200 and answer["can_update"] is False and answer["last_version"] == VERSION, answer
    status, _, answer = cl.call("POST", "/update")
    assert (status, refusal(answer)) == (400, ("ErrBadRequest", "已经是最新版本，无需升级")), answer

    release.redirect = False
    for method, path in (("GET", "/update/check"), ("POST", "/update")):
        status, _, answer = cl.call(method, path)
        assert (status, refusal(answer)) == (400, ("ErrBadRequest", "未收到重定向响应，状态码: 200")), answer
    # without a login neither is answered
    assert cl.call("GET", "/update/check", auth=False)[0] == 401


def test_only_levels_one_and_two_start_an_update(server, release):
    admin = api.token(server)
    api.create_user(server, admin, "operator", 3, "ops password")
    ops = api.Client(server, api.token(server, "operator", "ops password"))
    status, _, err = ops.call("POST", "/update")
    assert (status, err["msg"]) == (400, "权限不足"), err
    assert ops.call("GET", "/update/check")[0] == 200  # reading the newest version is harmless


@pytest.mark.timeout(120)
def test_update_replaces_executable_and_console_and_asks_for_the_restart(server, release, signer):
    release.archive = good_archive()
    release.sig = signer.sign(release.archive)
    old_exe = server.exe.read_bytes()
    release.gate.clear()  # the download waits until the second request was answered
    sub = start_update(server)
    try:
        # another update while this one runs is refused
        server.wait_log("准备升级", timeout=15)
        status, _, answer = server.admin.call("POST", "/update")
        assert (status, refusal(answer)) == (400, ("ErrBadRequest", "正在升级，请稍后")), answer
        release.gate.set()

        length = len(release.archive)
        final = sub.until(lambda e: e == ("progress", f"current={length}&total={length}"))
        shown = length + length * 11 // 1000
        progress = [d for n, d in sub.events if n == "progress"]
        # the download's reports show the total 1.1 % above the length; the last one is the restart's
        assert progress[-1] == final[1]
        assert f"current={length}&total={shown}" in progress[:-1], progress
        assert all(d.endswith(f"&total={shown}") for d in progress[:-1]), progress
        assert not [e for e in sub.events if e[0] == "error"]
    finally:
        sub.close()

    assert server.exe.read_bytes() == NEW_EXE and server.exe.stat().st_mode & 0o777 == 0o755
    assert (server.root / "tuvaris.bak").read_bytes() == old_exe
    assert (server.root / "www" / "index.html").read_bytes() == NEW_INDEX
    assert (server.root / "www" / "assets" / "app.js").exists()
    assert not (server.root / "www.bak").exists() and not (server.root / "upgrade.tar.gz").exists()
    assert server.systemctl_calls.read_text().splitlines() == ["restart tuvaris.service"]
    server.wait_log("升级完成重启进程")
    # the busy mark went with the task: the next request is looked at again
    release.tag = VERSION
    status, _, answer = server.admin.call("POST", "/update")
    assert refusal(answer) == ("ErrBadRequest", "已经是最新版本，无需升级"), answer


# ---- updates that must change nothing ----

REFUSED = {
    "tampered archive": ("tampered", "err=升级包签名校验失败，升级包不可信"),
    "wrong signature": ("other key", "err=升级包签名校验失败，升级包不可信"),
    "missing signature": ("no sig", "err=升级包签名不存在，状态码: 404"),
    "empty key": ("no key", "err=未配置发布公钥 ReleasePublicKey，拒绝升级"),
}


@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
def test_an_unverified_archive_leaves_the_install_untouched(tmp_path, release, signer, case):
    how, text = REFUSED[case]
    archive = good_archive()
    release.archive, release.sig = archive, signer.sign(archive)
    if how == "tampered":
        release.archive = archive[:-40] + bytes(b ^ 0xFF for b in archive[-40:])
    elif how == "other key":
        release.sig = Signer(tmp_path / "other").sign(archive)
    elif how == "no sig":
        release.sig = None
    env, calls = fake_service_manager(tmp_path / "svc")
    inst = start_install(tmp_path / "server", release, "" if how == "no key" else signer.public_pem, env)
    try:
        before = snapshot(inst.root)
        sub = start_update(inst)
        try:
            sub.until(lambda e: e == ("error", text))
        finally:
            sub.close()
        failed = inst.wait_log("升级失败")
        assert failed["err"] == text[len("err="):]
        assert snapshot(inst.root) == before
        assert not calls.exists()
    finally:
        inst.kill()


def test_entries_outside_the_unpack_folder_and_links_write_nothing_outside(tmp_path, server, release, signer):
    outside = tmp_path / "outside"
    outside.mkdir()
    release.archive = tar_gz([
        (f"{TOP}/", None),
        (f"{TOP}/../escaped.txt", b"climbed out"),
        (f"{TOP}/../../escaped.txt", b"climbed out"),
        (f"{TOP}/www/../../escaped.txt", b"climbed out"),
        ("/tmp/absolute-escape.txt", b"absolute"),
        (f"{TOP}/link", f"->{outside}"),
        (f"{TOP}/link/through.txt", b"through the link"),
        (f"{TOP}/www/", None),
        (f"{TOP}/www/index.html", NEW_INDEX),
    ])
    release.sig = signer.sign(release.archive)
    exe_before = server.exe.read_bytes()
    sub = start_update(server)
    try:
        # no executable in it: the running one is not moved aside
        sub.until(lambda e: e == ("error", "err=升级包中没有可执行文件: tuvaris"))
    finally:
        sub.close()
    assert server.exe.read_bytes() == exe_before and not (server.root / "tuvaris.bak").exists()
    assert (server.root / "www" / "index.html").read_bytes() == OLD_INDEX
    unpacked = server.root / "upgrade"
    assert (unpacked / "www" / "index.html").read_bytes() == NEW_INDEX
    # the link itself is skipped, so the entry behind its name lands in a plain folder inside
    assert sorted(str(p.relative_to(unpacked)) for p in unpacked.rglob("*")) == [
        "link", "link/through.txt", "www", "www/index.html"]
    assert not (unpacked / "link").is_symlink()
    assert list(outside.iterdir()) == []
    assert not list(tmp_path.rglob("escaped.txt")) and not Path("/tmp/absolute-escape.txt").exists()
    assert not server.systemctl_calls.exists()


def test_a_failed_replace_puts_the_old_executable_back(server, release, signer):
    """The console's old copy cannot be made (an immutable www.bak is in the way, the only
    fault a root test run can be sure to meet): the new executable, already in place,
    gives way to the old one again."""
    release.archive = good_archive()
    release.sig = signer.sign(release.archive)
    stuck = server.root / "www.bak"
    stuck.mkdir()
    (stuck / "kept.html").write_bytes(b"in the way")
    if subprocess.run(["chattr", "+i", str(stuck)], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not available here")
    try:
        before = snapshot(server.root)
        sub = start_update(server)
        try:
            _, data = sub.until(lambda e: e[0] == "error")
        finally:
            sub.close()
        assert data.startswith("err=备份 www 目录失败: "), data
        after = snapshot(server.root)
        unpacked = {k for k in after if k == "upgrade.tar.gz" or k.split("/")[0] == "upgrade"}
        assert {k: v for k, v in after.items() if k not in unpacked} == before
        assert not server.systemctl_calls.exists()
    finally:
        subprocess.run(["chattr", "-i", str(stuck)], check=True)
