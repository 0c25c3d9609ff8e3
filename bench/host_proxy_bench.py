#!/usr/bin/env python3
"""Host proxy benchmark on 127.0.0.1, in one run: wrk with 64 connections against nginx
directly and through the host proxy (tuvaris + tuvarid, the request's Host naming a host
mapping whose target is that nginx).

Usage: bench/host_proxy_bench.py BUILD_BIN_DIR [--seconds 10] [--levels error,info]
One gateway per log level (the shipped configuration logs at info, which writes one
line per proxied request). Prints a Markdown table for bench/RESULTS.md.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SEP = "\n*#*"
HOST = "bench.test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(port, host, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(f"GET /index.html HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    return
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError(f"no 200 from port {port} for {host}")


def wrk(port, seconds, host=None):
    cmd = ["wrk", "-t2", "-c64", f"-d{seconds}s", "--latency"]
    if host:
        cmd += ["-H", f"Host: {host}"]
    cmd.append(f"http://127.0.0.1:{port}/index.html")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    lat = {}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        value, unit = float(m.group(1)), m.group(2)
        lat[pct] = value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p50": lat["50"], "p99": lat["99"], "non2xx": int(errors.group(1)) if errors else 0,
            "socket_errors": socket_errors.group(1) if socket_errors else ""}


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_nginx(work):
    port = free_port()
    www = work / "www"
    www.mkdir()
    # about the size of a small static page
    (www / "index.html").write_text("<!DOCTYPE html><html><body>" + "x" * 560 + "</body></html>\n")
    conf = work / "nginx.conf"
    conf.write_text(f"""user root;
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  server {{ listen 127.0.0.1:{port}; root {www}; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(work)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    return proc, port


def start_gateway(bindir, work, nginx_port, level):
    bridge, web, tport = free_port(), free_port(), free_port()
    server = work / "server"
    (server / "configs" / ".conf.d").mkdir(parents=True)
    shutil.copy2(Path(bindir) / "tuvaris", server / "tuvaris")
    src = Path(__file__).resolve().parents[1] / "configs" / "tvs.toml"
    text = src.read_text().replace("Port = 8024", f"Port = {bridge}", 1).replace("  Port = 8025", f"  Port = {web}", 1)
    text = text.replace('Level = "info"', f'Level = "{level}"')
    (server / "configs" / "tvs.toml").write_text(text)
    key = "benchmark-device"
    # RateLimit in KiB/s: the default client limit (16 MiB/s) would measure the limiter
    client = {"Cnf": {"U": "", "P": "", "Compress": False, "Crypt": False}, "Id": 1, "VerifyKey": key,
              "Status": True, "RateLimit": 8 * 1024 * 1024,
              "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0}}
    host = {"Id": 1, "Host": HOST, "Location": "/", "Scheme": "all", "Client": {"Id": 1},
            "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0},
            "Target": {"TargetStr": f"127.0.0.1:{nginx_port}", "LocalProxy": False}}
    (server / "configs" / ".conf.d" / "d.d").write_text(json.dumps(client) + SEP)
    (server / "configs" / ".conf.d" / "h.d").write_text(json.dumps(host) + SEP)
    # the same nginx through a plain TCP tunnel: what the stream transport costs alone
    tunnel = {"Id": 1, "Port": tport, "ServerIp": "127.0.0.1", "Mode": "tcp", "Status": True, "Client": {"Id": 1},
              "Target": {"TargetStr": f"127.0.0.1:{nginx_port}"}}
    (server / "configs" / ".conf.d" / "t.d").write_text(json.dumps(tunnel) + SEP)
    srv = subprocess.Popen([str(server / "tuvaris")], cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    device = work / "device"
    (device / "configs").mkdir(parents=True)
    shutil.copy2(Path(bindir) / "tuvarid", device / "tuvarid")
    (device / "configs" / "tvd.toml").write_text(f'ServerAddr = "127.0.0.1:{bridge}"\nVkey = "{key}"\n[Web]\nPort = 0\n')
    dev = subprocess.Popen([str(device / "tuvarid")], cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return [srv, dev], bridge, tport


def stop(procs):
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--levels", default="error,info")
    args = ap.parse_args()
    if not shutil.which("nginx"):
        sys.exit("nginx is not installed (scripts/deps.sh)")

    work = Path(tempfile.mkdtemp(prefix="tuv_hostbench_"))
    procs = []
    rows = []
    try:
        nginx, nport = start_nginx(work)
        procs.append(nginx)
        wait_http(nport, "localhost")
        for level in args.levels.split(","):
            gw_dir = work / f"gw-{level}"
            gw_dir.mkdir()
            gw, bridge, tport = start_gateway(args.bindir, gw_dir, nport, level)
            try:
                wait_http(bridge, HOST)
                wrk(bridge, 2, HOST)  # warm-up
                direct = wrk(nport, args.seconds)
                before = [cpu_seconds(p.pid) for p in gw]
                proxied = wrk(bridge, args.seconds, HOST)
                after = [cpu_seconds(p.pid) for p in gw]
                n = proxied["rps"] * args.seconds
                proxied["cpu_us"] = [1e6 * (a - b) / n for a, b in zip(after, before)]
                wait_http(tport, "localhost")
                before = [cpu_seconds(p.pid) for p in gw]
                tunneled = wrk(tport, args.seconds)
                after = [cpu_seconds(p.pid) for p in gw]
                n = tunneled["rps"] * args.seconds
                tunneled["cpu_us"] = [1e6 * (a - b) / n for a, b in zip(after, before)]
                rows.append((level, direct, proxied, tunneled))
            finally:
                stop(gw)
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)

    print("| log level | nginx direct req/s | through the host proxy req/s | share | p50 direct / proxied | "
          "p99 direct / proxied | CPU per request tuvaris / tuvarid |")
    print("|---|---|---|---|---|---|---|")
    for level, d, p, t in rows:
        print(f"| {level} | {d['rps']:,.0f} | {p['rps']:,.0f} | {100 * p['rps'] / d['rps']:.0f} % | "
              f"{d['p50']:.2f} / {p['p50']:.2f} ms | {d['p99']:.2f} / {p['p99']:.2f} ms | "
              f"{p['cpu_us'][0]:.0f} / {p['cpu_us'][1]:.0f} µs |")
    print()
    print("Same nginx through a plain TCP tunnel of the same gateway (no HTTP handling):")
    print()
    print("| log level | req/s | share of direct | p50 / p99 | CPU per request tuvaris / tuvarid |")
    print("|---|---|---|---|---|")
    for level, d, p, t in rows:
        print(f"| {level} | {t['rps']:,.0f} | {100 * t['rps'] / d['rps']:.0f} % | {t['p50']:.2f} / {t['p99']:.2f} ms | "
              f"{t['cpu_us'][0]:.0f} / {t['cpu_us'][1]:.0f} µs |")
        for name, r in (("direct", d), ("proxied", p)):
            if r["non2xx"] or r["socket_errors"]:
                print(f"  {level} {name}: non-2xx {r['non2xx']}, socket errors {r['socket_errors']}")


if __name__ == "__main__":
    main()
