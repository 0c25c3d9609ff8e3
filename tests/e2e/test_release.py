"""scripts/release.sh end to end: a release packaged from a build folder and signed with a
key made here is served from a release server on 127.0.0.1, and a running install
updates itself to exactly the released executable and console."""
import os
import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

from harness import BIN
from release_server import Release, fake_service_manager, start_install, Subscriber

SOURCE = Path(os.environ.get("TUVARIS_SOURCE", Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE / "scripts" / "release.sh"
VERSION = b"v3.0.3"  # src/base/version.hpp
RELEASED = b"v3.0.9"  # what the released executable calls itself


def release_sh(*args):
    return subprocess.run(["bash", str(SCRIPT), *args], capture_output=True, text=True, timeout=120)


def genkey(path: Path, algorithm="ed25519"):
    extra = ["-pkeyopt", "ec_paramgen_curve:prime256v1"] if algorithm == "EC" else []
    subprocess.run(["openssl", "genpkey", "-algorithm", algorithm, *extra, "-out", str(path)], check=True,
                   capture_output=True)
    return path


def build_copy(folder: Path):
    """A copy of the build folder's bin/ whose executable names itself RELEASED, so the
    installed executable can only equal it when the release was applied."""
    if not BIN:
        pytest.skip("TUVARIS_BIN not set")
    src = Path(BIN).parent
    (folder / "bin").mkdir(parents=True)
    data = Path(BIN).read_bytes()
    assert data.count(VERSION + b"\0") >= 1
    exe = folder / "bin" / "tuvaris"
    exe.write_bytes(data.replace(VERSION + b"\0", RELEASED + b"\0"))
    exe.chmod(0o755)
    if (src / "www").is_dir():
        shutil.copytree(src / "www", folder / "bin" / "www")
    return folder


def public_key(output: str):
    begin, end = "-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----"
    return output[output.index(begin):output.index(end) + len(end)] + "\n"


@pytest.mark.timeout(180)
def test_a_release_made_by_the_script_updates_a_running_install(tmp_path):
    build = build_copy(tmp_path / "build")
    key = genkey(tmp_path / "release.key")
    dist = tmp_path / "dist"
    res = release_sh("--from-build", str(build), "--key", str(key), "--out", str(dist))
    assert res.returncode == 0, res.stderr
    archive, sig = dist / "tuvaris-linux.tar.gz", dist / "tuvaris-linux.tar.gz.sig"
    assert str(archive) in res.stdout and str(sig) in res.stdout
    assert len(sig.read_bytes()) == 64

    # one top folder holding the executable and the console
    with tarfile.open(archive) as t:
        names = t.getnames()
        tops = {n.split("/")[0] for n in names}
        assert tops == {"tuvaris-v3.0.3"}, names
        released_exe = t.extractfile("tuvaris-v3.0.3/tuvaris").read()
        assert t.getmember("tuvaris-v3.0.3/tuvaris").mode & 0o777 == 0o755
        index = "tuvaris-v3.0.3/www/index.html"
        released_index = t.extractfile(index).read() if index in names else None
    assert released_exe == (build / "bin" / "tuvaris").read_bytes()

    release = Release()
    env, calls = fake_service_manager(tmp_path / "svc")
    inst = None
    try:
        release.archive, release.sig = archive.read_bytes(), sig.read_bytes()
        inst = start_install(tmp_path / "server", release, public_key(res.stdout), env)
        assert inst.exe.read_bytes() != released_exe
        status, _, answer = inst.admin.call("POST", "/update")
        assert status == 200 and answer["msg"] == "更新中", answer
        sub = Subscriber(answer["url"])
        try:
            length = len(release.archive)
            sub.until(lambda e: e == ("progress", f"current={length}&total={length}"), timeout=60)
            assert not [e for e in sub.events if e[0] == "error"], sub.events
        finally:
            sub.close()
        assert inst.exe.read_bytes() == released_exe
        if released_index is not None:
            assert (inst.root / "www" / "index.html").read_bytes() == released_index
        assert calls.read_text().splitlines() == ["restart tuvaris.service"]
    finally:
        if inst is not None:
            inst.kill()
        release.close()


def test_the_script_refuses_what_it_cannot_release(tmp_path):
    build = build_copy(tmp_path / "build")
    empty = tmp_path / "empty"
    (empty / "bin").mkdir(parents=True)
    ec_key = genkey(tmp_path / "ec.key", "EC")
    key = genkey(tmp_path / "release.key")
    junk = tmp_path / "junk.key"
    junk.write_text("not a key\n")
    cases = [
        ((["--from-build", str(build)]), "--key FILE is required"),
        ((["--from-build", str(build), "--key", str(tmp_path / "none.key")]), "key file not found"),
        ((["--from-build", str(build), "--key", str(junk)]), "not a private key"),
        ((["--from-build", str(build), "--key", str(ec_key)]), "not an Ed25519 private key"),
        ((["--from-build", str(empty), "--key", str(key)]), "no executable"),
    ]
    for args, text in cases:
        res = release_sh(*args, "--out", str(tmp_path / "dist"))
        assert res.returncode != 0 and text in res.stderr, (args, res.stderr)
        assert not (tmp_path / "dist" / "tuvaris-linux.tar.gz").exists()
