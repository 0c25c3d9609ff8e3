"""The web port of the real server: unknown paths, health, console files, request log, HTTP/2."""
import gzip
import json
import socket
import struct
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import pytest

import api


APP_JS = "console.log(1);\n" * 300
APP_JS_GZ = gzip.compress(APP_JS.encode(), mtime=0)  # one copy: gzip stamps its time


@pytest.fixture
def web(install):
    install.write_config()
    www = install.root / "www"
    (www / "assets").mkdir(parents=True)
    (www / "index.html").write_text("<html>console</html>")
    (www / "assets" / "app.js").write_text(APP_JS)
    # what the console's build writes beside its files
    (www / "assets" / "app.js.gz").write_bytes(APP_JS_GZ)
    (www / "assets" / "app.js.br").write_bytes(b"brotli stand-in")
    (www / "index.html.gz").write_bytes(gzip.compress(b"<html>console</html>"))
    (www / "favicon.svg").write_text("<svg/>")
    (www / "assets" / "logo.png").write_bytes(b"\x89PNG" + b"\0" * 3000)
    install.start()
    install.wait_http("/v1/health")
    yield install
    install.stop()


def fetch(inst, path, headers=None, method="GET"):
    req = urllib.request.Request(f"http://127.0.0.1:{inst.web_port}{path}", headers=headers or {}, method=method)

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *a, **k):
            return None

    opener = urllib.request.build_opener(NoRedirect)
    try:
        r = opener.open(req, timeout=5)
    except urllib.error.HTTPError as e:
        r = e
    return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read()


def test_unknown_paths_root_and_health(web):
    status, headers, body = fetch(web, "/nonexistent")
    assert status == 404
    assert json.loads(body) == "来到了无人的荒漠"
    assert fetch(web, "/v1/health", method="DELETE")[0] == 404  # wrong method: unknown path
    status, headers, _ = fetch(web, "/")
    assert (status, headers["location"]) == (307, "/admin/")
    status, headers, _ = fetch(web, "/v1/health/")
    assert (status, headers["location"]) == (301, "/v1/health")
    status, _, body = fetch(web, "/v1/health")
    health = json.loads(body)
    assert list(health) == ["App", "StartAt", "Now", "Version"]
    assert health["App"] == "tuvaris" and health["Version"] == "v3.0.3"


def test_console_files_compressed_by_the_build_and_cached(web):
    immutable = "public, max-age=31536000, immutable"
    # the copy the browser accepts, chosen by Accept-Encoding; nothing compressed per request
    for accept, encoding, body in [
        ("gzip, deflate, br", "br", b"brotli stand-in"),
        ("gzip", "gzip", APP_JS_GZ),
        ("br;q=0, gzip;q=0.5", "gzip", APP_JS_GZ),
        ("identity", None, APP_JS.encode()),
        (None, None, APP_JS.encode()),
    ]:
        status, headers, got = fetch(web, "/admin/assets/app.js", {"Accept-Encoding": accept} if accept else {})
        assert status == 200, accept
        assert headers.get("content-encoding") == encoding, accept
        assert headers["content-type"].startswith("text/javascript") or \
            headers["content-type"].startswith("application/javascript"), headers
        assert (headers["cache-control"], headers["vary"]) == (immutable, "Accept-Encoding")
        assert got == body, accept
    # Range and conditional requests on the copy that is sent
    status, headers, got = fetch(web, "/admin/assets/app.js", {"Accept-Encoding": "gzip", "Range": "bytes=0-9"})
    assert (status, got) == (206, APP_JS_GZ[:10])
    status, headers, _ = fetch(web, "/admin/assets/app.js", {"Accept-Encoding": "gzip"})
    assert fetch(web, "/admin/assets/app.js", {"Accept-Encoding": "gzip", "If-None-Match": headers["etag"]})[0] == 304
    _, plain, _ = fetch(web, "/admin/assets/app.js")
    assert plain["etag"] != headers["etag"]
    # the page that names the assets is checked on every visit
    status, headers, got = fetch(web, "/admin/", {"Accept-Encoding": "gzip"})
    assert (status, headers["cache-control"], headers["content-encoding"]) == (200, "no-cache", "gzip")
    assert gzip.decompress(got) == b"<html>console</html>"
    assert headers["content-type"].startswith("text/html")
    # other files keep the short lifetime; a file without copies goes as it is
    _, headers, got = fetch(web, "/admin/favicon.svg", {"Accept-Encoding": "gzip"})
    assert headers["cache-control"] == "max-age=60" and "content-encoding" not in headers and got == b"<svg/>"
    _, headers, got = fetch(web, "/admin/assets/logo.png", {"Accept-Encoding": "gzip"})
    assert "content-encoding" not in headers and got.startswith(b"\x89PNG")
    status, _, body = fetch(web, "/admin/nothing.js")
    assert (status, json.loads(body)) == (404, "来到了无人的荒漠")
    status, headers, _ = fetch(web, "/admin")
    assert (status, headers["location"]) == (301, "/admin/")


def test_bearer_failures_and_request_log(web):
    status, _, body = fetch(web, "/v1/anything?token=secret-value&x=%E4%BD%A0")
    assert status == 404
    fetch(web, "/admin/")
    status, _, _ = fetch(web, "/v1/health?token=abc")
    assert status == 200
    web.wait_log("Bad")
    rec = [r for r in web.log_records() if r["msg"] == "OK" and r.get("query")][-1]
    assert rec["method"] == "GET" and rec["path"] == "/v1/health"
    assert rec["query"] == "token=" and rec["remoteaddr"] == "127.0.0.1" and rec["statuscode"] == 200
    assert len(rec["trace_id"]) == 32 and isinstance(rec["since"], int)
    bad = [r for r in web.log_records() if r["msg"] == "Bad"]
    assert bad and bad[0]["path"] == "/v1/anything" and bad[0]["statuscode"] == 404
    assert bad[0]["query"] == "token=&x=你" and "err" not in bad[0]
    # nothing is logged for the console's files, and no token value anywhere
    records = web.log_records()
    assert not any(r.get("path", "").startswith("/admin/") for r in records)
    assert "secret-value" not in json.dumps(records)


def curl(*args):
    return subprocess.run(["curl", "-s", *args], capture_output=True, text=True, timeout=10)


def test_cleartext_http2(web):
    base = f"http://127.0.0.1:{web.web_port}"
    r = curl("-i", "--http2-prior-knowledge", base + "/v1/health")
    assert r.stdout.startswith("HTTP/2 200"), r.stdout
    assert json.loads(r.stdout.split("\n\n", 1)[1])["App"] == "tuvaris"
    r = curl("-i", "--http2", base + "/nonexistent")  # Upgrade: h2c
    assert "HTTP/1.1 101 Switching Protocols" in r.stdout
    assert "HTTP/2 404" in r.stdout and r.stdout.endswith('"来到了无人的荒漠"')
    r = curl("--http2-prior-knowledge", "--compressed", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
             base + "/admin/assets/app.js")
    assert r.stdout == "2 200"
    r = curl("--http2-prior-knowledge", "-X", "POST", "-H", "Content-Type: application/json", "-d", "{}",
             "-w", " %{http_code}", base + "/v1/health")
    assert r.stdout.endswith(" 404")


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def test_http2_streams_share_one_connection(web):
    def request_headers(path):
        # HPACK: :method GET, :scheme http, :path literal, :authority literal
        return bytes([0x82, 0x86, 0x04, len(path)]) + path.encode() + bytes([0x01, 9]) + b"127.0.0.1"

    s = socket.create_connection(("127.0.0.1", web.web_port), timeout=5)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0))
    s.sendall(h2_frame(1, 0x5, 1, request_headers("/v1/health")) + h2_frame(1, 0x5, 3, request_headers("/nope")))
    buf, bodies, ended = b"", {}, set()
    while ended != {1, 3}:
        data = s.recv(65536)
        assert data, "connection closed early"
        buf += data
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            n = int.from_bytes(buf[:3], "big")
            kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big")
            payload, buf = buf[9:9 + n], buf[9 + n:]
            if kind == 0:
                bodies[sid] = bodies.get(sid, b"") + payload
            if kind in (0, 1) and flags & 1:
                ended.add(sid)
    s.close()
    assert json.loads(bodies[1])["App"] == "tuvaris"
    assert json.loads(bodies[3]) == "来到了无人的荒漠"


def test_event_stream_route(web):
    """GET /v1/sse answers a standing event stream through the whole global chain (gzip
    asked for and not applied); without a stream name it is refused, and so is a name
    the server never made when no login comes along."""
    assert fetch(web, "/v1/sse")[0] == 400
    assert fetch(web, "/v1/sse?stream=update-1")[0] == 404
    tok = urllib.parse.quote("Bearer " + api.token(web))
    with socket.create_connection(("127.0.0.1", web.web_port), timeout=5) as s:
        s.sendall(b"GET /v1/sse?stream=update-1&token=" + tok.encode() +
                  b" HTTP/1.1\r\nHost: t\r\nAccept: text/event-stream\r\nAccept-Encoding: gzip\r\n\r\n")
        got = b""
        while b": open" not in got:
            d = s.recv(4096)
            assert d, got
            got += d
        head = got.split(b"\r\n\r\n", 1)[0].lower()
        assert head.startswith(b"http/1.1 200")
        assert b"content-type: text/event-stream" in head and b"transfer-encoding: chunked" in head
        assert b"content-encoding" not in head
