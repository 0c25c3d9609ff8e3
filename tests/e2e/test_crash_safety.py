"""The server killed with SIGKILL at random moments while devices, tunnels and host
mappings are created, changed and deleted through the API and real daemons connect and
announce themselves. After each kill the database passes its integrity check, every
record file loads, and the engine's records hold every change the API answered with 2xx
before the kill (a deletion stays deleted). A change that got no answer may be there or
not, but whole: its record is either the old one or the new one. After the restart the
API's lists and the database's rows show the same records. Some kills fall in a start:
the very first one (the database and its key being made) and, every fifth round, one as
soon as the engine has loaded its records.

The run is seeded; the seed is printed (TUVARIS_CRASH_SEED repeats a run)."""
import http.client
import json
import os
import random
import signal
import sqlite3
import threading

import api
from harness import SEP, TcpEcho, consecutive_free, eventually, free_port, wait_connected

ROUNDS = 30
WORKERS = 2
DAEMONS = 3
MAX_DEVICES = 4    # a worker's own devices
MAX_TUNNELS = 8    # a worker's tunnels
MAX_HOSTS = 8      # a worker's host mappings
PORTS = WORKERS * MAX_TUNNELS + 4


class Gone(ConnectionError):
    """The request was never sent: nothing can have changed."""


class Session:
    """JSON calls with a login token, shared by the workers; a token the restarted server
    no longer takes is replaced."""

    def __init__(self, gw):
        self.gw = gw
        self.lock = threading.Lock()
        self.token = None

    def login(self):
        with self.lock:
            self.token = api.token(self.gw)

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.gw.web_port, timeout=15)
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Authorization": "Bearer " + self.token}
        if data is not None:
            headers["Content-Type"] = "application/json"
        try:
            try:
                conn.connect()
            except OSError as e:
                raise Gone() from e
            conn.request(method, "/v1" + path, body=data, headers=headers)
            r = conn.getresponse()
            text = r.read()
            return r.status, (json.loads(text) if text else None)
        finally:
            conn.close()

    def get(self, path):
        status, body = self.call("GET", path)
        assert status == 200, (path, status, body)
        return body


class Model:
    """What the engine must hold: for every record the test made (a device by its key, a
    tunnel or host by its remark) its fields, or None once it is deleted. A record whose
    last change got no answer is in doubt: any of the values listed may be found."""

    def __init__(self):
        self.lock = threading.Lock()
        self.known = {}   # ("device"|"tunnel"|"host", key) -> fields or None
        self.doubt = {}   # same key -> [values that may be found]
        self.ids = {}     # same key -> id in the server, when learnt
        self.made = {}    # worker -> names drawn, so that each name is new

    def value(self, key):
        return self.known.get(key)

    def settle(self, key, new, answered):
        with self.lock:
            if answered:
                self.known[key] = new
                self.doubt.pop(key, None)
            else:
                self.doubt.setdefault(key, [self.known.get(key)]).append(new)

    def live(self, kind, owner=None, device=None):
        """Keys of records of a kind that exist for sure, with a known id and no doubt."""
        with self.lock:
            return sorted(k for k, v in self.known.items()
                          if k[0] == kind and v is not None and k not in self.doubt and k in self.ids
                          and (owner is None or v.get("owner") == owner)
                          and (device is None or v.get("device") == device))


def fields(v):
    """A record's fields as the engine and the rows show them (the owner is the test's)."""
    return None if v is None else {k: x for k, x in v.items() if k != "owner"}


# ---- the record files, as the engine loads them ----

def parse_records(path):
    """Every record of a file; each piece must be one whole JSON document."""
    text = path.read_text() if path.exists() else ""
    pieces = text.split(SEP)
    assert pieces[-1] == "", f"{path.name} ends in the middle of a record: {pieces[-1][:80]!r}"
    return [json.loads(p) for p in pieces[:-1]]


def engine_state(folder):
    """What the engine loads from d.d, t.d and h.d, in the model's keys (records of the
    test only; the daemons' own hosts aside)."""
    clients = {c["Id"]: c for c in parse_records(folder / "d.d")}
    state = {}
    for c in clients.values():
        if c["VerifyKey"].startswith("crash"):
            remark = json.loads(c["Remark"]).get("remark", "") if c["Remark"].startswith("{") else c["Remark"]
            state[("device", c["VerifyKey"])] = {"remark": remark, "status": c["Status"]}
    for t in parse_records(folder / "t.d"):
        owner = clients.get(t["Client"]["Id"])
        if owner is None or not t["Remark"].startswith("t-"):
            continue  # a tunnel of a removed client is not loaded
        state[("tunnel", t["Remark"])] = {"device": owner["VerifyKey"], "port": t["Port"],
                                          "target": t["Target"]["TargetStr"]}
    for h in parse_records(folder / "h.d"):
        owner = clients.get(h["Client"]["Id"])
        if owner is None or not h["Remark"].startswith("h-"):
            continue
        state[("host", h["Remark"])] = {"device": owner["VerifyKey"], "host": h["Host"],
                                        "target": h["Target"]["TargetStr"]}
    return state


def check_engine(model, state, round_no):
    """The engine's records against the model; then the model takes what was found."""
    faults = []
    for key in set(model.known) | set(state):
        found = state.get(key)
        if key in model.doubt:
            allowed = [fields(v) for v in model.doubt[key]]
            if found not in allowed:
                faults.append(f"{key}: found {found}, not one of {allowed} (a change half done)")
        elif found != fields(model.known.get(key)):
            faults.append(f"{key}: found {found}, answered {fields(model.known.get(key))}")
    assert not faults, f"round {round_no}:\n" + "\n".join(sorted(faults))
    with model.lock:
        for key in set(model.known) | set(state):
            new = state.get(key)
            if new is not None:
                # the owner is the test's own: of the record before, or of its creation
                was = [v for v in [model.known.get(key), *model.doubt.get(key, [])] if v]
                new = dict(new, owner=was[0].get("owner") if was else None)
            model.known[key] = new
        model.doubt.clear()


# ---- the API's lists and the database after a pass ----

def api_state(s):
    state, ids = {}, {}
    for d in s.get("/devices?page=1&size=100")["items"]:
        if not d["vkey"].startswith("crash"):
            continue
        state[("device", d["vkey"])] = {"remark": d["remark"], "status": d["status"]}
        ids[("device", d["vkey"])] = d["id"]
        for t in s.get(f"/devices/{d['id']}/tunnels?page=1&size=100")["items"]:
            if t["remark"].startswith("t-"):
                state[("tunnel", t["remark"])] = {"device": d["vkey"], "port": t["port"], "target": t["target"]}
                ids[("tunnel", t["remark"])] = t["id"]
        for h in s.get(f"/devices/{d['id']}/hosts?page=1&size=100")["items"]:
            if h["remark"].startswith("h-"):
                state[("host", h["remark"])] = {"device": d["vkey"], "host": h["host"], "target": h["target"]}
                ids[("host", h["remark"])] = h["id"]
    return state, ids


def db_state(path):
    db = sqlite3.connect(path)
    try:
        keys = {}
        state = {}
        for did, vkey, remark, status in db.execute("SELECT id, verify_key, remark, status FROM devices"):
            keys[did] = vkey
            if vkey.startswith("crash"):
                state[("device", vkey)] = {"remark": remark, "status": bool(status)}
        # a row whose device has none is a fault unless a pass is still to remove it
        for remark, did, port, target in db.execute("SELECT remark, device_id, port, target_addr FROM tunnels"):
            if did not in keys:
                state[("orphan tunnel", remark)] = did
            elif remark.startswith("t-"):
                state[("tunnel", remark)] = {"device": keys[did], "port": port, "target": target}
        for remark, did, host, target in db.execute("SELECT remark, device_id, host, target FROM hosts"):
            if did not in keys:
                state[("orphan host", remark)] = did
            elif remark.startswith("h-"):
                state[("host", remark)] = {"device": keys[did], "host": host, "target": target}
        return state
    finally:
        db.close()


def integrity(path):
    db = sqlite3.connect(path)
    try:
        return db.execute("PRAGMA integrity_check").fetchall()
    finally:
        db.close()


# ---- the load ----

class Worker(threading.Thread):
    """Changes its own records through the API, one request at a time, until told to
    stop; counts the answered writes."""

    def __init__(self, n, seed, s, model, ports, echo, fixed, answered):
        super().__init__(daemon=True)
        self.n, self.rnd, self.s, self.model = n, random.Random(seed), s, model
        self.ports, self.echo, self.fixed, self.answered = ports, echo, fixed, answered
        self.stop = threading.Event()
        self.error = None

    def fresh(self, what):
        with self.model.lock:
            self.model.made[self.n] = made = self.model.made.get(self.n, 0) + 1
        return f"{what}-w{self.n}-{made:04d}"

    def write(self, key, new, method, path, body=None):
        """One write and what it leaves in the model; the answer's body when it was 2xx."""
        try:
            status, out = self.s.call(method, path, body)
        except Gone:
            return None  # never sent
        except OSError:
            self.model.settle(key, new, answered=False)
            return None
        if status == 401:
            self.s.login()
            return None  # refused before any change
        ok = 200 <= status < 300
        self.model.settle(key, new, answered=ok)
        if ok:
            with self.answered:
                self.answered.count += 1
                self.answered.notify_all()
        return out if ok else None

    def learn_id(self, key, path, field, match):
        try:
            for item in self.s.get(path)["items"]:
                if item[field] == match:
                    with self.model.lock:
                        self.model.ids[key] = item["id"]
        except (OSError, AssertionError):
            pass  # learnt after the restart instead

    def devices(self):
        """The devices this worker renames and toggles: its own, and worker 0 the daemons'."""
        own = self.model.live("device", owner=self.n)
        return own + ([k for k in self.model.live("device") if k in self.fixed] if self.n == 0 else [])

    def step(self):
        m, rnd = self.model, self.rnd
        own = m.live("device", owner=self.n)
        targets = own + self.fixed  # where this worker's tunnels and hosts go
        tunnels = m.live("tunnel", owner=self.n)
        hosts = m.live("host", owner=self.n)
        choices = ["device+"] * (len(own) < MAX_DEVICES) * 3 + ["device~"] * 2 + ["status"] * 2 + \
                  ["device-"] * (len(own) > 1) + ["tunnel+"] * (len(tunnels) < MAX_TUNNELS) * 3 + \
                  ["tunnel~"] * bool(tunnels) * 2 + ["tunnel-"] * bool(tunnels) + \
                  ["host+"] * (len(hosts) < MAX_HOSTS) * 3 + ["host~"] * bool(hosts) * 2 + ["host-"] * bool(hosts)
        op = rnd.choice(choices)
        if op == "device+":
            vkey = "crash" + self.fresh("d").replace("-", "")
            key = ("device", vkey)
            if self.write(key, {"remark": vkey, "status": True, "owner": self.n},
                          "POST", "/devices", {"remark": vkey, "vkey": vkey}) is not None:
                self.learn_id(key, f"/devices?page=1&size=100&key={vkey}", "vkey", vkey)
        elif op in ("device~", "status", "device-"):
            pool = self.devices() if op != "device-" else own
            pool = [k for k in pool if k in m.ids]
            if not pool:
                return
            key = rnd.choice(pool)
            old, did = m.value(key), m.ids[key]
            if op == "device~":
                name = self.fresh("name")
                self.write(key, dict(old, remark=name), "PUT", f"/devices/{did}", {"name": name})
            elif op == "status":
                if key == self.fixed[0]:
                    return  # one daemon is always let in
                on = not old["status"]
                self.write(key, dict(old, status=on), "PUT", f"/devices/{did}/status/{'true' if on else 'false'}")
            else:
                # its tunnels and hosts go with it: they are in doubt as it is until answered
                with m.lock:
                    mine = [k for k, v in m.known.items() if v is not None and v.get("device") == key[1]]
                for k in mine:
                    m.settle(k, None, answered=False)
                if self.write(key, None, "DELETE", f"/devices/{did}") is not None:
                    for k in mine:
                        m.settle(k, None, answered=True)
        elif op == "tunnel+":
            dev = [k for k in targets if k in m.ids]
            if not dev or not self.ports:
                return
            device = rnd.choice(dev)
            port = self.ports.pop()
            remark = self.fresh("t")
            key = ("tunnel", remark)
            target = f"127.0.0.1:{rnd.choice(self.echo)}"
            out = self.write(key, {"device": device[1], "port": port, "target": target, "owner": self.n},
                             "POST", f"/devices/{m.ids[device]}/tunnels",
                             {"port": port, "mode": "tcp", "remark": remark, "target": target})
            if out is not None:
                self.learn_id(key, f"/devices/{m.ids[device]}/tunnels?page=1&size=100", "remark", remark)
        elif op in ("tunnel~", "tunnel-"):
            key = rnd.choice(tunnels)
            old, tid = m.value(key), m.ids[key]
            did = m.ids.get(("device", old["device"]))
            if did is None:
                return
            if op == "tunnel~":
                target = f"127.0.0.1:{rnd.choice(self.echo)}"
                self.write(key, dict(old, target=target), "PUT", f"/devices/{did}/tunnels/{tid}",
                           {"port": old["port"], "mode": "tcp", "remark": key[1], "target": target})
            else:
                self.write(key, None, "DELETE", f"/devices/{did}/tunnels/{tid}")
        elif op == "host+":
            dev = [k for k in targets if k in m.ids]
            if not dev:
                return
            device = rnd.choice(dev)
            remark = self.fresh("h")
            key = ("host", remark)
            name = f"{remark}.crash.test"
            target = f"127.0.0.1:{rnd.choice(self.echo)}"
            out = self.write(key, {"device": device[1], "host": name, "target": target, "owner": self.n},
                             "POST", f"/devices/{m.ids[device]}/hosts",
                             {"host": name, "target": target, "remark": remark, "location": ""})
            if out is not None:
                self.learn_id(key, f"/devices/{m.ids[device]}/hosts?page=1&size=100", "remark", remark)
        else:
            key = rnd.choice(hosts)
            old, hid = m.value(key), m.ids[key]
            did = m.ids.get(("device", old["device"]))
            if did is None:
                return
            if op == "host~":
                name = f"{self.fresh('v')}.{key[1]}.crash.test"
                target = f"127.0.0.1:{rnd.choice(self.echo)}"
                self.write(key, dict(old, host=name, target=target), "PUT", f"/devices/{did}/hosts/{hid}",
                           {"host": name, "target": target, "remark": key[1], "location": ""})
            else:
                self.write(key, None, "DELETE", f"/devices/{did}/hosts/{hid}")

    def run(self):
        try:
            while not self.stop.is_set():
                self.step()
        except Exception as e:  # reported by the test
            self.error = e


def logged(gw, msg):
    """How many times the server logged msg, over all its runs."""
    return sum(r["msg"] == msg for r in gw.log_records())


def sessions(gw):
    """How many device sessions the server has taken, over all its runs."""
    return logged(gw, "clientId %d connection succeeded, address:%s ")


def give_back_ports(model, ports, all_ports):
    """Ports of tunnels that are gone for sure return to the pool."""
    with model.lock:
        held = {v["port"] for k, v in model.known.items() if k[0] == "tunnel" and v is not None}
        for vs in model.doubt.values():
            held |= {v["port"] for v in vs if v is not None and "port" in v}
    ports[:] = [p for p in all_ports if p not in held]


def test_kill_at_random_moments_loses_nothing_answered(gateway):
    seed = int(os.environ.get("TUVARIS_CRASH_SEED") or random.SystemRandom().randrange(1 << 30))
    print(f"crash-safety seed {seed} (TUVARIS_CRASH_SEED={seed} repeats it)")
    rnd = random.Random(seed)
    gw = gateway
    folder, db_path = gw.configs / ".conf.d", gw.configs / "data.db"
    gw.write_config()
    echo = [TcpEcho().port for _ in range(3)]
    first = consecutive_free(PORTS)
    all_ports = list(range(first, first + PORTS))
    ports = list(all_ports)
    model = Model()
    s = Session(gw)

    def start():
        gw.start()
        gw.wait_http("/v1/health", timeout=20)
        s.login()

    # a kill in the first start, while the database and its key are being made
    gw.start()
    eventually(lambda: db_path.exists() or (folder / "db.key").exists(), timeout=20, interval=0.001)
    gw.proc.send_signal(signal.SIGKILL)
    gw.proc.wait()

    # the devices the daemons log in as; they stay, and worker 0 renames and toggles them
    start()
    fixed = []
    for i in range(DAEMONS):
        vkey = f"crashfixed{i:02d}"
        key = ("device", vkey)
        assert s.call("POST", "/devices", {"remark": vkey, "vkey": vkey})[0] == 200
        model.known[key] = {"remark": vkey, "status": True}
        model.ids[key] = next(d["id"] for d in s.get(f"/devices?page=1&size=100&key={vkey}")["items"])
        fixed.append(key)
        # one announces its own web service (a host of its own) as well
        gw.device(vkey, web_port=free_port() if i == 0 else 0).start()
    wait_connected(gw, timeout=20)
    sessions_before = sessions(gw)

    for round_no in range(ROUNDS):
        answered = threading.Condition()
        answered.count = 0
        give_back_ports(model, ports, all_ports)
        rnd_ports = list(ports)
        rnd.shuffle(rnd_ports)
        # the workers share the port pool: whoever makes a tunnel takes the next one
        workers = [Worker(n, rnd.randrange(1 << 30), s, model, rnd_ports, echo, fixed, answered)
                   for n in range(WORKERS)]
        for w in workers:
            w.start()
        # the kill falls after a random number of answered writes, while others are under
        # way; every other round also once a daemon is back and announcing itself
        due = rnd.randrange(3, 40)
        with answered:
            assert answered.wait_for(lambda: answered.count >= due or any(w.error for w in workers), timeout=60), \
                f"round {round_no}: only {answered.count} writes answered"
        if round_no % 2:
            eventually(lambda: sessions(gw) > sessions_before, timeout=30)
        gw.proc.send_signal(signal.SIGKILL)
        for w in workers:
            w.stop.set()
        gw.proc.wait()
        for w in workers:
            w.join(timeout=30)
            assert not w.is_alive(), "a worker is stuck"
            if w.error:
                raise w.error

        assert integrity(db_path) == [("ok",)], f"round {round_no}"
        check_engine(model, engine_state(folder), round_no)
        counts = {}
        for k, v in model.known.items():
            if v is not None:
                counts[k[0]] = counts.get(k[0], 0) + 1
        print(f"round {round_no}: killed after {answered.count} answered writes; records {counts}")

        sessions_before = sessions(gw)
        if round_no % 5 == 4:
            # a kill while the server starts: as soon as its engine has loaded the records
            runs = logged(gw, "run")
            gw.start()
            eventually(lambda: logged(gw, "run") > runs, timeout=20, interval=0.02)
            gw.proc.send_signal(signal.SIGKILL)
            gw.proc.wait()
            assert integrity(db_path) == [("ok",)], f"round {round_no}, killed while starting"
            check_engine(model, engine_state(folder), round_no)
        start()
        # the others come back after their growing waits; this one is started afresh, so
        # that every round sees a daemon log in and announce itself
        gw.devices[0].stop(signal.SIGKILL)
        gw.devices[0].start()
        want = {k: fields(v) for k, v in model.known.items() if v is not None}

        def shown():
            got, ids = api_state(s)
            return (got, ids) if got == want else None
        try:
            _, ids = eventually(shown, timeout=20, interval=0.3)
        except AssertionError:
            raise AssertionError(f"round {round_no}: the API lists {api_state(s)[0]}, the engine holds {want}")
        with model.lock:
            model.ids = {k: v for k, v in ids.items()}
        try:
            eventually(lambda: db_state(db_path) == want, timeout=20, interval=0.3)
        except AssertionError:
            raise AssertionError(f"round {round_no}: the database holds {db_state(db_path)}, the engine {want}")

    for d in gw.devices:
        assert d.proc.poll() is None, "a daemon ended"
