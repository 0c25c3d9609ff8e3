"""A release server on 127.0.0.1 for the self-update tests (HEAD of the latest-release page
answers 302 to a tag URL; the archive and its detached signature beside it), an Ed25519
signer made with openssl, a private install under a stand-in service manager and a
reader of the update's event stream."""
import http.client
import socket
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

import api
from harness import Install, eventually

NEWER = "v3.0.4"  # a tag newer than src/base/version.hpp's
OLD_INDEX = b"<html>the old console</html>\n"  # the console of a fresh install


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
