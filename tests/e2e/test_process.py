"""The tuvaris process: options, configuration file, service verbs, start and stop."""
import json
import re
import signal
import socket

HELP = (
    "  -F string\n    \t设置配置\n"
    "  -clean-logs int\n    \t清理设备几个月前的日志\n"
    "  -desc\n    \t获取描述信息\n"
    "  -f\t查看配置\n"
    "  -forgot-password\n    \t如果忘记密码，可重置为默认密码\n"
    "  -v\t显示当前版本\n"
)


def test_missing_config_stops_before_logging(install):
    r = install.run()
    assert r.returncode != 0
    assert r.stderr.strip() == "配置文件不存在"
    assert not (install.configs / "logs").exists()


def test_help_unknown_option_and_one_shot_order(install):
    install.write_config()
    r = install.run("-h")
    assert r.returncode == 0 and r.stderr.endswith(HELP)
    r = install.run("-nope")
    assert r.returncode == 2
    assert r.stderr.startswith("flag provided but not defined: -nope\nUsage of ")
    assert r.stderr.endswith(HELP)
    r = install.run("-v", "-f")
    assert (r.returncode, r.stdout) == (0, "v3.0.3\n")
    r = install.run("-f")
    assert r.stdout == '{"port":%d,"domain":"","web":{"port":%d}}\n' % (install.bridge_port, install.web_port)
    r = install.run("-desc")
    assert r.returncode == 0 and "网关" in r.stdout


def test_set_option_rewrites_the_file(install):
    install.write_config()
    # a hand-written file with its own layout is rewritten in the canonical one
    install.toml.write_text(install.toml.read_text().replace("Port = ", "port   =   ", 1))
    r = install.run("-F", "domain=")
    assert r.stdout == "操作成功\n"
    text = install.toml.read_text()
    assert text.startswith(f"Port = {install.bridge_port}\nDomain = \"\"\n")
    r = install.run("-F", "port=abc&domain=gw.example.org&web_port=9001")
    assert r.stdout == "操作成功\n"
    text = install.toml.read_text()
    assert text.startswith("Port = 0\nDomain = \"gw.example.org\"\n")
    assert "\n[Web]\n  Port = 9001\n" in text
    assert "[Settings]\n  AdminPassword = " in text  # the settings survive
    r = install.run("-F", "port=%zz")
    assert r.stdout == 'errors= invalid URL escape "%zz"\n'


def test_empty_level_means_error_and_defaults_are_saved(install):
    install.write_config(level="")
    install.toml.write_text(install.toml.read_text().replace("RotationSize = 50", "RotationSize = 0"))
    install.run("-F", "domain=x")
    text = install.toml.read_text()
    assert '  Level = "error"\n' in text and "  RotationSize = 50\n" in text


def fake_systemctl(install, exit_code=0):
    log = install.root / "systemctl.log"
    script = install.root / "fake-systemctl"
    script.write_text(f"#!/bin/sh\necho \"$@\" >> {log}\nexit {exit_code}\n")
    script.chmod(0o755)
    env = {"TUVARIS_SYSTEM_ROOT": str(install.root / "sysroot"), "TUVARIS_SYSTEMCTL": str(script)}
    return env, log


def test_service_verbs(install):
    install.write_config()
    env, calls = fake_systemctl(install)
    unit = install.root / "sysroot/etc/systemd/system/tuvaris.service"
    r = install.run("install", env=env)
    assert r.stdout == ">>> install  \t\tOK\n"
    text = unit.read_text()
    assert f"ExecStart={install.exe}\n" in text
    assert f"WorkingDirectory={install.root}\n" in text
    assert "Description=tuvaris service\n" in text
    # installing again stops and removes the earlier registration first
    calls.write_text("")
    r = install.run("install", env=env)
    assert r.stdout == ">>> install  \t\tOK\n"
    assert calls.read_text().splitlines() == [
        "stop tuvaris.service", "disable tuvaris.service", "daemon-reload",
        "enable tuvaris.service", "daemon-reload"]
    for verb in ("start", "stop", "restart"):
        r = install.run(verb, env=env)
        assert r.stdout == f">>> {verb:<9}\t\tOK\n"
    r = install.run("uninstall", env=env)
    assert r.stdout == ">>> uninstall\t\tOK\n"
    assert not unit.exists()
    env, _ = fake_systemctl(install, exit_code=5)
    r = install.run("start", env=env)
    assert re.fullmatch(r'>>> start    \t\t".*fake-systemctl start tuvaris.service" failed: exit status 5\n',
                        r.stdout), r.stdout


def test_foreground_start_and_clean_stop(install):
    install.write_config()
    (install.configs / ".conf.d").mkdir()
    (install.configs / ".conf.d/cache.conf").write_text("")
    install.start("-clean-logs", "0")  # 0: no action, the server starts
    resp = install.wait_http("/nowhere")
    assert resp.status == 404
    assert resp.read().decode() == '"来到了无人的荒漠"'
    assert install.wait_http("/").status in (307, 404)
    install.wait_log("starting service")
    rc, out, err = install.stop(signal.SIGTERM)
    assert rc == 0, err
    msgs = [r["msg"] for r in install.log_records()]
    assert msgs[0] == "Run"
    assert "s(%s) := <-interrupt" in msgs and "stopping service" in msgs
    sig = next(r for r in install.log_records() if r["msg"] == "s(%s) := <-interrupt")
    assert sig["signal"] == "terminated"
    assert all(r["serviceVersion"] == "v3.0.3" for r in install.log_records())
    assert not (install.configs / ".conf.d/cache.conf").exists()
    assert "Remove err" not in msgs


def test_web_port_in_use(install):
    install.write_config(level="")  # empty level: error records only
    with socket.socket() as blocker:
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", install.web_port))
        blocker.listen()
        install.start()
        record = install.wait_log("err(%s) = <-server.Notify()")
        assert "bind" in record["err"]
        rc, out, _ = install.stop(signal.SIGINT)
    assert rc == 0
    assert f"服务启动失败，端口 {install.web_port} 已被占用\n" in out
    records = install.log_records()
    assert {r["level"] for r in records} == {"error"}
    msgs = [r["msg"] for r in records]
    assert msgs[0] == "服务启动失败，端口 %d 已被占用" and records[0]["port"] == install.web_port
    assert "Remove err" in msgs  # no cache.conf: logged, the stop still succeeds


def test_debug_environment(install):
    install.write_config(level="error")
    install.start(env={"TVS_DEBUG": "true", "DEBUG_TUVARIS": "TRUE"})
    install.wait_http("/x")
    rc, out, _ = install.stop(signal.SIGINT)
    assert rc == 0
    lines = [l for l in out.splitlines() if l.startswith("{")]
    assert lines, out
    assert '"level":"info"' in out  # debug forces the level down
    assert all('"caller":"' in l for l in lines)
    # foreground debug mode starts directly, without the service run
    assert "Run" not in [json.loads(l)["msg"] for l in lines]


def test_crash_log_separator(install):
    install.write_config()
    logs = install.configs / "logs"
    logs.mkdir()
    (logs / "crash.log").write_text("old report\n")
    install.run("-v")
    text = (logs / "crash.log").read_text()
    assert re.fullmatch(r"old report\n\n\n>>> \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\n\n", text), text


def test_fatal_signal_is_reported_in_crash_log(install):
    install.write_config()
    install.start()
    install.wait_http("/x")
    install.proc.send_signal(signal.SIGSEGV)
    install.proc.wait(timeout=10)
    assert install.proc.returncode == -signal.SIGSEGV
    text = (install.configs / "logs" / "crash.log").read_text()
    assert text.startswith("fatal error: signal Segmentation fault\n"), text
