"""The gateway in a namespace of its own, as the README runs it: under
scripts/sandbox past the first answer (a settings change restarts the
gateway inside the sandbox, which keeps its ports on the restarted gateway;
Ctrl-C then ends everything it started), and under scripts/isolated with a
client in the same namespace."""
import json
import os
import re
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

from conftest import post_command

ROOT = Path(__file__).resolve().parents[2]


def ui_ready():
    try:
        with urllib.request.urlopen("http://127.0.0.1:8080/ready", timeout=2) as reply:
            return reply.status == 200
    except OSError:
        return False


def test_the_sandbox_keeps_its_ports_across_a_restart_and_ctrl_c_ends_it_all(gateway):
    shown = gateway.dir.parent / (gateway.dir.name + "-sandbox.txt")
    out = open(shown, "w")
    sandbox = subprocess.Popen([str(ROOT / "scripts" / "sandbox"), "--simulate", "742:1"], cwd=ROOT, stdout=out,
                               stderr=subprocess.STDOUT, env={**os.environ, "QUORRAL_BINARY": str(gateway.exe)},
                               start_new_session=True)
    try:
        gateway.wait_until(ui_ready, "the web UI on port 8080", timeout=60)
        (first,) = gateway.running_copies()
        token = gateway.login()
        document = post_command({"Request": "getConfig"})["Response"]
        assert "Echo" in post_command({"Request": "getVersion"})
        document["app"]["echo"] = False
        assert post_command({"Request": "setConfig", "token": token, "Params": document})["Status"] == "ok"

        def restarted():
            if not [pid for pid in gateway.running_copies() if pid != first]:
                return False
            try:
                reply = post_command({"Request": "getVersion"}, timeout=2)
            except OSError:
                return False
            return reply["Status"] == "ok" and "Echo" not in reply and ui_ready()
        gateway.wait_until(restarted, "the restarted gateway on ports 8000 and 8080", timeout=60)
        assert sandbox.poll() is None  # the prompt has not come back
        assert first not in gateway.running_copies()
    finally:
        # Ctrl-C in the sandbox's terminal.
        os.killpg(sandbox.pid, signal.SIGINT)
        try:
            status = sandbox.wait(timeout=60)
        except subprocess.TimeoutExpired:
            out.close()
            raise AssertionError("Ctrl-C did not end the sandbox:\n" + shown.read_text() + gateway.log()[-3000:])
        out.close()
    text = shown.read_text()
    shown.unlink()
    assert status == 0, text
    assert "Quorral's UI is available at address: http://localhost:8080\n" in text
    assert "scripts/sandbox: the gateway restarted itself; it answers at the same addresses" in text
    # The restarted gateway, too, ended in order, and nothing is left.
    assert gateway.log("warning.log").count("Exiting Quorral") == 2
    assert gateway.running_copies() == []

    def none_left():
        try:
            os.killpg(sandbox.pid, 0)
        except ProcessLookupError:
            return True
        return False
    deadline = time.monotonic() + 10
    while not none_left():
        assert time.monotonic() < deadline, "processes of the sandbox are still running"
        time.sleep(0.1)
    for port in (8080, 8000, 8001):
        try:
            post_command({"Request": "getVersion"}, port=port, timeout=1)
            raise AssertionError(f"port {port} still answers")
        except OSError:
            pass


def test_the_readme_reaches_an_isolated_gateway_from_its_own_namespace(gateway):
    """The README's example for `scripts/isolated build/release/quorral`, with
    the installation's binary in place of a release build."""
    text = (ROOT / "README.md").read_text()
    (block,) = re.findall(r"<!-- running: isolated client -->\n```sh\n(.*?)```", text, re.S)
    assert "build/release/quorral" in block
    done = subprocess.run(["bash", "-e", "-c", block.replace("build/release/quorral", str(gateway.exe))], cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    ready, reply = done.stdout.splitlines()[-2:]
    assert ready == "Quorral is ready"
    assert json.loads(reply)["Response"]["version"] == version_text(gateway)
    assert "Exiting Quorral" in gateway.log("warning.log")
    assert gateway.running_copies() == []


def version_text(gateway):
    return (gateway.dir / "version").read_text() + "." + (gateway.dir / "commitID").read_text()
