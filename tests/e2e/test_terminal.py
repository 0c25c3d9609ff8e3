"""The browser's SSH and telnet terminals with real tuvaris and tuvarid: a private OpenSSH
server on a loopback port behind the device (its port learnt through the device's command
channel), and a scripted telnet server on the device's port 23."""
import base64
import json
import os
import pwd
import shutil
import socket
import subprocess
import threading
import time

import pytest

import api
from harness import (KEY, TcpEcho, client_record, eventually, free_port, roundtrip, start_server, tunnel_record,
                     wait_connected, write_records)
from ws_client import WebSocket

DEVICE_ID = 5
# One account per test process: runs of other checkouts on the same machine make and
# delete theirs meanwhile.
USER = f"tuvterm{os.getpid()}"
PASSWORD = "Wq7-tuv-term"
SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
RED = "\33[0;0;31m{}\33[0m \n"
AUTH_FAILED = RED.format("身份验证失败，请重新进入")


def need_root():
    if os.geteuid() != 0:
        pytest.skip("needs root: an account for sshd, a listener on port 23")


@pytest.fixture(scope="module")
def account():
    """A throwaway local account with a password, for sshd's password authentication."""
    need_root()
    if not os.path.exists(SSHD) or not shutil.which("useradd"):
        pytest.skip("sshd or useradd missing")
    try:
        pwd.getpwnam(USER)
        subprocess.run(["userdel", USER], check=False)
    except KeyError:
        pass
    subprocess.run(["useradd", "-M", "-d", "/tmp", "-s", "/bin/sh", USER], check=True)
    subprocess.run(["chpasswd"], input=f"{USER}:{PASSWORD}".encode(), check=True)
    yield USER
    subprocess.run(["userdel", USER], check=False)


class Sshd:
    """OpenSSH's server on 127.0.0.1, with its own host key and configuration."""

    def __init__(self, folder, port):
        self.folder, self.port, self.proc = folder, port, None
        folder.mkdir(exist_ok=True)
        os.makedirs("/run/sshd", exist_ok=True)

    def start(self, key_name="host_a"):
        key = self.folder / key_name
        if not key.exists():
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
        cfg = self.folder / "sshd_config"
        cfg.write_text(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {key}\n"
                       f"PidFile {self.folder}/sshd.pid\nUsePAM no\nPasswordAuthentication yes\n"
                       "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nPermitRootLogin no\n"
                       f"AllowUsers {USER}\nStrictModes no\nUseDNS no\n")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(cfg)], stderr=open(self.folder / "sshd.err", "ab"))
        assert eventually(lambda: _accepts(self.port), timeout=10), (self.folder / "sshd.err").read_text()

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(timeout=10)
            self.proc = None


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.fixture
def gw(gateway, tmp_path):
    return terminal_gateway(gateway, tmp_path)


def terminal_gateway(gateway, tmp_path, tunnels=()):
    """A started server and device whose shell commands read the test's sshd configuration;
    tunnels: the device's tunnel records when the server starts."""
    record = client_record(DEVICE_ID, KEY)
    record["Remark"] = json.dumps({"remark": "terminal"})  # a device as the console makes it
    write_records(gateway.configs / ".conf.d", [record], list(tunnels))
    start_server(gateway)
    # the device's "cat /etc/ssh/sshd_config" reads the test's file: a cat of our own first
    # in the daemon's PATH
    bin_dir = tmp_path / "devbin"
    bin_dir.mkdir()
    (bin_dir / "cat").write_text('#!/bin/sh\nif [ "$1" = /etc/ssh/sshd_config ]; then exec /bin/cat "$TUV_SSHD_CONFIG"; fi\n'
                                 'exec /bin/cat "$@"\n')
    (bin_dir / "cat").chmod(0o755)
    gateway.sshd_config = tmp_path / "device_sshd_config"
    gateway.sshd_config.write_text("#Port 22\n")
    d = gateway.device(KEY, web_port=free_port())
    d.start(env={"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                 "TUV_SSHD_CONFIG": str(gateway.sshd_config)})
    wait_connected(gateway)
    gateway.token = api.token(gateway)
    gateway.cl = api.Client(gateway, gateway.token)
    # the device row comes with the first sync pass, the device's host with its announcement
    assert eventually(lambda: api.call(gateway, "GET", f"/v1/tvd/{DEVICE_ID}/status", token=gateway.token)[0] == 200,
                      timeout=20)
    return gateway


class Term:
    """A browser terminal: output arrives in batches, so reads collect text until a
    condition holds."""

    def __init__(self, gw, kind):
        self.ws = WebSocket(gw.web_port, f"/v1/ws/tvd/{DEVICE_ID}/{kind}", timeout=30)
        self.seen = ""

    def send(self, data, binary=False):
        self.ws.send(data, binary)

    def until(self, text, timeout=30):
        """Everything received up to and including the first occurrence of text."""
        deadline = time.time() + timeout
        while text not in self.seen:
            if time.time() > deadline:
                raise AssertionError(f"{text!r} never arrived; got {self.seen!r}")
            op, data = self.ws.recv()
            if op == 8:
                raise AssertionError(f"closed while waiting for {text!r}; got {self.seen!r}")
            self.seen += data.decode()
        at = self.seen.index(text) + len(text)
        out, self.seen = self.seen[:at], self.seen[at:]
        return out

    def type(self, text):
        for ch in text:
            self.send(ch)

    def token(self, tok):
        self.send(base64.b64encode(f"tuvaristoken {tok}".encode()).decode())

    def close(self):
        self.ws.close()


def tunnel_remarks(gw):
    page = gw.cl.ok("GET", f"/devices/{DEVICE_ID}/tunnels?page=1&size=50")
    return sorted((t["remark"], t["target"]) for t in page["items"])


def terminals_ended(gw):
    return sum(1 for r in gw.log_records() if r["msg"] == "terminal ended")


def test_ssh_terminal(gw, account, tmp_path):
    port = free_port()
    sshd = Sshd(tmp_path / "sshd", port)
    sshd.start()
    try:
        gw.sshd_config.write_text(f"Port {port}\n")
        run_ssh_sessions(gw, sshd, port)
    finally:
        sshd.stop()


def run_ssh_sessions(gw, sshd, port):
    t = Term(gw, "ssh")
    # before a token: keystrokes only bring the red error, and nothing is prompted
    t.send("ls")
    assert t.until("\n") == AUTH_FAILED
    t.send("tuvaristoken not-a-token")
    assert t.until("\n") == AUTH_FAILED
    for ping in ("ping", base64.b64encode(b"ping").decode()):
        t.send(ping)
        assert t.until("\n") == "ping OK\n"
    t.send("resize cols=100&rows=30")  # before login: the pseudo-terminal's size

    # the port came from the device's sshd configuration: user and password are asked for
    t.token(gw.token)
    assert t.until("login: ") == "login: "
    t.type(USER + "x")
    t.send("\x7f")
    assert t.until("\b \b").endswith(USER + "x\b \b")
    t.send("\r")
    assert t.until("password: ") == "\npassword: "
    # a wrong password: no echo, delete sends nothing, the error in red, then the prompts again
    t.type("wrong!")
    t.send("\x7f")
    t.send("\r")
    assert t.until("\n") == "\n"
    failed = t.until("login: ")
    assert failed.startswith("\33[0;0;31m") and failed.endswith("\33[0m \nlogin: "), failed
    # the port is asked for now (the failure cleared it)
    t.type(USER)
    t.send("\r")
    t.until("password: ")
    t.type(PASSWORD)
    t.send("\r")
    assert t.until("SSH 端口: ").endswith("\nSSH 端口: ")
    t.type(str(port))
    t.send("\r")
    t.until("$ ")  # the shell's prompt: logged in
    # the pseudo-terminal echoes (the typed line comes back before its output)
    t.type("stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo | sed s/^/mode:/\r")
    assert "| sed s/^/mode:/" in t.until("mode:/")
    t.until("mode:echo\r\n")
    # the pseudo-terminal has the size sent before login
    t.type("stty size\r")
    t.until("30 100")
    # a resize after login: the window becomes rows - 1 by cols
    t.send("resize cols=90&rows=41")
    t.type("stty size\r")
    t.until("40 90")
    remarks = tunnel_remarks(gw)
    assert remarks == [("SSH 临时隧道#temporary", f"127.0.0.1:{port}")]
    t.close()
    # the temporary tunnel goes with the terminal
    assert eventually(lambda: tunnel_remarks(gw) == [], timeout=15)

    # saved credentials: straight to the shell; the password is not stored in the clear
    t = Term(gw, "ssh")
    t.token(gw.token)
    assert t.until("$ ").startswith("Last login")  # no prompts
    t.type("echo saved-$((1+1))\r")
    t.until("saved-2")
    t.close()
    for f in (gw.configs / ".conf.d").iterdir():
        assert PASSWORD.encode() not in f.read_bytes(), f
    assert all(PASSWORD not in str(r) for r in gw.log_records())
    assert any(r["msg"] == "ConnectSSH" and r.get("password_len") == len(PASSWORD) for r in gw.log_records())
    assert eventually(lambda: tunnel_remarks(gw) == [], timeout=15)

    # an existing mapping to the SSH port is used and left alone
    public = free_port()
    gw.cl.ok("POST", f"/devices/{DEVICE_ID}/tunnels", {"port": public, "mode": "tcp", "target": f"127.0.0.1:{port}"})
    t = Term(gw, "ssh")
    t.token(gw.token)
    t.until("$ ")
    t.type("echo mapped-$((2+1))\r")
    t.until("mapped-3")
    ended = terminals_ended(gw)
    t.close()
    assert eventually(lambda: terminals_ended(gw) > ended, timeout=15)
    assert tunnel_remarks(gw) == [("", f"127.0.0.1:{port}")]

    # the device's host key changed: refused in red, naming both fingerprints
    sshd.stop()
    sshd.start("host_b")
    t = Term(gw, "ssh")
    t.token(gw.token)
    refused = t.until("login: ")
    assert "主机密钥已改变" in refused and refused.count("SHA256:") == 2, refused
    t.close()


def test_a_secret_tunnel_leaves_the_device_its_tunnels_and_its_terminal(gateway, tmp_path, account):
    # a secret tunnel without a key, as older consoles made them, is already there
    legacy = tunnel_record(1, DEVICE_ID, "secret", 0, "127.0.0.1:22")
    gw = terminal_gateway(gateway, tmp_path, [legacy])
    path = f"/devices/{DEVICE_ID}/tunnels"
    status, _, answer = gw.cl.call("POST", path, {"mode": "secret", "target": "127.0.0.1:22"})
    assert status == 400 and answer["msg"] == "secret 和 p2p 模式须填写密码", answer
    gw.cl.ok("POST", path, {"mode": "secret", "target": "127.0.0.1:22", "password": "Sesame-Key-1"})
    gw.cl.ok("POST", path, {"mode": "p2p", "target": "127.0.0.1:22", "password": "Sesame-Key-2"})

    # new TCP tunnels still come, and carry traffic
    echo, public = TcpEcho(), free_port()
    gw.cl.ok("POST", path, {"port": public, "mode": "tcp", "target": f"127.0.0.1:{echo.port}"})
    assert eventually(lambda: roundtrip(public) == b"hello tunnel")

    # and the terminal gets its temporary tunnel to the device's SSH port
    port = free_port()
    sshd = Sshd(tmp_path / "sshd", port)
    sshd.start()
    try:
        gw.sshd_config.write_text(f"Port {port}\n")
        t = Term(gw, "ssh")
        t.token(gw.token)
        t.until("login: ")
        t.type(USER + "\r")
        t.until("password: ")
        t.type(PASSWORD + "\r")
        t.until("$ ")
        assert ("SSH 临时隧道#temporary", f"127.0.0.1:{port}") in tunnel_remarks(gw)
        modes = sorted(r["mode"] for r in gw.cl.ok("GET", f"{path}?page=1&size=50")["items"])
        assert modes == ["P2P", "SECRET", "SECRET", "TCP", "TCP"]  # the terminal's among them
        t.type("echo through-$((3+4))\r")
        t.until("through-7")
        t.close()
    finally:
        sshd.stop()
    assert eventually(lambda: "SSH 临时隧道#temporary" not in dict(tunnel_remarks(gw)), timeout=15)


# ---- telnet ----

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


class TelnetScript:
    """A telnet server on the device's port 23 that negotiates, greets, and records what
    the client sends."""

    GREETING = bytes([IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 31, IAC, DO, 24, IAC, SB, 24, 1, IAC, SE]) + \
        "grüße ".encode() + b"\xc3A" + bytes([IAC, IAC]) + b"\r\nlogin: "

    def __init__(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.listener.bind(("127.0.0.1", 23))
        except OSError as e:
            pytest.skip(f"port 23 not available: {e}")
        self.listener.listen(4)
        self.got = b""
        self.conn = None
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            self.conn, _ = self.listener.accept()
        except OSError:
            return
        self.conn.sendall(self.GREETING)
        while True:
            try:
                d = self.conn.recv(4096)
            except OSError:
                return
            if not d:
                return
            self.got += d
            if b"\n" in d:
                self.conn.sendall(b"got:" + d)

    def close(self):
        self.listener.close()
        if self.conn:
            self.conn.close()


def test_telnet_terminal(gw):
    need_root()
    server = TelnetScript()
    try:
        t = Term(gw, "telnet")
        t.send("ls\r")
        assert t.until("\n") == AUTH_FAILED
        t.token(gw.token)
        # the greeting as UTF-8: a stray byte and an escaped 255 each become U+FFFD
        assert t.until("login: ") == "grüße \ufffdA\ufffd\r\nlogin: "
        # automatic login: root, then the telnet password of the settings
        t.until("got:Tk7wq2Vx9\n")
        answers = bytes([IAC, DO, 1, IAC, DO, 3, IAC, WILL, 31, IAC, SB, 31]) + bytes([255] * 8) + \
            bytes([IAC, SE, IAC, WONT, 24])
        assert eventually(lambda: server.got.startswith(answers + b"root\n"), timeout=5), server.got
        # typed bytes go as they are, 255 doubled; a resize is typed input on telnet
        t.send(b"a\xffb\n", binary=True)
        t.send("resize cols=1&rows=1\n")
        assert eventually(lambda: server.got.endswith(b"a\xff\xffb\nresize cols=1&rows=1\n"), timeout=5), server.got
        assert tunnel_remarks(gw) == [("Telnet 临时隧道#temporary", "127.0.0.1:23")]
        t.close()
        assert eventually(lambda: tunnel_remarks(gw) == [], timeout=15)
    finally:
        server.close()


def test_telnet_terminal_with_a_real_telnetd(gw, tmp_path):
    """inetutils' telnetd on the device's port 23 (socat hands it each connection), with
    a shell in place of /bin/login."""
    need_root()
    telnetd, socat = "/usr/sbin/telnetd", shutil.which("socat")
    if not os.path.exists(telnetd) or not socat:
        pytest.skip("telnetd (inetutils-telnetd) or socat missing")
    if _accepts(23):
        pytest.skip("port 23 is taken")
    login = tmp_path / "login.sh"
    login.write_text("#!/bin/sh\necho telnetd-shell-ready\nexec /bin/sh\n")
    login.chmod(0o755)
    proc = subprocess.Popen([socat, "TCP-LISTEN:23,bind=127.0.0.1,reuseaddr,fork",
                             f"EXEC:{telnetd} -h -E {login},nofork"], stderr=subprocess.DEVNULL)
    try:
        assert eventually(lambda: _accepts(23), timeout=10)
        t = Term(gw, "telnet")
        t.token(gw.token)
        t.until("telnetd-shell-ready")
        t.type("echo real-$((3*4))\n")
        t.until("real-12")
        t.close()
        assert eventually(lambda: tunnel_remarks(gw) == [], timeout=15)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
