#!/usr/bin/env python3
"""Idle footprint of the server and the device daemon: tuvaris alone first (a fresh
server), then tuvarid on 127.0.0.1 with one TCP tunnel to a local echo service; one round
trip through the tunnel, then both are left idle and their resident memory (VmRSS, the
daemon's peak VmHWM) and thread counts are read from /proc.

Usage: bench/daemon_memory.py BUILD_BIN_DIR [--idle 5] [--crypt] [--detail]
Prints a Markdown table for bench/RESULTS.md.
"""
import argparse
import json
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

SEP = "\n*#*"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        fields[k] = v.strip()
    return fields


def echo_server():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def serve(c):
        with c:
            while d := c.recv(65536):
                c.sendall(d)

    def loop():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv.getsockname()[1]


def roundtrip(port, payload=b"hello tunnel"):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(payload)
        return s.recv(65536)


def until(check, failure, timeout=20):
    """Retries check (socket errors count as not yet) until it holds, for timeout seconds."""
    deadline = time.time() + timeout
    while True:
        try:
            if check():
                return
        except OSError:
            pass
        if time.time() > deadline:
            raise RuntimeError(failure)
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--idle", type=float, default=5.0, help="seconds left idle before reading")
    ap.add_argument("--detail", action="store_true", help="also print where the memory is (smaps)")
    ap.add_argument("--crypt", action="store_true", help="the device's streams in TLS (Crypt)")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="tuv_dmem_"))
    procs = []
    try:
        echo = echo_server()
        bridge, web, tport = free_port(), free_port(), free_port()
        server = work / "server"
        (server / "configs" / ".conf.d").mkdir(parents=True)
        shutil.copy2(Path(args.bindir) / "tuvaris", server / "tuvaris")
        src = Path(__file__).resolve().parents[1] / "configs" / "tvs.toml"
        text = src.read_text().replace("Port = 8024", f"Port = {bridge}", 1).replace("  Port = 8025", f"  Port = {web}", 1)
        (server / "configs" / "tvs.toml").write_text(text.replace('Level = "info"', 'Level = "error"'))
        key = "benchmark-device"
        client = {"Id": 1, "VerifyKey": key, "Status": True, "RateLimit": 0,
                  "Cnf": {"U": "", "P": "", "Compress": False, "Crypt": args.crypt},
                  "Flow": {"ExportFlow": 0, "InletFlow": 0, "FlowLimit": 0}}
        tunnel = {"Id": 1, "Port": tport, "ServerIp": "127.0.0.1", "Mode": "tcp", "Status": True,
                  "Client": {"Id": 1}, "Target": {"TargetStr": f"127.0.0.1:{echo}"}}
        (server / "configs" / ".conf.d" / "d.d").write_text(json.dumps(client) + SEP)
        (server / "configs" / ".conf.d" / "t.d").write_text(json.dumps(tunnel) + SEP)
        srv = subprocess.Popen([str(server / "tuvaris")], cwd="/", stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        procs.append(srv)
        # a fresh server: up and listening, no device yet
        until(lambda: socket.create_connection(("127.0.0.1", web), timeout=1).close() or True,
              "the server never listened")
        time.sleep(args.idle)
        fresh = status(srv.pid)
        device = work / "device"
        (device / "configs").mkdir(parents=True)
        shutil.copy2(Path(args.bindir) / "tuvarid", device / "tuvarid")
        (device / "configs" / "tvd.toml").write_text(
            f'ServerAddr = "127.0.0.1:{bridge}"\nVkey = "{key}"\n[Web]\nPort = 0\n[Log]\nLevel = "warn"\n')
        dev = subprocess.Popen([str(device / "tuvarid")], cwd="/", stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        procs.append(dev)
        until(lambda: roundtrip(tport) == b"hello tunnel", "the tunnel never carried the round trip")
        time.sleep(args.idle)
        st = status(dev.pid)
        sst = status(srv.pid)
        print("| measure | value |\n|---|---|")
        def parts(f):  # private (anonymous) and mapped-file (code, shared libraries) parts
            return f"{f['RssAnon']} private, {f['RssFile']} files"
        print(f"| server resident memory, fresh and idle, no device (VmRSS) | {fresh['VmRSS']} ({parts(fresh)}) |")
        print(f"| server resident memory, idle, one device and tunnel (VmRSS) | {sst['VmRSS']} ({parts(sst)}) |")
        print(f"| server threads | {sst['Threads']} |")
        print(f"| daemon resident memory, idle, one tunnel (VmRSS) | {st['VmRSS']} ({parts(st)}) |")
        print(f"| daemon peak resident memory (VmHWM) | {st['VmHWM']} |")
        print(f"| daemon threads | {st['Threads']} |")
        if args.detail:
            print(Path(f"/proc/{dev.pid}/smaps_rollup").read_text())
            maps = Path(f"/proc/{dev.pid}/smaps").read_text().split("\n")
            cur = None
            rows = []
            for line in maps:
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    cur = line
                elif line.startswith("Rss:"):
                    kb = int(line.split()[1])
                    if kb >= 100:
                        rows.append((kb, cur))
            for kb, m in sorted(rows, reverse=True):
                print(kb, m)
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
