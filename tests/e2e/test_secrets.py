"""No secret at rest in the clear: a whole session of logins (one of them failed), a device,
its SSH credentials, a package download, a device upgrade, tunnels with passwords and an
API app, then every file the server and the daemon wrote (logs, output, the engine's
record files, the database with its WAL) and every text and blob column of the database
are searched for the passwords, tokens and keys the session used, in the clear,
URL-encoded and base64-encoded. Only their sealed forms may be there.

What is not searched for: the device's key (vkey), an identifier the server looks devices
up by (records, devices table, the daemon's host name); it is only kept out of the logs.
The captcha answers are short numbers kept in vcodes until they are used or expire. The
configuration files (tvs.toml, tvd.toml) hold the passwords they are given."""
import base64
import os
import pwd
import shutil
import sqlite3
import subprocess
import urllib.parse

import pytest

import api
from harness import KEY, eventually, free_port
import test_terminal
from test_terminal import DEVICE_ID, SSHD, Sshd, Term, terminal_gateway

# an account of its own, so that the terminal tests of another run may hold theirs
SSH_USER = "tuvsecrets"
SSH_PASSWORD = "Ssh-Pass-4kQz9"

WRONG_PASSWORD = "Wrong-Guess-77x"
VIEWER_PASSWORD = "Viewer-Pass-31w"
SECRET_TUNNEL_PASSWORD = "Tunnel-Secret-8m"
SOCKS_PASSWORD = "Socks-Pass-2v9"
APP_ID = "secretsapp1"


def encodings(secret):
    """The forms a secret may take in a file: plain, URL-encoded, and base64 (standard and
    URL-safe) at each of the three alignments it can have inside a longer encoding."""
    raw = secret.encode()
    forms = {raw, urllib.parse.quote(secret, safe="").encode(), urllib.parse.quote_plus(secret).encode()}
    for shift in range(3):
        enc = base64.b64encode(b"\0" * shift + raw).rstrip(b"=")
        start = (shift * 8 + 5) // 6  # characters that carry bits of the padding
        core = enc[start:] if (len(raw) + shift) % 3 == 0 else enc[start:-1]
        if len(core) >= 8:
            forms |= {core, core.replace(b"+", b"-").replace(b"/", b"_")}
    return forms


@pytest.fixture
def ssh_account(monkeypatch):
    """A local account for sshd's password authentication (the one sshd allows), or None
    where none can be made (the SSH step is then left out)."""
    if os.geteuid() != 0 or not os.path.exists(SSHD) or not shutil.which("useradd"):
        yield None
        return
    try:
        pwd.getpwnam(SSH_USER)
        subprocess.run(["userdel", SSH_USER], check=False)
    except KeyError:
        pass
    subprocess.run(["useradd", "-M", "-d", "/tmp", "-s", "/bin/sh", SSH_USER], check=True)
    subprocess.run(["chpasswd"], input=f"{SSH_USER}:{SSH_PASSWORD}".encode(), check=True)
    monkeypatch.setattr(test_terminal, "USER", SSH_USER)
    yield SSH_USER
    subprocess.run(["userdel", SSH_USER], check=False)


def open_ssh(gw, port):
    """An SSH terminal logged in with typed credentials, which the server then keeps."""
    gw.sshd_config.write_text(f"Port {port}\n")
    t = Term(gw, "ssh")
    t.token(gw.token)
    t.until("login: ")
    t.type(SSH_USER + "\r")
    t.until("password: ")
    t.type(SSH_PASSWORD + "\r")
    t.until("$ ")  # the port comes from the device's sshd configuration
    t.close()
    # the terminal's temporary tunnel goes with it; then the saved credentials log in
    # without prompts
    assert eventually(lambda: not any(r["remark"].startswith("SSH") for r in tunnel_rows(gw)), timeout=15)
    t = Term(gw, "ssh")
    t.token(gw.token)
    t.until("$ ")
    t.close()


def tunnel_rows(gw):
    return gw.cl.ok("GET", f"/devices/{DEVICE_ID}/tunnels?page=1&size=50")["items"]


def session(gw, tmp_path, ssh_user):
    """Runs the session; the secrets it used."""
    secrets = {"the built-in password": "quxol", "the administrator's new password": api.ADMIN_PASSWORD_AFTER_RESET,
               "a wrong password": WRONG_PASSWORD, "a viewer's password": VIEWER_PASSWORD,
               "a secret tunnel's password": SECRET_TUNNEL_PASSWORD, "a SOCKS5 password": SOCKS_PASSWORD}
    for name, value in list(secrets.items()):
        secrets[name + " (as sent)"] = api.password_digest(value)
    secrets["the administrator's login token"] = gw.token

    status, _ = api.login(gw, "admin", password=WRONG_PASSWORD)
    assert status != 200
    api.create_user(gw, gw.token, "viewer", 3, VIEWER_PASSWORD)
    secrets["the viewer's login token"] = api.token(gw, "viewer", VIEWER_PASSWORD)
    cl = gw.cl
    assert cl.ok("POST", "/devices", {"remark": "second", "vkey": "secrets-device-2"}) == {}
    app = cl.ok("POST", "/users/apps", {"app_id": APP_ID, "ips": []})
    secrets["an app's secret"] = app["secret"]

    tunnels = f"/devices/{DEVICE_ID}/tunnels"
    cl.ok("POST", tunnels, {"mode": "secret", "target": "127.0.0.1:22", "password": SECRET_TUNNEL_PASSWORD})
    # a second one with the same key is refused; neither the refusal nor its record carry the key
    status, _, refused = cl.call("POST", tunnels, {"mode": "p2p", "target": "127.0.0.1:22",
                                                   "password": SECRET_TUNNEL_PASSWORD})
    assert status != 200, refused
    cl.ok("POST", tunnels, {"mode": "socks5", "target": ":1", "accounts": [{"user": "su", "password": SOCKS_PASSWORD}]})

    got = cl.ok("GET", f"/devices/{DEVICE_ID}/package-key")
    for k in ("key", "password", "ticket"):
        secrets[f"the package {k}"] = got[k]
    query = urllib.parse.urlencode({"key": got["key"], "system": "linux", "arch": "amd64", "ticket": got["ticket"]})
    api.call(gw, "GET", f"/v1/client/{DEVICE_ID}/zip?{query}")  # a build without the daemons refuses it
    cl.call("POST", f"/devices/{DEVICE_ID}/upgrade")  # the same

    if ssh_user:
        port = free_port()
        sshd = Sshd(tmp_path / "sshd", port)
        sshd.start()
        try:
            open_ssh(gw, port)
        finally:
            sshd.stop()
        secrets["the device's SSH password"] = SSH_PASSWORD
    return secrets


def written_files(gw):
    """What the server and the daemons wrote: every file of their folders but the
    executables and the configuration files."""
    roots = [gw.root] + [d.root for d in gw.devices]
    for root in roots:
        for p in sorted(root.rglob("*")):
            if p.is_file() and p.name not in ("tuvaris", "tuvarid", "tvs.toml", "tvd.toml"):
                yield p


def database_texts(path):
    """(table.column, value) of every text and blob value of the database (its WAL too)."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        for (table,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'"):
            columns = [c[1] for c in db.execute(f'PRAGMA table_info("{table}")')]
            for row in db.execute(f'SELECT * FROM "{table}"'):
                for col, value in zip(columns, row):
                    if isinstance(value, str):
                        value = value.encode()
                    if isinstance(value, bytes):
                        yield f"{table}.{col}", value
    finally:
        db.close()


def found(secrets, places):
    """(secret's name, place) of every form of a secret found in (place, bytes)."""
    forms = {name: encodings(value) for name, value in secrets.items()}
    out = []
    for place, data in places:
        for name, fs in forms.items():
            if any(f in data for f in fs):
                out.append((name, place))
    return out


def test_no_secret_of_a_session_is_kept_in_the_clear(gateway, tmp_path, ssh_account):
    write = gateway.write_config
    gateway.write_config = lambda **kw: write(**{"level": "debug", **kw})  # the most the logs tell
    gw = terminal_gateway(gateway, tmp_path)
    secrets = session(gw, tmp_path, ssh_account)
    gw.stop()
    for d in gw.devices:
        d.stop()

    files = list(written_files(gw))
    assert any(p.name == "data.db" for p in files) and any(p.suffix == ".log" for p in files)
    places = [(str(p.relative_to(tmp_path)), p.read_bytes()) for p in files]
    places += list(database_texts(gw.configs / "data.db"))
    leaks = found(secrets, places)
    assert not leaks, "\n".join(f"{name} in {place}" for name, place in leaks)

    # the device keys are identifiers kept in records and rows, not something to log
    keys = {"the device key": KEY, "the second device's key": "secrets-device-2"}
    logs = [(place, data) for place, data in places if place.endswith((".log", ".out", ".err"))]
    leaks = found(keys, logs)
    assert not leaks, "\n".join(f"{name} in {place}" for name, place in leaks)
