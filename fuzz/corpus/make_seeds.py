#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets that take structured inputs: a few small
valid inputs and edge cases each, in the shape the target splits its input into (lines
and bytes, see fuzz/fuzz_input.hpp). Run from anywhere; files are rewritten in place."""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KEY = b"0123456789abcdef0123456789abcdef"  # the device key fuzz_bridge_handshake knows
VERSION = b"0.26.0"


def put(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def lp(b):
    """Length-prefixed content: a little-endian 32-bit length, then the bytes."""
    if isinstance(b, str):
        b = b.encode()
    return struct.pack("<i", len(b)) + b


def md5hex(b):
    return hashlib.md5(b).hexdigest().encode()


def read(path):
    with open(os.path.join(ROOT, path), "rb") as f:
        return f.read()


# ---- the bridge, server's end: lead, versions, key, work type, what follows ----
hello = b"\xffST" + lp(VERSION) + lp("test-1") + KEY
host = b'{"Host":"%s.dev.test","Location":"/","Scheme":"all","Remark":"{}","Target":{"TargetStr":"127.0.0.1:80"}}' % KEY
put("fuzz_bridge_handshake", "main_health", hello + b"main" + lp("127.0.0.1:80*#*1*#*") + lp("127.0.0.1:81*#*false*#*"))
put("fuzz_bridge_handshake", "config_host_status", hello + b"conf" + b"host" + lp(host) + b"stus" + KEY)
put("fuzz_bridge_handshake", "config_foreign_host", hello + b"conf" + b"host" + lp(b'{"Host":"other.example"}'))
put("fuzz_bridge_handshake", "register", hello + b"rgst" + struct.pack("<i", 2))
put("fuzz_bridge_handshake", "secret", b"\xffST" + lp(VERSION) + lp("v") + b"x" * 32 + b"sert" + md5hex(b"visitor"))
put("fuzz_bridge_handshake", "p2p", b"\xffST" + lp(VERSION) + lp("v") + b"x" * 32 + b"p2pm" + md5hex(b"visitor"))
put("fuzz_bridge_handshake", "chan_mux", hello + b"chan" + b"\x00" * 12)
put("fuzz_bridge_handshake", "wrong_version", b"\xffST" + lp("0.1.0") + lp("v"))
put("fuzz_bridge_handshake", "negative_length", b"\xffST" + struct.pack("<i", -5))
put("fuzz_bridge_handshake", "unknown_work", hello + b"zzzz")

# ---- the bridge, daemon's end: the server's digest and verdict, then notices ----
answer = md5hex(VERSION) + b"sucs"
put("fuzz_bridge_daemon", "signal_visitor", b"\x00" + answer + b"udpc" + lp("127.0.0.1:7000") + lp(b"k" * 32) + b"ping")
put("fuzz_bridge_daemon", "config_added", b"\x01" + answer + b"\x00\x01")
put("fuzz_bridge_daemon", "config_refused", b"\x01" + answer + b"\x00\x00")
put("fuzz_bridge_daemon", "refused_key", b"\x00" + md5hex(VERSION) + b"vkey")
put("fuzz_bridge_daemon", "other_version", b"\x00" + md5hex(b"0.25.0") + b"sucs")
put("fuzz_bridge_daemon", "notice_cut", b"\x00" + answer + b"udpc" + struct.pack("<i", 40000))

# ---- records of the framed connection: a kind byte, then the record ----
link = b'{"ConnType":"tcp","Host":"127.0.0.1:22","Crypt":false,"Compress":true,"LocalProxy":false,"RemoteAddr":"1.2.3.4:5","Option":{"Timeout":5000000000}}'
put("fuzz_conn_records", "link_round_trip", b"\x00" + lp(link) + b"\x00" + lp(b'{"ConnType":5,"Host":"h"}'))
put("fuzz_conn_records", "list_record", b"\x05" + lp("a*#*b*#*") + b"\x05" + lp("no separator"))
put("fuzz_conn_records", "add_status", b"\x06\x01\x06\x00\x06")

# ---- the device remark document ----
put("fuzz_device_remark", "full",
    '{"remark":"门口摄像头","system":"linux","arch":"arm64","version":"3.0.3","eip":"1.2.3.4","iip":"10.0.0.2",'
    '"login_time":"2027-01-03T12:00:00.123456+08:00","ssh":{"user":"root","passwd":"x","port":"22","uid":1},'
    '"vidmora_api":"127.0.0.1:9000"}')
put("fuzz_device_remark", "minimal", '{}')
put("fuzz_device_remark", "plain_name", 'living room')
put("fuzz_device_remark", "wrong_types", '{"remark":1,"ssh":[],"login_time":5}')
put("fuzz_device_remark", "zero_time", '{"login_time":"0001-01-01T00:00:00Z","ssh":{}}')

# ---- tvs.toml and tvd.toml ----
put("fuzz_server_config", "shipped", read("configs/tvs.toml"))
put("fuzz_server_config", "settings", '[Settings]\nCaptchaPerMinute = 0\nClassifyTimeout = "1m30s"\nBodyLimit = -1\n[Web.PProf]\nAccessIps = []\n')
put("fuzz_server_config", "wrong_types", 'port = "x"\n[web]\nport = 1.5\n')
put("fuzz_daemon_config", "shipped", read("configs/tvd.toml"))
put("fuzz_daemon_config", "health_http", 'ServerAddr = "a:1"\nVkey = "k"\n[[HealthCheck]]\nTarget = "127.0.0.1:80"\nHttpUrl = "/h"\nInterval = "1s"\n')
put("fuzz_daemon_config", "bad_duration", 'ServerAddr = "a:1"\n[[HealthCheck]]\nInterval = "10x"\n')
put("fuzz_daemon_config", "url", 'http://[::1]:8080/ip?x=1')

# ---- the router: method line, then the target ----
for name, req in {
    "user": "GET\n/v1/users/alice?x=1&y=%41",
    "slash_redirect": "GET\n/v1/devices/7/tunnels?page=2",
    "tail": "POST\n/v1/proxy/3/a/b%2Fc?q",
    "static": "GET\n/static//../x",
    "absolute": "GET\nhttp://host/v1/users/",
    "no_route": "PATCH\n/nothing/here/",
    "broken_escape": "GET\n/v1/users/%zz?a=%&b=%4",
}.items():
    put("fuzz_router", name, req)

# ---- binding: method, Content-Type, query, body ----
put("fuzz_bind", "json", 'POST\napplication/json; charset=utf-8\n\n{"name":"a","id":3,"ids":[1,null],"tags":["x"],"on":true,"ratio":0.5,"at":1700000000,"extra":{"k":[1]}}')
put("fuzz_bind", "form", 'PUT\napplication/x-www-form-urlencoded\npage=2&size=10\nname=x+y&id=-4&ids=1&ids=2&on=true&at=2027-01-03T00:00:00Z')
put("fuzz_bind", "get_query", 'GET\n\nname=%E4%BD%A0&small=70000&port=65536&page=9223372036854775807&size=9223372036854775807\n')
put("fuzz_bind", "cut_short", 'POST\napplication/json\n\n{"name":"a","id":12')
put("fuzz_bind", "big_number", 'POST\napplication/json\n\n{"name":"a","id":992E447442}')
put("fuzz_bind", "deep", 'POST\napplication/json\n\n{"name":"a","extra":' + "[" * 1200 + "]" * 1200 + "}")
put("fuzz_bind", "not_object", 'DELETE\napplication/json\n\n[1,2]')

# ---- websocket frames: limit byte, Origin line, then client frames (masked) ----
def frame(op, payload, fin=True, mask=b"\x01\x02\x03\x04"):
    b0 = (0x80 if fin else 0) | op
    n = len(payload)
    if n < 126:
        head = bytes([b0, 0x80 | n])
    elif n < 65536:
        head = bytes([b0, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, 0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload))

put("fuzz_websocket", "text_and_close", b"\x02https://console.example\n" + frame(1, b"hello") + frame(8, b"\x03\xe8bye"))
put("fuzz_websocket", "fragments_ping", b"\x02http://CONSOLE.example:8025/\n" + frame(1, b"he", fin=False) + frame(9, b"p") + frame(0, b"llo"))
put("fuzz_websocket", "too_big", b"\x00\n" + frame(2, b"x" * 200))
put("fuzz_websocket", "unmasked", b"\x01\n" + b"\x81\x05hello")
put("fuzz_websocket", "bad_utf8", b"\x01null\n" + frame(1, b"\xff\xfe"))

# ---- HTTP answers: mode byte (bit 0: HEAD; the rest: piece size), then the answer ----
put("fuzz_http_response", "length", b"\x10HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
put("fuzz_http_response", "chunked_after_continue",
    b"\x06HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: y\r\n\r\n")
put("fuzz_http_response", "head", b"\x01HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
put("fuzz_http_response", "to_close", b"\x40HTTP/1.0 404 Not Found\r\n\r\nuntil the end")
put("fuzz_http_response", "switching", b"\x00HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw")
put("fuzz_http_response", "short_body", b"\x00HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort")

# ---- multipart: Content-Type line, piece byte, body ----
body = (b"--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nv\r\n"
        b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.bin\"\r\n"
        b"Content-Type: application/octet-stream\r\n\r\n\x00\x01--Xy\r\n--XyZ--\r\n")
put("fuzz_multipart", "two_parts", b"multipart/form-data; boundary=XyZ\n\x07" + body)
put("fuzz_multipart", "quoted_boundary", b'multipart/form-data; boundary="a;b"\n\x00--a;b\r\nContent-Disposition: form-data; name=file\r\n\r\nx\r\n--a;b--')
put("fuzz_multipart", "second_file", b"multipart/form-data; boundary=B\n\x03--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n1\r\n--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n2\r\n--B--\r\n")
put("fuzz_multipart", "no_end", b"multipart/form-data; boundary=B\n\x01preamble\r\n--B\r\n")
put("fuzz_multipart", "not_multipart", b"text/plain\n\x00x")

# ---- update archive entries, one a line ----
put("fuzz_upgrade_paths", "release", "tuvaris-linux/\ntuvaris-linux/tuvaris\ntuvaris-linux/www/index.html\ntuvaris-linux/./www//a.js\n")
put("fuzz_upgrade_paths", "escapes", "top/../../etc/passwd\n/abs\ntop/a/../b\ntop\ntop/\n..\n./x\n")
put("fuzz_upgrade_paths", "no_top", "file\nother/file\n")

# ---- captcha answers: tolerance byte, stored line, answer ----
put("fuzz_captcha_answer", "close", b"\x04100,50\n102,47")
put("fuzz_captcha_answer", "far", b"\x04100,50\n200,50")
put("fuzz_captcha_answer", "signs", b"\x04100,50\n+100,-0050")
put("fuzz_captcha_answer", "extremes", b"\x049223372036854775807,-9223372036854775808\n-9223372036854775808,9223372036854775807")
put("fuzz_captcha_answer", "parts", b"\x04100,50\n100,50,1")
