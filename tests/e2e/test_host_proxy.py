"""The host proxy end to end: tuvaris and tuvarid on 127.0.0.1, host mappings seeded into
configs/.conf.d, real HTTP/1.1 origins behind the daemon, curl and raw sockets in front of
the shared port."""
import base64
import http.client
import json
import signal
import socket
import subprocess
import threading
import time

import pytest

from harness import (KEY, TcpService, client_record, eventually, host_record, post_chunked, raw_exchange,
                     read_until_closed, start_server, wait_connected, write_records)

PAGE = "<html>no such site here</html>"
FALLBACK = "来到无人的荒漠~".encode()


def headers_of(doc):
    return {k.lower(): v for k, v in doc["headers"]}


def get(conn, host, path, method="GET", headers=None, body=None):
    h = {"Host": host}
    h.update(headers or {})
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    return r.status, (json.loads(data) if r.status == 200 and data else data)


def start_with_device(gw):
    start_server(gw)
    gw.device(KEY).start()
    wait_connected(gw)


@pytest.fixture
def mapped(gateway, origins):
    """Four mappings of one device, served once the first answers: *.web.test (origin a),
    api.web.test/v1 (b), rewrite.test (c, with host and header changes) and
    https-only.test; an error page of its own. gw.port is the shared port, gw.curl(url,
    *args) asks curl by name (a JSON answer decoded)."""
    a, b, c = origins("a"), origins("b"), origins("c")
    page_dir = gateway.root / "web" / "static" / "page"
    page_dir.mkdir(parents=True)
    (page_dir / "error.html").write_text(PAGE)
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [], [
        host_record(1, 1, "*.web.test", f"127.0.0.1:{a.port}"),
        host_record(2, 1, "api.web.test", f"127.0.0.1:{b.port}", location="/v1"),
        host_record(3, 1, "rewrite.test", f"127.0.0.1:{c.port}", host_change="inner.lan",
                    header_change="X-Token:abc\nX-Url:http://elsewhere\nx-lower:  two spaces"),
        host_record(4, 1, "https-only.test", f"127.0.0.1:{a.port}", scheme="https"),
    ])
    start_with_device(gateway)
    gateway.port = gateway.bridge_port

    def curl(url, *args):
        r = subprocess.run(["curl", "-s", "-m", "10", "--resolve", f"{url.split('/')[2]}:127.0.0.1", *args, url],
                           capture_output=True)
        return json.loads(r.stdout) if r.stdout.startswith(b"{") else r.stdout

    gateway.curl = curl
    assert eventually(lambda: isinstance(curl(f"http://x.web.test:{gateway.port}/p"), dict))
    return gateway


def test_the_wildcard_and_the_longest_location_through_curl_by_name(mapped):
    curl, port = mapped.curl, mapped.port
    assert curl(f"http://x.web.test:{port}/p")["origin"] == "a"
    assert curl(f"http://api.web.test:{port}/v1/items?q=1")["origin"] == "b"
    assert curl(f"http://api.web.test:{port}/v1/items?q=1")["path"] == "/v1/items?q=1"
    assert curl(f"http://api.web.test:{port}/other")["origin"] == "a"  # Location /v1 does not fit: wildcard
    # a PUT is proxied with its body
    put = curl(f"http://x.web.test:{port}/put", "-X", "PUT", "--data-binary", "payload")
    assert (put["method"], put["body"]) == ("PUT", "payload")


def test_one_browser_connection_keeps_its_device_stream_until_the_host_switches(mapped):
    # two requests share one device stream, the third switches host
    conn = http.client.HTTPConnection("127.0.0.1", mapped.port, timeout=10)
    s1, d1 = get(conn, "x.web.test", "/one")
    sock = conn.sock
    s2, d2 = get(conn, "y.web.test", "/two", method="POST", body=b"chunk me")
    s3, d3 = get(conn, "api.web.test", "/v1/three")
    s4, d4 = get(conn, "x.web.test", "/four")
    assert conn.sock is sock, "the browser connection stayed open throughout"
    assert (s1, s2, s3, s4) == (200, 200, 200, 200)
    assert [d["origin"] for d in (d1, d2, d3, d4)] == ["a", "a", "b", "a"]
    assert d1["peer"] == d2["peer"], "same mapping: one device stream"
    assert d4["peer"] != d1["peer"], "after the switch back a new stream"
    assert d2["body"] == "chunk me"
    # origin headers on plain HTTP: the remote address after an earlier X-Forwarded-For;
    # X-Real-IP is the remote address alone, whatever the sender wrote in it
    _, d5 = get(conn, "x.web.test", "/xff", headers={"X-Forwarded-For": "10.0.0.1", "X-Real-IP": "10.9.9.9"})
    h5 = headers_of(d5)
    assert h5["x-forwarded-for"] == "10.0.0.1, 127.0.0.1"
    assert h5["x-real-ip"] == "127.0.0.1"
    assert h5["user-agent"].startswith("tuvaris-host-proxy/")  # none was sent
    # a chunked request body passes with its framing
    r = post_chunked(conn, "x.web.test", "/chunked", b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
    assert json.loads(r.read())["body"] == "hello world"
    conn.close()


def test_host_change_and_header_change_lines(mapped):
    # a value with a colon is ignored
    conn = http.client.HTTPConnection("127.0.0.1", mapped.port, timeout=10)
    _, d = get(conn, "rewrite.test", "/r", headers={"User-Agent": "mine"})
    h = headers_of(d)
    assert h["host"] == "inner.lan"
    assert h["x-token"] == "abc"
    assert h["x-lower"] == "two spaces"  # sent as "X-Lower:  two spaces"; the origin trims
    assert "x-url" not in h
    assert h["user-agent"] == "mine"
    conn.close()


def test_an_unknown_host_gets_the_404_head_and_the_error_page_then_the_connection_closes(mapped):
    port = mapped.port
    # the 404 head with bare line feeds
    got = raw_exchange(port, b"GET / HTTP/1.1\r\nHost: nobody.test\r\n\r\n")
    assert got == b"HTTP/1.1 404 Not Found\n\n" + PAGE.encode()
    # a mapping of another scheme is not found over plain HTTP
    got = raw_exchange(port, f"GET / HTTP/1.1\r\nHost: https-only.test:{port}\r\n\r\n".encode())
    assert got.startswith(b"HTTP/1.1 404 Not Found\n\n")
    mapped.wait_log("the url can't be parsed!")


def test_a_later_request_for_an_unknown_host_gets_the_pending_answer_then_the_connection_closes(mapped):
    got = raw_exchange(mapped.port, b"GET /ok HTTP/1.1\r\nHost: x.web.test\r\n\r\n"
                                    b"GET / HTTP/1.1\r\nHost: nobody.test\r\n\r\n")
    assert got.startswith(b"HTTP/1.0 200 OK") or got.startswith(b"HTTP/1.1 200 OK")
    assert got.count(b"HTTP/1.") == 1 and b"404" not in got.split(b"\r\n\r\n", 1)[0]
    mapped.wait_log("the url %s %s %s can't be parsed!")


def test_patch_falls_to_the_tls_class_which_fails(mapped):
    # PATCH starts like no HTTP method the shared port knows
    assert raw_exchange(mapped.port, b"PATCH /x HTTP/1.1\r\nHost: x.web.test\r\n\r\n") == b""


def test_forwarded_requests_are_logged_with_their_target(mapped):
    # the logger samples repeated lines: the fixture's first request is logged
    def forwarded():
        return [r for r in mapped.log_records()
                if r["msg"] == "%s request, method %s, host %s, url %s, remote address %s, target %s"]
    recs = eventually(forwarded)
    assert all(r["target"].startswith("127.0.0.1:") and r["scheme"] == "http" for r in recs)


@pytest.fixture
def certs(tmp_path):
    """A certificate for secure.test and one for other.test, made by openssl req."""
    out = {}
    for name in ("secure.test", "other.test"):
        crt, key = tmp_path / f"{name}.crt", tmp_path / f"{name}.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}",
                        "-keyout", str(key), "-out", str(crt)], check=True, capture_output=True)
        out[name] = (crt, key)
    return out


@pytest.fixture
def tls(gateway, origins, certs):
    """Mappings with certificates, served once secure.test answers over TLS: secure.test
    (its certificate), nocert.test (none), badcert.test (a key of another certificate)
    and http-only.test (plain HTTP only). gw.port is the shared port; gw.curl(host, path,
    *args) asks curl over HTTPS by name, trusting secure.test's certificate."""
    a = origins("a")
    crt, key = certs["secure.test"]
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [], [
        host_record(1, 1, "secure.test", f"127.0.0.1:{a.port}", cert=str(crt), key=str(key)),
        host_record(2, 1, "nocert.test", f"127.0.0.1:{a.port}"),
        host_record(3, 1, "badcert.test", f"127.0.0.1:{a.port}", cert=str(crt),
                    key=str(certs["other.test"][1])),
        host_record(4, 1, "http-only.test", f"127.0.0.1:{a.port}", scheme="http", cert=str(crt), key=str(key)),
    ])
    start_with_device(gateway)
    port = gateway.port = gateway.bridge_port

    def curl(host, path="/", *args):
        return subprocess.run(["curl", "-s", "-m", "10", "--resolve", f"{host}:{port}:127.0.0.1",
                               "--cacert", str(crt), *args, f"https://{host}:{port}{path}"], capture_output=True)

    gateway.curl = curl
    eventually(lambda: curl("secure.test", "/s?x=1").stdout)
    return gateway


def test_https_is_answered_through_the_mapping_without_origin_headers(tls):
    doc = json.loads(tls.curl("secure.test", "/s?x=1").stdout)
    assert (doc["origin"], doc["path"]) == ("a", "/s?x=1")
    h = headers_of(doc)
    assert "x-forwarded-for" not in h and "x-real-ip" not in h, "no origin headers over HTTPS"


def test_keep_alive_over_tls(tls):
    # two URLs on one connection, served by the certificate's TLS server
    r = tls.curl("secure.test", "/1", "-o", "/dev/null", "-w", "%{num_connects}\n", f"https://secure.test:{tls.port}/2",
                 "-o", "/dev/null")
    assert r.stdout.split() == [b"1", b"0"]


def test_tls_speaks_http_1_1_only(tls):
    # no HTTP/2 is negotiated
    r = tls.curl("secure.test", "/", "--http2", "-o", "/dev/null", "-w", "%{http_version}")
    assert r.stdout == b"1.1"


def test_a_server_name_no_mapping_has_is_closed(tls):
    assert tls.curl("unknown.test", "/").returncode != 0
    tls.wait_log("the url can't be parsed!")


def test_a_mapping_without_certificate_files_and_no_default_certificate_is_closed(tls):
    # with the error logged
    assert tls.curl("nocert.test").returncode != 0
    tls.wait_log("the key %s cert %s file is not exist")


def test_a_tls_connection_without_a_server_name_is_closed(tls):
    # no default certificate here
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{tls.port}", "-noservername"],
                       input=b"", capture_output=True, timeout=15)
    assert b"BEGIN CERTIFICATE" not in r.stdout


def test_a_certificate_that_cannot_be_used_closes_the_connection(tls):
    # closed, not left waiting (curl's exit code 28 would be its own time-out)
    for _ in range(2):
        assert tls.curl("badcert.test", "/", "-k").returncode not in (0, 28)
    tls.wait_log('https.NewServer(0, "https").ServeTLS(l, certFile, keyFile)')


def test_a_mapping_for_plain_http_only_is_not_served_over_tls(tls):
    assert tls.curl("http-only.test").returncode != 0


def test_the_error_page_of_the_tls_side_is_the_bare_404_head(tls):
    r = tls.curl("secure.test", "/", "-H", "Host: nobody.test", "-i")
    assert r.stdout == b"HTTP/1.1 404 Not Found\n\n"


def test_connection_limit_counts_a_connection_once(gateway, origins):
    a = origins("a")
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY, max_conn=2)], [], [
        host_record(1, 1, "one.test", f"127.0.0.1:{a.port}"),
        host_record(2, 1, "two.test", f"127.0.0.1:{a.port}"),
    ])
    start_with_device(gateway)
    port = gateway.bridge_port
    first = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    assert eventually(lambda: get(first, "one.test", "/")[0] == 200)
    # switching between mappings of the client leaves the connection counted once
    for name in ("two.test", "one.test", "two.test"):
        assert get(first, name, "/")[0] == 200
    second = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    assert get(second, "one.test", "/")[0] == 200
    # a third browser connection is over MaxConn 2: 404 head and the built-in page
    got = raw_exchange(port, b"GET / HTTP/1.1\r\nHost: one.test\r\n\r\n")
    assert got == b"HTTP/1.1 404 Not Found\n\n" + FALLBACK
    assert any(r.get("err") == "Connections exceed the current client limit" for r in gateway.log_records()
               if r["msg"] == "when https connection")
    first.close()
    # once one ended its slot is free again
    assert eventually(lambda: get(http.client.HTTPConnection("127.0.0.1", port, timeout=10), "one.test", "/")[0]
                      == 200)
    second.close()


def test_device_vanishing_mid_response_ends_the_browser_connection(gateway, origins):
    """The origin sends part of a long answer; the daemon is killed; the browser
    connection is closed instead of hanging."""
    started = threading.Event()

    class Slow(threading.Thread):
        def __init__(self):
            super().__init__(daemon=True)
            self.sock = socket.socket()
            self.sock.bind(("127.0.0.1", 0))
            self.sock.listen(8)
            self.port = self.sock.getsockname()[1]

        def run(self):
            while True:
                c, _ = self.sock.accept()
                c.recv(65536)
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + b"x" * 65536)
                started.set()
                time.sleep(60)

    slow = Slow()
    slow.start()
    probe = origins("probe")  # the slow origin serves one request only: readiness is asked here
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [],
                  [host_record(1, 1, "slow.test", f"127.0.0.1:{slow.port}"),
                   host_record(2, 1, "probe.test", f"127.0.0.1:{probe.port}")])
    start_server(gateway)
    dev = gateway.device(KEY)
    dev.start()
    wait_connected(gateway)
    eventually(lambda: get(http.client.HTTPConnection("127.0.0.1", gateway.bridge_port, timeout=10),
                           "probe.test", "/")[0] == 200)
    with socket.create_connection(("127.0.0.1", gateway.bridge_port), timeout=20) as s:
        s.sendall(b"GET /big HTTP/1.1\r\nHost: slow.test\r\n\r\n")
        assert started.wait(10)
        first = s.recv(65536)
        assert first.startswith(b"HTTP/1.1 200 OK")
        dev.stop(signal.SIGKILL)
        got = read_until_closed(s, limit=100000000)
        assert len(got) < 100000000


def test_device_host_name_reaches_the_devices_web_port(gateway, origins):
    """The daemon announces its web port as <key>.<device host suffix>; the host proxy
    serves that name (the path the device-access features take). An origin stands on the
    announced port for the daemon's local web service."""
    local = origins("device-web")
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [])
    start_server(gateway)
    dev = gateway.device(KEY)
    toml = dev.root / "configs" / "tvd.toml"
    toml.write_text(toml.read_text().replace("Port = 0", f"Port = {local.port}"))
    dev.start()
    wait_connected(gateway)
    name = f"{KEY}.dev.tuvaris.internal"
    conn = http.client.HTTPConnection("127.0.0.1", gateway.bridge_port, timeout=10)

    def ask():
        try:
            status, doc = get(conn, name, "/command")
        except (http.client.HTTPException, OSError):
            conn.close()
            return None
        return doc if status == 200 else None

    doc = eventually(ask, timeout=15)
    assert (doc["origin"], doc["path"]) == ("device-web", "/command")


def test_proxy_credentials_of_the_client(gateway, origins):
    a = origins("a")
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY, user="u", password="p")], [],
                  [host_record(1, 1, "locked.test", f"127.0.0.1:{a.port}")])
    start_with_device(gateway)
    port = gateway.bridge_port
    # without credentials: the exact 125-byte answer, then the connection is closed
    got = raw_exchange(port, b"GET / HTTP/1.1\r\nHost: locked.test\r\n\r\n")
    assert len(got) == 125 and got.startswith(b"HTTP/1.1 401 Unauthorized\n")
    gateway.wait_log("auth error")
    cred = base64.b64encode(b"u:p").decode()
    for header in ("Authorization", "Proxy-Authorization"):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        status, doc = eventually(lambda: get(conn, "locked.test", "/in", headers={header: f"Whatever {cred}"}))
        assert (status, doc["origin"]) == (200, "a"), (status, doc)
        conn.close()


class SwitchingOrigin(TcpService):
    """An origin that switches protocols on "Upgrade: websocket" (101, then echoes raw
    bytes) unless the path is /refuse, which gets an ordinary 403; other requests get 200
    with the path. Keeps one connection open across requests."""

    def __init__(self):
        self.closed = threading.Event()
        super().__init__()

    def handle(self, c):
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
            head, buf = buf.split(b"\r\n\r\n", 1)
            path = head.split(b" ")[1]
            if b"upgrade: websocket" in head.lower() and path != b"/refuse":
                c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
                while True:  # raw echo, bytes that came with the head first
                    if buf:
                        c.sendall(buf)
                    buf = c.recv(65536)
                    if not buf:
                        self.closed.set()
                        return
            status = b"403 Forbidden" if path == b"/refuse" else b"200 OK"
            c.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: " + str(len(path)).encode() + b"\r\n\r\n" + path)


UPGRADE = (b"Host: ws.test\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def split_head(s):
    """(head, what came after it) of the next answer on s."""
    got = b""
    while b"\r\n\r\n" not in got:
        d = s.recv(65536)
        assert d, got
        got += d
    return got.split(b"\r\n\r\n", 1)


def read_exactly(s, rest, n):
    while len(rest) < n:
        d = s.recv(65536)
        assert d, rest
        rest += d
    return rest


@pytest.fixture
def switching(gateway):
    """ws.test mapped to a SwitchingOrigin (gw.origin), served once a plain request passes."""
    gateway.origin = SwitchingOrigin()
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [],
                  [host_record(1, 1, "ws.test", f"127.0.0.1:{gateway.origin.port}")])
    start_with_device(gateway)

    def plain_ok():
        c = http.client.HTTPConnection("127.0.0.1", gateway.bridge_port, timeout=10)
        c.request("GET", "/ok", headers={"Host": "ws.test"})
        return c.getresponse().status == 200

    assert eventually(plain_ok)
    return gateway


def test_a_refused_protocol_switch_leaves_an_http_connection(switching):
    """A websocket handshake the device's web service refuses: the same connection serves
    the next request."""
    s = socket.create_connection(("127.0.0.1", switching.bridge_port), timeout=10)
    s.sendall(b"GET /refuse HTTP/1.1\r\n" + UPGRADE)
    head, rest = split_head(s)
    assert head.startswith(b"HTTP/1.1 403"), head
    rest = read_exactly(s, rest, len(b"/refuse"))
    s.sendall(b"GET /after HTTP/1.1\r\nHost: ws.test\r\n\r\n")
    head, rest = split_head(s)
    assert head.startswith(b"HTTP/1.1 200") and read_exactly(s, rest, 6) == b"/after"
    s.close()


def test_a_protocol_switch_turns_the_connection_into_a_raw_pipe(switching):
    """A websocket handshake answered 101 by the device's web service: bytes sent right
    behind the head and later ones come back unchanged, both ways."""
    s = socket.create_connection(("127.0.0.1", switching.bridge_port), timeout=10)
    s.sendall(b"GET /chat HTTP/1.1\r\n" + UPGRADE + b"early\x00\x81")
    head, rest = split_head(s)
    assert head.startswith(b"HTTP/1.1 101"), head
    assert read_exactly(s, rest, 7) == b"early\x00\x81"
    payload = bytes(range(256)) * 400
    s.sendall(payload)
    assert read_exactly(s, b"", len(payload)) == payload
    s.close()
    assert switching.origin.closed.wait(10), "the end of the browser side reaches the origin"
