"""The gateway in a namespace of its own, as the README runs it: under
scripts/sandbox past the first answer (a settings change restarts the
gateway inside the sandbox, which keeps its ports on the restarted gateway;
Ctrl-C then ends everything it started), and under scripts/isolated with a
client in the same namespace."""
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest
import websocket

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

        # Moved to other ports by its settings, the gateway is carried there.
        (second,) = gateway.running_copies()
        token = gateway.login()  # the restarted gateway's own
        document["app"]["tcpPort"], document["app"]["wsPort"] = 8002, 8003
        assert post_command({"Request": "setConfig", "token": token, "Params": document})["Status"] == "ok"

        def moved():
            if not [pid for pid in gateway.running_copies() if pid != second]:
                return False
            try:
                return post_command({"Request": "getVersion"}, port=8002, timeout=2)["Status"] == "ok" and ui_ready()
            except OSError:
                return False
        gateway.wait_until(moved, "the gateway on ports 8002 and 8080", timeout=60)
        login = {"Request": "login", "Params": {"password": gateway.default_password()}}
        ws = websocket.create_connection("ws://127.0.0.1:8003/", timeout=10)
        ws.send(post_command(login, port=8002)["Response"]["token"])
        assert json.loads(ws.recv())["Request"] == "checkUpdate"
        ws.close()
        for port in (8000, 8001):
            gateway.wait_until(lambda: not answers(port), f"port {port} closed", timeout=10)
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
    assert ("scripts/sandbox: the gateway restarted itself on other ports\n"
            "scripts/sandbox: the gateway listens on other ports; this machine's ports 8080 (80 inside), 8002, 8003 "
            "carry them\n") in text
    # The restarted gateways, too, ended in order, and nothing is left.
    assert gateway.log("warning.log").count("Exiting Quorral") == 3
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
    for port in (8080, 8002, 8003):
        assert not answers(port), f"port {port} still answers"


def answers(port):
    """Whether something accepts connections on this machine's port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_sandbox_started_in_the_background_of_a_script_ends_everything_on_a_signal(gateway, sig):
    """A script's background job starts with SIGINT ignored; the sandbox ends on it all the same."""
    out = gateway.dir.parent / (gateway.dir.name + "-sandbox.txt")
    pid_file = gateway.dir.parent / (gateway.dir.name + "-sandbox.pid")
    script = f'"$0" --simulate 742:1 > {out} 2>&1 & echo $! > {pid_file}; wait $!'
    job = subprocess.Popen(["bash", "-c", script, str(ROOT / "scripts" / "sandbox")], cwd=ROOT,
                           env={**os.environ, "QUORRAL_BINARY": str(gateway.exe)}, start_new_session=True)
    try:
        gateway.wait_until(ui_ready, "the web UI on port 8080", timeout=60)
        assert post_command({"Request": "getVersion"})["Status"] == "ok"
        os.kill(int(pid_file.read_text()), getattr(signal, sig))
        status = job.wait(timeout=60)
    finally:
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
    text = out.read_text()
    out.unlink()
    pid_file.unlink()
    assert status == 0, text
    assert gateway.log("warning.log").count("Exiting Quorral") == 1, text
    assert gateway.running_copies() == []
    for port in (8080, 8000, 8001):
        assert not answers(port), f"port {port} still answers"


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
