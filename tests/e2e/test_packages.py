"""Client downloads through the real server: the daemon builds it carries, the zip made
for one device, and the daemons of those packages run against the server on 127.0.0.1
(natively, under qemu-aarch64-static and under Wine)."""
import hashlib
import http.client
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

import api
from api import Client, device_row
from harness import TcpEcho, eventually, free_port, roundtrip

KEY = "pkgkey0123456789"
QEMU = shutil.which("qemu-aarch64-static")
WINE = shutil.which("wine64") or next((p for p in ("/usr/lib/wine/wine64",) if os.path.exists(p)), None)

# query of the download -> (what the executable is, its name, the package's scripts, update.sh's arch)
PLATFORMS = {
    "linux-amd64": ("system=linux&arch=amd64", "elf-x86-64", "tuvarid", ("start.sh", "stop.sh", "update.sh"), ""),
    "linux-arm64": ("system=linux&arch=arm", "elf-aarch64", "tuvarid", ("start.sh", "stop.sh", "update.sh"), "arm"),
    "windows-amd64": ("system=win&arch=amd64", "pe-x86-64", "tuvarid.exe", ("start.bat", "stop.bat", "update.bat"),
                      None),
}


def executable_kind(data):
    """What the headers say: "elf-x86-64"/"elf-aarch64" for a static 64-bit little-endian
    ELF executable, "pe-x86-64" for a PE32+ x86-64 console program, else a description."""
    if data[:4] == b"\x7fELF":
        if data[4] != 2 or data[5] != 1:
            return "elf of another class or byte order"
        e_type, e_machine = struct.unpack_from("<HH", data, 16)
        phoff, = struct.unpack_from("<Q", data, 32)
        phentsize, phnum = struct.unpack_from("<HH", data, 54)
        types = [struct.unpack_from("<I", data, phoff + i * phentsize)[0] for i in range(phnum)]
        if e_type != 2 or 3 in types or 2 in types:  # ET_EXEC without PT_INTERP or PT_DYNAMIC
            return f"elf not static (type {e_type}, program headers {types})"
        return {0x3E: "elf-x86-64", 0xB7: "elf-aarch64"}.get(e_machine, f"elf machine {e_machine:#x}")
    if data[:2] == b"MZ":
        pe, = struct.unpack_from("<I", data, 0x3C)
        machine, = struct.unpack_from("<H", data, pe + 4)
        magic, = struct.unpack_from("<H", data, pe + 24)
        subsystem, = struct.unpack_from("<H", data, pe + 24 + 68)
        if data[pe:pe + 4] == b"PE\0\0" and machine == 0x8664 and magic == 0x20B and subsystem == 3:
            return "pe-x86-64"
        return f"pe machine {machine:#x} magic {magic:#x} subsystem {subsystem}"
    return "unknown"


def get(inst, path, headers=None):
    """(status, headers, body) of a GET without login."""
    conn = http.client.HTTPConnection("127.0.0.1", inst.web_port, timeout=30)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def download_key(dev_id, vkey, day):
    return hashlib.md5(f"{dev_id}-{vkey}-{time.strftime('%Y/%m/%d', day)}".encode()).hexdigest()


def today_key(dev_id, vkey):
    return download_key(dev_id, vkey, time.localtime())


def built(inst, platform):
    """The bare executable of the platform, or a skip when this server was built without it."""
    query, _, name, _, _ = PLATFORMS[platform]
    status, headers, body = get(inst, f"/v1/client?{query}")
    if status != 200 and b"not part of this build" in body:
        pytest.skip(f"{platform} daemon not built (TUVARIS_CROSS=OFF)")
    assert status == 200, body
    assert headers["content-disposition"] == f"attachment; filename={name}"
    return body


@pytest.fixture
def server(gateway):
    gateway.write_config()
    gateway.start()
    gateway.wait_http("/v1/health")
    cl = Client(gateway, api.token(gateway))
    assert cl.ok("POST", "/devices", {"remark": "gate", "vkey": KEY}) == {}
    gateway.api = cl
    gateway.dev_id = device_row(cl, KEY)["id"]
    return gateway


def package(inst, dev_id, query, key=None, host=None, headers=None):
    key = key if key is not None else today_key(dev_id, KEY)
    h = dict(headers or {})
    if host:
        h["Host"] = host
    return get(inst, f"/v1/client/{dev_id}/zip?key={key}&{query}", h)


def unpack(data, folder: Path):
    """The archive's entries, extracted with the modes of the zip, after unzip -t passed."""
    archive = folder.parent / (folder.name + ".zip")
    archive.write_bytes(data)
    test = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, text=True)
    assert test.returncode == 0, test.stdout + test.stderr
    subprocess.run(["unzip", "-q", str(archive), "-d", str(folder)], check=True)
    return folder / "tuvarid"


@pytest.mark.parametrize("platform", PLATFORMS)
def test_downloads_of_each_platform(server, platform):
    query, kind, name, scripts, update_arch = PLATFORMS[platform]
    exe = built(server, platform)
    assert executable_kind(exe) == kind

    status, headers, data = package(server, server.dev_id, query, host="gw.example.test:8025")
    assert status == 200, data
    assert headers["content-type"] == "application/zip"
    q = dict(p.split("=") for p in query.split("&"))
    assert headers["content-disposition"] == \
        f"attachment; filename=tuvarid_{q['system']}_{q['arch']}_id{server.dev_id}_gate.zip"
    z = zipfile.ZipFile(io.BytesIO(data))
    assert z.testzip() is None
    infos = z.infolist()
    assert [i.filename for i in infos] == [f"tuvarid/{n}" for n in (name, *scripts, "configs/tvd.toml")]
    linux = q["system"] == "linux"
    for i in infos:
        assert i.compress_type == zipfile.ZIP_DEFLATED
        assert i.date_time == (1980, 0, 0, 0, 0, 0), (i.filename, i.date_time)
        # Linux: the daemon and the scripts run as unpacked; Windows entries carry no mode
        mode = (0o100644 if i.filename.endswith(".toml") else 0o100755) if linux else 0
        assert (i.external_attr >> 16, i.create_system) == (mode, 3 if linux else 0), (i.filename, oct(i.external_attr))
    assert z.read(f"tuvarid/{name}") == exe
    toml = z.read("tuvarid/configs/tvd.toml").decode()
    for line in (f"ID = {server.dev_id}", 'Remark = "gate"', f'ServerAddr = "gw.example.test:{server.bridge_port}"',
                 f'Vkey = "{KEY}"', 'ConnType = "tcp"', 'DeviceHostSuffix = "dev.tuvaris.internal"',
                 'Username = "tuvarid"', "Port = 8026"):
        assert line in toml.splitlines() or "  " + line in toml.splitlines(), (line, toml)
    # a web password of the package's own (test_security_hosts.py follows it further)
    password = re.search(r'(?m)^\s*Password = "([A-Za-z0-9]{16})"$', toml)
    assert password and password.group(1) != "mirbelk", toml
    shipped = Path(os.environ.get("TUVARIS_SOURCE", ".")) / "src/packages/files"
    for s in scripts:
        text = z.read(f"tuvarid/{s}")
        want = (shipped / s).read_bytes()
        if update_arch is not None and s == "update.sh":
            want = want.replace(b"{{DEFAULT}}", update_arch.encode())
            assert f"system=linux&arch={update_arch}\"".encode() in text
        assert text == want, s


def test_the_package_key_is_of_the_day_and_for_logged_in_users_only(server):
    cl = server.api
    status, _, body = cl.call("GET", f"/devices/{server.dev_id}/package-key", auth=False)
    assert status == 401
    got = cl.ok("GET", f"/devices/{server.dev_id}/package-key")
    assert list(got) == ["key", "date", "password", "ticket"]
    assert (got["key"], got["date"]) == (today_key(server.dev_id, KEY), time.strftime("%Y/%m/%d"))

    yesterday = time.localtime(time.time() - 86400)
    for key in (download_key(server.dev_id, KEY, yesterday), "", got["key"].upper()):
        status, _, body = package(server, server.dev_id, PLATFORMS["linux-amd64"][0], key=key)
        assert status != 200 and b'"reason":"ErrPermissionDenied"' in body, (key, body)
    status, _, body = package(server, 99, PLATFORMS["linux-amd64"][0], key="x")
    assert status != 200 and b'"reason":"ErrStore"' in body, body


@pytest.fixture
def room_12(server):
    """Device 7, "room 12", and the link of a linux-amd64 package of it (server.link)."""
    built(server, "linux-amd64")
    cl = server.api
    for i in range(server.dev_id + 1, 8):
        assert cl.ok("POST", "/devices", {"remark": "room 12" if i == 7 else f"d{i}", "vkey": f"pkgkey{i:010d}"}) == {}
    seven = device_row(cl, "pkgkey0000000007")
    assert seven["id"] == 7
    ticket = cl.ok("GET", "/devices/7/package-key")["ticket"]
    server.link = f"/v1/client/7/zip?key={today_key(7, 'pkgkey0000000007')}&system=linux&arch=amd64&ticket={ticket}"
    return server


def test_the_package_name_has_the_spaces_of_the_devices_name_as_underscores(room_12):
    status, headers, full = get(room_12, room_12.link)
    assert status == 200
    assert headers["content-disposition"] == "attachment; filename=tuvarid_linux_amd64_id7_room_12.zip"


def test_a_range_of_a_package_has_the_bytes_of_the_whole_one(room_12):
    # packages of one link are built alike, their password included
    status, headers, full = get(room_12, room_12.link)
    assert status == 200
    status, headers, part = get(room_12, room_12.link, {"Range": "bytes=100-1123"})
    assert status == 206
    assert headers["content-range"] == f"bytes 100-1123/{len(full)}"
    assert part == full[100:1124]


def stand_in_service_manager(folder: Path):
    """A systemctl that starts a unit's ExecStart in the background in its
    WorkingDirectory and stops it by its pid; every call is logged."""
    script = folder / "systemctl"
    script.write_text(f"""#!/bin/sh
echo "$@" >> {folder}/calls
unit={folder}/root/etc/systemd/system/$2
case "$1" in
  start)
    exe=$(sed -n 's/^ExecStart=//p' "$unit")
    dir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
    cd "$dir" && setsid "$exe" > {folder}/service.out 2>&1 < /dev/null &
    echo $! > {folder}/pid ;;
  stop)
    [ -f {folder}/pid ] && kill "$(cat {folder}/pid)" 2>/dev/null; rm -f {folder}/pid ;;
esac
exit 0
""")
    script.chmod(0o755)
    return {"TUVARIS_SYSTEM_ROOT": str(folder / "root"), "TUVARIS_SYSTEMCTL": str(script)}


def tunnel_carries_data(server):
    """A tunnel of the device to an echo service passes bytes both ways."""
    cl = server.api
    eventually(lambda: (device_row(cl, KEY) or {}).get("is_connect"), timeout=30)
    echo = TcpEcho()
    port = free_port()
    assert cl.ok("POST", f"/devices/{server.dev_id}/tunnels",
                 {"port": port, "mode": "tcp", "target": f"127.0.0.1:{echo.port}"}) == {"id": server.dev_id}
    assert eventually(lambda: roundtrip(port) == b"hello tunnel", timeout=20)


def test_linux_amd64_package_runs_as_a_service(server, tmp_path):
    built(server, "linux-amd64")
    _, _, data = package(server, server.dev_id, PLATFORMS["linux-amd64"][0], host=f"127.0.0.1:{server.web_port}")
    folder = unpack(data, tmp_path / "pkg")
    # runs straight from the unpacked folder
    r = subprocess.run(["./tuvarid", "-v"], cwd=folder, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and r.stdout.strip(), r.stdout + r.stderr
    env = dict(os.environ, **stand_in_service_manager(tmp_path))
    r = subprocess.run(["sh", "start.sh"], cwd=folder, env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and ">>> start    \t\tOK" in r.stdout, r.stdout + r.stderr
    assert os.access(folder / "tuvarid", os.X_OK) and os.access(folder / "update.sh", os.X_OK)
    unit = (tmp_path / "root/etc/systemd/system/tuvarid.service").read_text()
    assert f"ExecStart={folder / 'tuvarid'}\n" in unit
    try:
        tunnel_carries_data(server)
        # update.sh with its port set to this server's web port, as its comment tells
        update = folder / "update.sh"
        update.write_text(update.read_text().replace("PORT=8025", f"PORT={server.web_port}"))
        old = (folder / "tuvarid").read_bytes()
        r = subprocess.run(["sh", "update.sh"], cwd=folder, env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and ">>> start    \t\tOK" in r.stdout, r.stdout + r.stderr
        assert (folder / "tuvarid_backup").read_bytes() == old
        assert (folder / "tuvarid").read_bytes() == built(server, "linux-amd64")
        eventually(lambda: (device_row(server.api, KEY) or {}).get("is_connect"), timeout=30)
    finally:
        r = subprocess.run(["sh", "stop.sh"], cwd=folder, env=env, capture_output=True, text=True, timeout=30)
    assert ">>> stop     \t\tOK" in r.stdout and ">>> uninstall\t\tOK" in r.stdout, r.stdout + r.stderr
    assert (tmp_path / "calls").read_text().splitlines()[-3:] == [
        "stop tuvarid.service", "disable tuvarid.service", "daemon-reload"]
    eventually(lambda: not (device_row(server.api, KEY) or {}).get("is_connect"), timeout=30)


@pytest.mark.skipif(not QEMU, reason="qemu-aarch64-static not installed")
def test_linux_arm64_package_runs_under_qemu(server, tmp_path):
    built(server, "linux-arm64")
    # the bridge named by host name: the static C library resolves it without NSS modules
    _, _, data = package(server, server.dev_id, PLATFORMS["linux-arm64"][0], host=f"localhost:{server.web_port}")
    folder = unpack(data, tmp_path / "pkg")
    assert f'ServerAddr = "localhost:{server.bridge_port}"' in (folder / "configs/tvd.toml").read_text()
    with open(tmp_path / "arm.out", "wb") as out:
        proc = subprocess.Popen([QEMU, str(folder / "tuvarid")], cwd="/", stdout=out, stderr=subprocess.STDOUT)
    try:
        tunnel_carries_data(server)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wine(tmp_path):
    """Environment of a private Wine prefix, or a skip where Wine cannot run here."""
    if not WINE:
        pytest.skip("wine64 not installed")
    env = dict(os.environ, WINEPREFIX=str(tmp_path / "wine"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    try:
        r = subprocess.run([WINE, "cmd", "/c", "echo", "ready"], env=env, capture_output=True, timeout=90)
    except subprocess.TimeoutExpired:
        pytest.skip("Wine did not start within 90 s")
    if b"ready" not in r.stdout:
        pytest.skip(f"Wine cannot run here: {r.stderr[-300:]!r}")
    return env


def test_windows_package_under_wine(server, tmp_path):
    built(server, "windows-amd64")
    env = wine(tmp_path)
    wineserver = os.path.join(os.path.dirname(WINE), "wineserver")
    _, _, data = package(server, server.dev_id, PLATFORMS["windows-amd64"][0], host=f"127.0.0.1:{server.web_port}")
    folder = unpack(data, tmp_path / "pkg")
    r = subprocess.run([WINE, str(folder / "tuvarid.exe"), "-v"], env=env, capture_output=True, timeout=60)
    assert r.stdout.strip() == b"v3.0.3", r

    def script(name):
        # output to a file: Wine's service processes, started on the way, keep a pipe open
        out = tmp_path / f"{name}.out"
        with open(out, "wb") as f:
            r = subprocess.run([WINE, "cmd", "/c", f"call {name}"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                               stdout=f, stderr=subprocess.STDOUT, timeout=90)
        text = out.read_text(errors="replace")
        assert r.returncode == 0, text
        return text

    # Wine's services live as long as its server: kept running until the end
    subprocess.run([wineserver, "-p"], env=env, check=True, timeout=30)
    try:
        out = script("start.bat")  # the Service Control Manager starts the daemon as a service
        assert ">>> install  \t\tOK" in out and ">>> start    \t\tOK" in out, out
        tunnel_carries_data(server)
        out = script("stop.bat")
        assert ">>> stop     \t\tOK" in out and ">>> uninstall\t\tOK" in out, out
        crash = folder / "configs" / "logs" / "crash.log"
        assert not crash.exists() or crash.stat().st_size == 0, crash.read_text(errors="replace")
        eventually(lambda: not (device_row(server.api, KEY) or {}).get("is_connect"), timeout=30)

        # started from a console instead: the same program in the foreground
        with open(tmp_path / "wine.out", "wb") as log:
            proc = subprocess.Popen([WINE, str(folder / "tuvarid.exe")], cwd=folder, env=env, stdout=log,
                                    stderr=subprocess.STDOUT)
        try:
            eventually(lambda: (device_row(server.api, KEY) or {}).get("is_connect"), timeout=30)
        finally:
            proc.kill()
            proc.wait()
    finally:
        subprocess.run([wineserver, "-k"], env=env, timeout=30)
