"""GET /metrics end to end: a real Prometheus scrapes a test server on 127.0.0.1 and its
query API answers what the server counted; promtool checks a scrape; the token rule."""
import json
import os
import shutil
import socket
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import pytest

import api
from harness import (KEY, TcpEcho, client_record, consecutive_free, eventually, free_port, roundtrip, start_server,
                     tunnel_record, wait_connected, write_records)

TOKEN = "scrape-token-0123"


def tool(name):
    """The path of a Prometheus tool, None when it is missing; on CI a missing one fails
    the test."""
    path = shutil.which(name)
    if path is None and os.environ.get("CI") == "true":
        pytest.fail(f"{name} is not installed (scripts/deps.sh installs the prometheus package)")
    return path


def scrape(gw, token=None):
    req = urllib.request.Request(f"http://127.0.0.1:{gw.web_port}/metrics")
    if token is not None:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def sample(text, series):
    """The value of one series line ('name{labels}') in a scrape, None when absent."""
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split(" ")[1])
    return None


def promtool_check(text):
    """promtool finds nothing to complain of in a scrape (no check without promtool)."""
    promtool = tool("promtool")
    if promtool is None:
        return
    r = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and not r.stdout.strip() and not r.stderr.strip(), (r.stdout, r.stderr)


class Prometheus:
    """A prometheus of its own in folder, scraping the server's /metrics every second."""

    def __init__(self, exe, folder, web_port, token=None):
        self.port = free_port()
        folder.mkdir()
        auth = f"    authorization:\n      credentials: {token}\n" if token else ""
        (folder / "prometheus.yml").write_text(
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: tuvaris\n    metrics_path: /metrics\n" + auth +
            f"    static_configs:\n      - targets: ['127.0.0.1:{web_port}']\n")
        with open(folder / "prometheus.out", "ab") as out, open(folder / "prometheus.err", "ab") as err:
            self.proc = subprocess.Popen(
                [exe, f"--config.file={folder / 'prometheus.yml'}",
                 f"--storage.tsdb.path={folder / 'data'}", f"--web.listen-address=127.0.0.1:{self.port}"],
                cwd=folder, stdout=out, stderr=err)

    def query(self, q):
        """The instant vector of a PromQL query: [(labels, value)]."""
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": q})
        with urllib.request.urlopen(url, timeout=5) as r:
            doc = json.load(r)
        assert doc["status"] == "success", doc
        return [(v["metric"], float(v["value"][1])) for v in doc["data"]["result"]]

    def value(self, q):
        """The single value of a query, None while there is none."""
        got = self.query(q)
        return got[0][1] if len(got) == 1 else None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def prometheus(tmp_path):
    started = []

    def start(web_port, token=None):
        """The prometheus; the rest of the test is skipped without one (except on CI)."""
        exe = tool("prometheus")
        if exe is None:
            pytest.skip("prometheus is not installed")
        p = Prometheus(exe, tmp_path / "prometheus", web_port, token)
        started.append(p)
        return p

    yield start
    for p in started:
        p.close()


@pytest.mark.timeout(180)
def test_prometheus_sees_the_device_and_the_tunnels_bytes(gateway, prometheus):
    echo = TcpEcho()
    port = free_port()
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)],
                  [tunnel_record(7, 1, "tcp", port, f"127.0.0.1:{echo.port}")])
    gateway.write_config(settings={"MetricsToken": TOKEN})
    gateway.start()
    gateway.wait_log("run")
    eventually(lambda: scrape(gateway, TOKEN)[0] == 200)
    dev = gateway.device(KEY)
    dev.start()
    wait_connected(gateway)

    # with a token configured even a loopback caller shows it
    assert scrape(gateway)[0] == 401
    assert scrape(gateway, "wrong")[0] == 401

    payload = os.urandom(5000)
    assert eventually(lambda: roundtrip(port, payload, timeout=10) == payload)
    assert roundtrip(port, payload, timeout=10) == payload  # a second connection of the tunnel

    # the bytes are charged once a connection's both directions ended
    in_series = 'tuvaris_tunnel_bytes_total{device="1",tunnel="7",direction="in"}'
    eventually(lambda: (sample(scrape(gateway, TOKEN)[2], in_series) or 0) >= 2 * len(payload), timeout=15)
    status, ctype, text = scrape(gateway, TOKEN)
    assert status == 200 and ctype == "text/plain; version=0.0.4; charset=utf-8"
    promtool_check(text)
    assert sample(text, "tuvaris_devices_online") == 1
    assert sample(text, "tuvaris_bridge_sessions") == 1
    assert sample(text, 'tuvaris_tunnel_connections_total{device="1",tunnel="7"}') >= 2
    assert sample(text, 'tuvaris_tunnel_connections_open{device="1",tunnel="7"}') == 0
    # the echo sends back what it got: as many bytes out as in
    assert sample(text, 'tuvaris_tunnel_bytes_total{device="1",tunnel="7",direction="out"}') == sample(text, in_series)
    tunnel_in = sample(text, in_series)

    prom = prometheus(gateway.web_port, TOKEN)
    assert eventually(lambda: prom.value('up{job="tuvaris"}') == 1, timeout=60)
    assert eventually(lambda: prom.value("tuvaris_devices_online") == 1, timeout=30)
    assert eventually(lambda: prom.value('tuvaris_tunnel_bytes_total{tunnel="7",direction="in"}') == tunnel_in,
                      timeout=30)
    # the device's bytes are its tunnels' (it has no other)
    assert eventually(lambda: prom.value('tuvaris_device_bytes_total{device="1",direction="in"}') == tunnel_in,
                      timeout=30)
    # the API's requests carry the route pattern, not the path
    assert eventually(lambda: prom.value('sum(tuvaris_api_requests_total{route="/metrics",status="200"})') or 0,
                      timeout=30) > 0


def test_without_a_token_loopback_scrapes_and_a_deleted_tunnel_leaves_no_series(gateway):
    write_records(gateway.configs / ".conf.d", [client_record(1, KEY)], [])
    start_server(gateway)
    gateway.device(KEY).start()
    wait_connected(gateway)
    tok = api.token(gateway)

    def call(method, path, body=None):
        return api.call(gateway, method, path, body, token=tok)[:2]

    first = consecutive_free(5)
    assert call("PUT", "/v1/tunnels/port", {"port": f"{first}/{first + 4}"}) == (200, {})
    echo = TcpEcho()
    status, body = call("POST", "/v1/devices/1/tunnels", {"port": 0, "mode": "tcp", "remark": "echo",
                                                         "target": f"127.0.0.1:{echo.port}"})
    assert status == 200, body
    tid = body["id"]
    assert eventually(lambda: roundtrip(first) == b"hello tunnel")
    conns = f'tuvaris_tunnel_connections_total{{device="1",tunnel="{tid}"}}'

    status, _, text = scrape(gateway)  # no token configured: loopback needs none
    assert status == 200
    promtool_check(text)
    assert sample(text, conns) >= 1
    assert sample(text, 'tuvaris_device_connections_total{device="1"}') >= 1

    assert call("DELETE", f"/v1/devices/1/tunnels/{tid}") == (200, {"id": tid})
    eventually(lambda: f'tunnel="{tid}"' not in scrape(gateway)[2])
    assert sample(scrape(gateway)[2], 'tuvaris_device_connections_total{device="1"}') >= 1  # the device stays


def test_connections_past_the_caps_are_counted_by_port(gateway):
    gateway.write_config(settings={"ConnsPerAddress": 2, "BridgeConnsPerAddress": 1})
    gateway.start()
    gateway.wait_log("run")
    eventually(lambda: scrape(gateway)[0] == 200)

    def refused(text, port):
        return sample(text, f'tuvaris_connections_refused_total{{port="{port}",reason="per_address"}}')

    before = scrape(gateway)[2]
    assert refused(before, "web") == 0 and refused(before, "bridge") == 0
    held = [socket.create_connection(("127.0.0.1", p), timeout=5)
            for p in (gateway.web_port, gateway.web_port, gateway.bridge_port)]
    try:
        for p in (gateway.web_port, gateway.bridge_port):
            with socket.create_connection(("127.0.0.1", p), timeout=5) as extra:
                extra.settimeout(5)
                assert extra.recv(1) == b""  # closed at once
    finally:
        for s in held:
            s.close()
    text = eventually(lambda: (lambda t: t if refused(t, "web") and refused(t, "bridge") else None)(
        scrape(gateway)[2]))
    assert refused(text, "web") == 1 and refused(text, "bridge") == 1
