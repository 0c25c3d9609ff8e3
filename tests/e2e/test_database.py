"""The management database as the process sees it: created at start, cleaned by -clean-logs."""
import datetime
import os
import sqlite3
import stat


def _months_ago(months):
    today = datetime.date.today()
    y, m = divmod(today.month - 1 - months, 12)
    # day overflow rolls into the next month, as the process does
    first = datetime.date(today.year + y, m + 1, 1)
    return first + datetime.timedelta(days=today.day - 1)


def test_start_creates_the_database_and_its_key(install):
    install.write_config()
    install.start("-clean-logs", "0")
    install.wait_http()
    install.stop()
    db = sqlite3.connect(install.configs / "data.db")
    tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"organizes", "devices", "tunnels", "hosts", "device_logs", "sys_logs", "groups", "p2ps",
            "unique_ids"} <= tables
    key = install.configs / ".conf.d" / "db.key"
    assert stat.S_IMODE(os.stat(key).st_mode) == 0o600 and key.stat().st_size == 32


def test_clean_logs_deletes_events_before_the_day(install):
    install.write_config()
    r = install.run("-clean-logs", "2")
    assert (r.returncode, r.stdout) == (0, "操作成功，已删除日志: 0行\n")

    day = _months_ago(2)
    db = sqlite3.connect(install.configs / "data.db")
    for when in (day - datetime.timedelta(days=1), day - datetime.timedelta(days=400), day,
                 day + datetime.timedelta(days=1)):
        db.execute("INSERT INTO device_logs (device_id, created_at) VALUES (1, ?)",
                   (f"{when.isoformat()} 12:00:00.000000+00:00",))
    db.commit()
    db.close()

    r = install.run("-clean-logs", "2")
    assert (r.returncode, r.stdout) == (0, "操作成功，已删除日志: 2行\n")
    db = sqlite3.connect(install.configs / "data.db")
    left = [r[0][:10] for r in db.execute("SELECT created_at FROM device_logs ORDER BY created_at")]
    assert left == [day.isoformat(), (day + datetime.timedelta(days=1)).isoformat()]


def test_clean_logs_reports_an_unusable_database(install):
    install.write_config()
    (install.configs / "data.db").mkdir()
    r = install.run("-clean-logs", "1")
    assert r.returncode == 0
    assert r.stdout.startswith("errors= ")


def test_forgot_password_resets_the_administrator(install):
    import crypt
    import hashlib
    install.write_config()
    r = install.run("-forgot-password")
    assert r.stdout == "更新成功\n", r.stdout + r.stderr
    with sqlite3.connect(install.configs / "data.db") as db:
        name, stored = db.execute("SELECT username, password FROM users ORDER BY id LIMIT 1").fetchone()
    assert name == "admin"
    if isinstance(stored, bytes):
        stored = stored.decode()
    digest = hashlib.sha256(b"quxol").hexdigest()
    assert stored.startswith("$2b$06$") and crypt.crypt(digest, stored) == stored
