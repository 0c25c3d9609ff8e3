"""The server's self-update end to end: a release server (release_server.py) on 127.0.0.1 (HEAD
of the latest-release page answers 302 to a tag URL, the archive and its detached Ed25519
signature beside it), a private install of tuvaris started under a stand-in service
manager (TUVARIS_SYSTEMCTL: a script that records what it is asked), and a subscriber to
the update's event stream.

An update the server must not apply (a tampered archive, a wrong or missing signature,
no release key) ends with an "error" event and leaves the install as it was, byte for
byte. Archives with entries that climb out of the unpack folder or go through a link
write nothing outside it."""
import io
import shutil
import signal
import subprocess
import tarfile
from pathlib import Path

import pytest

import api
from harness import BIN, eventually
from release_server import NEWER, OLD_INDEX, Release, Signer, Subscriber, fake_service_manager, snapshot, start_install

VERSION = "v3.0.3"  # src/base/version.hpp
TOP = "tuvaris-linux"
NEW_EXE = b"#!/bin/sh\necho the new build\n" * 100
NEW_INDEX = b"<html>the new console</html>\n"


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


# ---- a kill at any moment of the update ----

def build_of(tag: bytes):
    """This build's server with a byte of its own at the end (an ELF file runs the same with
    it), so that two builds that both run are told apart."""
    return Path(BIN).read_bytes() + tag


def release_of(release, signer, exe):
    release.archive = tar_gz_fast([(f"{TOP}/", None), (f"{TOP}/tuvaris", exe), (f"{TOP}/www/", None),
                                   (f"{TOP}/www/index.html", NEW_INDEX)])
    release.sig = signer.sign(release.archive)


def tar_gz_fast(entries):
    """tar_gz, at the quickest compression (the server build is large)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=1) as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
            else:
                info.size, info.mode = len(data), 0o755
                t.addfile(info, io.BytesIO(data))
    return out.getvalue()


# Where the kill falls: a file of the update that shows how far it is (the restart asked
# for counts as past every one of them).
KILL_POINTS = [
    ("downloading", None),
    ("unpacked", "upgrade/tuvaris"),
    ("writing the new executable", "tuvaris.new"),
    ("backup made, around the swap", "tuvaris.bak"),
    ("restart asked", "restart"),
]


@pytest.mark.timeout(180)
def test_a_kill_at_any_moment_of_the_update_leaves_a_whole_executable(tmp_path, release, signer):
    """The server killed with SIGKILL at each point of its update: its executable is then
    the old or the new build, whole and runnable, and the server starts again from it."""
    env, calls = fake_service_manager(tmp_path / "svc")
    builds = [build_of(b"A"), build_of(b"B")]
    inst = start_install(tmp_path / "server", release, signer.public_pem, env)
    try:
        for n, (point, marker) in enumerate(KILL_POINTS):
            old = inst.exe.read_bytes()
            new = builds[n % 2]
            release_of(release, signer, new)
            # what an update before left behind would count as this one's progress
            for left in (calls, inst.root / "tuvaris.bak", inst.root / "tuvaris.new"):
                left.unlink(missing_ok=True)
            shutil.rmtree(inst.root / "upgrade", ignore_errors=True)
            if marker is None:
                release.gate.clear()  # the download waits: the kill falls in it
            start_update(inst).close()
            if marker is None:
                inst.wait_log("准备升级", timeout=15)
            else:
                path = inst.root / marker
                eventually(lambda: calls.exists() or path.exists(), timeout=60, interval=0.001)
            inst.proc.send_signal(signal.SIGKILL)
            inst.proc.wait()
            release.gate.set()

            assert inst.exe.exists(), f"killed {point}: the executable is gone"
            now = inst.exe.read_bytes()
            whole = now == old or now == new
            assert whole, f"killed {point}: the executable is cut short ({len(now)} of {len(new)} bytes)"
            r = inst.run("-v")
            assert (r.returncode, r.stdout.strip()) == (0, VERSION), f"killed {point}: {r}"
            inst.start(env=env)
            inst.wait_http("/v1/health", timeout=20)
            inst.admin = api.Client(inst, api.token(inst))
    finally:
        inst.kill()
