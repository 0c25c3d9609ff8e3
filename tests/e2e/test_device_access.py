"""Device access from the console with real tuvaris and tuvarid: the device's own web
page and its recorder API through the server's reverse proxies, and the command channel
over a websocket."""
import base64
import http.client
import json

import pytest

import api
from harness import KEY, client_record, eventually, free_port, start_server, wait_connected, write_records
from test_device_web import DEVICE_ID, PASSWORD, USER
from ws_client import WebSocket

RED = "\33[0;0;31m{}\33[0m \n"


@pytest.fixture
def dev(gateway, origins):
    recorder = origins("recorder")
    write_records(gateway.configs / ".conf.d", [client_record(DEVICE_ID, KEY)], [])
    start_server(gateway)
    d = gateway.device(KEY)
    lines = [f"ID = {DEVICE_ID}", f'ServerAddr = "127.0.0.1:{gateway.bridge_port}"', f'Vkey = "{KEY}"',
             'ConnType = "tcp"', f'VidmoraAPI = "127.0.0.1:{recorder.port}"',
             "[Web]", f'Username = "{USER}"', f'Password = "{PASSWORD}"', f"Port = {free_port()}"]
    (d.root / "configs" / "tvd.toml").write_text("\n".join(lines) + "\n")
    d.start()
    wait_connected(gateway)
    gateway.token = api.token(gateway)
    gateway.recorder = recorder
    gateway.dev = d
    # the device row appears with the first sync pass, the device host with the announcement
    assert eventually(lambda: request(gateway, "GET", f"/v1/tvd/{DEVICE_ID}/status")[0] == 200, timeout=20)
    return gateway


def request(gw, method, path, headers=None, body=None, auth=True):
    conn = http.client.HTTPConnection("127.0.0.1", gw.web_port, timeout=10)
    h = {"Authorization": f"Bearer {gw.token}"} if auth else {}
    h.update(headers or {})
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def test_the_device_page_through_the_page_proxy(dev):
    # its status as JSON, opened with the token the proxy put in
    status, _, data = request(dev, "GET", f"/v1/tvd/{DEVICE_ID}/status")
    assert status == 200 and json.loads(data)["id"] == DEVICE_ID
    # what reaches the device: /vidmora of the device page is passed on to the recorder
    # unchanged, so the recorder shows the path, query and headers the device got
    status, _, data = request(dev, "GET", f"/v1/tvd/{DEVICE_ID}/vidmora/index.html?x=1&token=Bearer%20secret",
                              {"X-Forwarded-For": "10.1.2.3"})
    assert status == 200, data
    seen = json.loads(data)
    headers = {k.lower(): v for k, v in seen["headers"]}
    assert seen["path"] == "/vidmora/index.html?x=1"  # the caller's login token stays behind
    assert headers["x-forwarded-prefix"] == f"/v1/tvd/{DEVICE_ID}"
    assert headers["x-forwarded-for"].startswith("10.1.2.3, 127.0.0.1")
    assert headers["x-forwarded-host"] == f"127.0.0.1:{dev.web_port}"
    # the device's token for the page stays with the daemon: the recorder gets none
    assert "authorization" not in headers
    # an X-Forwarded-Prefix of the caller's is kept
    _, _, data = request(dev, "GET", f"/v1/tvd/{DEVICE_ID}/vidmora/a", {"X-Forwarded-Prefix": "/mine"})
    assert {k.lower(): v for k, v in json.loads(data)["headers"]}["x-forwarded-prefix"] == "/mine"
    # a page the device does not have: 400 with the not-found error, no stale length
    status, headers, data = request(dev, "GET", f"/v1/tvd/{DEVICE_ID}/no/such/page")
    assert status == 400 and json.loads(data)["msg"] == "资源未找到"
    assert int(headers["content-length"]) == len(data)
    # no login: refused before anything reaches the device
    assert request(dev, "GET", f"/v1/tvd/{DEVICE_ID}/status", auth=False)[0] == 401


def test_the_recorder_api_through_the_recorder_proxy(dev):
    # no login needed, /vidmora in front, no Authorization passed on
    status, _, data = request(dev, "POST", f"/v1/nvr/{DEVICE_ID}/api/login", {"Authorization": "Digest rec"},
                              b'{"u":1}', auth=False)
    assert status == 200, data
    seen = json.loads(data)
    headers = {k.lower(): v for k, v in seen["headers"]}
    assert (seen["path"], seen["body"]) == ("/vidmora/api/login", '{"u":1}')
    assert "authorization" not in headers
    assert headers["x-forwarded-prefix"] == f"/v1/nvr/{DEVICE_ID}"


def test_without_the_device_the_page_proxy_answers_its_502_json_and_the_recorder_proxy_a_bare_502(dev):
    dev.dev.stop()
    status, _, data = request(dev, "GET", f"/v1/tvd/{DEVICE_ID}/status")
    assert status == 502
    doc = json.loads(data)
    assert doc["msg"] == "代理转发失败" and isinstance(doc["details"], list) and len(doc["details"]) == 1
    status, _, data = request(dev, "GET", f"/v1/nvr/{DEVICE_ID}/api/x", auth=False)
    assert (status, data) == (502, b"")
    assert any(r["msg"] == "Proxy forward failed" for r in dev.log_records())


def test_the_command_channel_needs_a_websocket_upgrade(dev):
    # a request that is none gets the API's bad-request answer
    status, _, data = request(dev, "GET", f"/v1/ws/tvd/{DEVICE_ID}/command", auth=False)
    assert status == 400 and json.loads(data)["msg"] == "请求参数有误"


def test_before_a_token_the_command_channel_runs_nothing_but_answers_ping(dev, tmp_path):
    ws = WebSocket(dev.web_port, f"/v1/ws/tvd/{DEVICE_ID}/command")
    witness = tmp_path / "ran"
    # keystrokes and Enter only bring red errors
    for key in (f"touch {witness}", "\r"):
        ws.send(key)
        assert ws.recv_text() == RED.format("身份验证失败，请重新进入")
    ws.send("tuvaristoken not-a-token")
    assert ws.recv_text() == RED.format("身份验证失败，请重新进入")
    # ping, plain and Base64
    ws.send("ping")
    assert ws.recv_text() == "ping OK\n"
    ws.send(base64.b64encode(b"ping").decode())
    assert ws.recv_text() == "ping OK\n"
    ws.close()
    assert not witness.exists()


def test_with_a_token_the_command_channel_runs_commands_in_its_folder(dev, tmp_path):
    ws = WebSocket(dev.web_port, f"/v1/ws/tvd/{DEVICE_ID}/command")
    witness = tmp_path / "ran"
    # what was typed before the token is not kept for later
    for key in (f"touch {witness}", "\r"):
        ws.send(key)
        assert ws.recv_text() == RED.format("身份验证失败，请重新进入")
    # the token, Base64-encoded as the console sends it
    ws.send(base64.b64encode(f"tuvaristoken {dev.token}".encode()).decode())
    assert ws.recv_text() == "\33[0;37m登录成功，欢迎回来\n仅提供简单的命令，如想获得更好的体验，请使用 SSH\n\33[0m"
    assert ws.recv_text().startswith("\33[0;37mLast Login: ")
    first_prompt = ws.recv_text()
    assert first_prompt.startswith("\33[34;1m") and first_prompt.endswith("\n~$ \33[0m")

    def line(text):
        for ch in text:
            ws.send(ch)
            assert ws.recv_text() == ch  # echoed
        ws.send("\r")
        assert ws.recv_text() == "\n"
        return ws.recv_text(), ws.recv_text()

    result, prompt = line("cd /tmp")
    assert prompt == "\33[34;1m\n/tmp\n~$ \33[0m"
    result, prompt = line("pwd")
    assert result == "\33[0;37m/tmp\n\33[0m" and prompt.endswith("/tmp\n~$ \33[0m")
    # delete removes the last typed byte
    ws.send("x")
    assert ws.recv_text() == "x"
    ws.send("\x7f")
    assert ws.recv_text() == "\b \b"
    # a command that outlasts the 2 s limit
    result, prompt = line("sleep 3")
    assert result == RED.format("err: 命令执行超时")
    assert prompt.endswith("/tmp\n~$ \33[0m")
    assert not witness.exists()
    ws.send("close")
    op, _ = ws.recv()
    assert op == 8
    ws.close()
    assert dev.token not in "\n".join(json.dumps(r) for r in dev.log_records())
