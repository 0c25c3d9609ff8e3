"""Fixtures of the end-to-end tests: a private install per test (with its devices and
origins), and the tails of every process's output and log in the report of a failed test.
The helpers themselves are in harness.py."""
import os
import shutil
import signal
from pathlib import Path

import pytest

from harness import Device, Install, Origin, tail


@pytest.fixture
def install(tmp_path):
    inst = Install(tmp_path)
    yield inst
    inst.kill()


@pytest.fixture
def gateway(tmp_path):
    """A server install in tmp_path/server; gateway.device(key, **config) adds a tuvarid of
    the key (config: see harness.Device)."""
    (tmp_path / "server").mkdir()
    inst = Install(tmp_path / "server")
    devices = []

    def device(key, **config):
        d = Device(tmp_path / f"device{len(devices)}", inst.bridge_port, key, **config)
        devices.append(d)
        return d

    inst.device = device
    inst.devices = devices
    yield inst
    for d in devices:
        d.stop(signal.SIGKILL)
    inst.kill()


@pytest.fixture
def origins():
    made = []

    def make(name):
        o = Origin(name)
        made.append(o)
        return o

    yield make
    for o in made:
        o.close()


_failed = pytest.StashKey[bool]()


def _output_files(tmp: Path):
    """The output of the processes the test started, then their logs."""
    yield from sorted(tmp.glob("**/*.out"))
    yield from sorted(tmp.glob("**/*.err"))
    yield from sorted(tmp.glob("**/configs/logs/*.log"))


# What the sanitizer runtimes write to a process's standard error (scripts/asan.sh builds
# the programs with them); a process killed with SIGKILL writes nothing.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


@pytest.fixture(autouse=True)
def no_sanitizer_report(tmp_path):
    """Fails a test when a process it started reported a memory error, undefined
    behaviour or a leak. Set up before the other fixtures, so it looks once they have
    stopped their processes."""
    yield
    found = []
    for f in _output_files(tmp_path):
        text = f.read_text(errors="replace")
        at = min((i for i in (text.find(m) for m in SANITIZER_MARKS) if i >= 0), default=-1)
        if at >= 0:
            start = text.rfind("\n", 0, at) + 1
            found.append(f"{f.relative_to(tmp_path)}:\n" + "\n".join(text[start:].splitlines()[:60]))
    if found:
        pytest.fail("sanitizer report in the output of a process the test started\n" + "\n\n".join(found),
                    pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    tmp = item.funcargs.get("tmp_path") if hasattr(item, "funcargs") else None
    if tmp is None:
        return
    if report.failed:
        item.stash[_failed] = True
    if report.when == "teardown":
        # A passed test's folder goes: each holds copies of the executables, which under
        # the sanitizer builds are over 100 MB. A failed test's folder stays for a look.
        if not item.stash.get(_failed, False) and not os.environ.get("E2E_KEEP_TMP"):
            shutil.rmtree(tmp, ignore_errors=True)
        return
    if not report.failed:
        return
    for f in _output_files(tmp):
        if f.stat().st_size:
            report.sections.append((f"tail of {f.relative_to(tmp)}", tail(f)))
