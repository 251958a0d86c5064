"""The command line: asking for the usage or the version, or a mistyped
option, ends at once and touches nothing: no socket (no port, no broadcast,
no single-instance lock), no device, no log, no file in the installation."""
import os
import subprocess

import pytest


def run_traced(gateway, *args):
    """Runs the installation's binary under strace; its result and the system
    calls that open sockets, devices or files."""
    trace = gateway.dir.parent / (gateway.dir.name + ".trace")
    env = {**os.environ, "ASAN_OPTIONS": "detect_leaks=0"}  # LeakSanitizer cannot run under ptrace
    try:
        done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=socket,bind,open,openat,creat,mkdir,mkdirat",
                               "-o", str(trace), str(gateway.exe), *args],
                              cwd=gateway.dir, capture_output=True, text=True, timeout=60, env=env)
        return done, trace.read_text()
    finally:
        trace.unlink(missing_ok=True)


@pytest.mark.parametrize("args, status", [
    (["--help"], 0),
    (["-h"], 0),
    (["--simulate", "742:1", "--version"], 0),
    (["--bogus"], 2),
    (["--simulate"], 2),
    (["742:1"], 2),
], ids=["help", "h", "version", "unknown-option", "missing-value", "stray-argument"])
def test_usage_version_and_mistakes_end_at_once_and_touch_nothing(gateway, args, status):
    before = sorted(os.listdir(gateway.dir))
    done, calls = run_traced(gateway, *args)
    assert done.returncode == status, done.stderr
    if args[-1] == "--version":
        version = (gateway.dir / "version").read_text() + "." + (gateway.dir / "commitID").read_text()
        assert done.stdout == version + "\n" and done.stderr == ""
    elif status == 0:
        assert done.stdout.startswith("Usage: quorral [--simulate SCENARIO]\n") and done.stderr == ""
        assert "--simulate=SCENARIO" in done.stdout and "--version" in done.stdout
    else:
        assert done.stdout == ""
        assert done.stderr.startswith("quorral: ") and "\nUsage: quorral [--simulate SCENARIO]\n" in done.stderr
    assert sorted(os.listdir(gateway.dir)) == before  # no logs/, no settings, no store
    for call in ("socket(", "bind(", "mkdir", "/dev/bus/usb", "/dev/tty", "/dev/pts", "O_CREAT"):
        assert call not in calls, (call, calls)
