"""Shared fixtures: a private install folder per test, free ports on 127.0.0.1."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

BIN = os.environ.get("TUVARIS_BIN")
SOURCE = Path(os.environ.get("TUVARIS_SOURCE", Path(__file__).resolve().parents[2]))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Install:
    """A folder holding the tuvaris executable and its configs/ beside it."""

    def __init__(self, root: Path):
        if not BIN:
            pytest.skip("TUVARIS_BIN not set")
        self.root = root
        self.exe = root / "tuvaris"
        try:
            os.link(BIN, self.exe)
        except OSError:
            shutil.copy2(BIN, self.exe)
        self.configs = root / "configs"
        self.configs.mkdir()
        self.bridge_port = free_port()
        self.web_port = free_port()
        self.proc = None

    @property
    def toml(self) -> Path:
        return self.configs / "tvs.toml"

    def write_config(self, level="info", extra="", settings=None):
        """The shipped tvs.toml on this install's ports; `settings` replaces values of
        the [Settings] table (e.g. {"LoginPerMinute": 100})."""
        text = (SOURCE / "configs" / "tvs.toml").read_text()
        text = text.replace("Port = 8024", f"Port = {self.bridge_port}", 1)
        text = text.replace("  Port = 8025", f"  Port = {self.web_port}", 1)
        text = text.replace('Level = "info"', f'Level = "{level}"')
        for key, value in (settings or {}).items():
            value = json.dumps(value)
            text, n = re.subn(rf"(?m)^  {key} = .*$", lambda _m: f"  {key} = {value}", text)
            assert n == 1, f"no setting {key} in tvs.toml"
        self.toml.write_text(text + extra)

    def run(self, *args, env=None, timeout=20):
        e = dict(os.environ)
        e.pop("TVS_DEBUG", None)
        e.pop("DEBUG_TUVARIS", None)
        e.update(env or {})
        return subprocess.run([str(self.exe), *args], cwd="/", env=e, capture_output=True,
                              text=True, timeout=timeout)

    def start(self, *args, env=None):
        e = dict(os.environ)
        e.pop("TVS_DEBUG", None)
        e.pop("DEBUG_TUVARIS", None)
        e.update(env or {})
        self.proc = subprocess.Popen([str(self.exe), *args], cwd="/", env=e,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return self.proc

    def stop(self, sig=signal.SIGTERM, timeout=10):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def wait_http(self, path="/", timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                return urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}{path}", timeout=2)
            except urllib.error.HTTPError as e:
                return e
            except OSError:
                time.sleep(0.05)
        raise AssertionError("web port never answered")

    def log_records(self):
        records = []
        for f in sorted((self.configs / "logs").glob("*.log")):
            if f.name == "crash.log":
                continue
            for line in f.read_text().splitlines():
                records.append(json.loads(line))
        return records

    def wait_log(self, msg, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for r in self.log_records():
                if r["msg"] == msg:
                    return r
            time.sleep(0.05)
        raise AssertionError(f"log line {msg!r} never appeared: {self.log_records()}")


@pytest.fixture
def install(tmp_path):
    inst = Install(tmp_path)
    yield inst
    if inst.proc and inst.proc.poll() is None:
        inst.proc.kill()
        inst.proc.wait()
