"""The README as a newcomer follows it: its quick start, run line by line as it
stands there, and its table of commands, made from the list the API page
shows, whose every command the gateway knows."""
import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

from conftest import TEST_ADDRESS, Gateway, post_command

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
COMMANDS = json.loads((ROOT / "assets" / "static" / "api" / "commands.json").read_text())["commands"]


def quick_start_blocks(marker):
    """The shell blocks of the README that follow `<!-- quickstart: marker -->`."""
    text = README.read_text()
    return re.findall(r"<!-- quickstart: " + marker + r" -->\n```sh\n(.*?)```", text, re.S)


def run_block(block, timeout=120):
    done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=ROOT, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, (block, done.stdout, done.stderr)
    return done.stdout


def test_the_quick_start_runs_as_written(gateway):
    (start,) = quick_start_blocks("gateway")
    curl_block, websocket_block = quick_start_blocks("clients")
    out = open(gateway.dir / "sandbox.txt", "w")
    # The same lines, with the test build's binary in place of a release build.
    sandbox = subprocess.Popen(["bash", "-e", "-c", start], cwd=ROOT, stdout=out, stderr=subprocess.STDOUT,
                               env={**os.environ, "QUORRAL_BINARY": str(gateway.exe)}, start_new_session=True)
    try:
        # A newcomer types the second terminal's lines after the start, when
        # both instruments have been polled.
        def polled_twice():
            polls = [serial for _, serial, way, text in gateway.wire() if way == ">" and text == "#1,S?;"]
            return polls.count("1") >= 2 and polls.count("2") >= 2
        gateway.wait_until(polled_twice, "two polls of each simulated instrument", timeout=60)
        lines = run_block(curl_block).splitlines()
        assert lines[0] == "Quorral is ready"
        reply = json.loads(lines[-1])
        assert reply["Status"] == "ok", reply
        assert [(r["serial"], r["type"]) for r in reply["Response"]] == [("1", "KV 742A"), ("2", "KV 568")]
        for record in reply["Response"]:
            assert [value["name"] for value in record["results"]] == ["LAF", "LCpeak"], record

        token_line, results = run_block(websocket_block).splitlines()
        assert re.fullmatch(r"token: [0-9a-f]{64}", token_line)
        assert "'serial': '1'" in results and "'serial': '2'" in results and "'LAF'" in results

        # The UI the newcomer opens, and what its pages talk to.
        page = subprocess.run(["curl", "-sS", "http://127.0.0.1:8080/"], capture_output=True, text=True,
                              check=True).stdout
        assert 'id="login-form"' in page
        assert post_command({"Request": "getVersion"}, port=8000)["Status"] == "ok"
    finally:
        # Ctrl-C in the first terminal.
        os.killpg(sandbox.pid, signal.SIGINT)
        status = sandbox.wait(timeout=30)
        out.close()
    shown = (gateway.dir / "sandbox.txt").read_text()
    assert status == 0, shown
    assert "UI http://localhost:8080, API http://localhost:8000, WebSocket ws://localhost:8001" in shown
    assert "Quorral is ready!" in shown and "Exiting Quorral" in gateway.log("warning.log")
    # Nothing of the sandbox is left running, and the default simulation is quiet.
    deadline = time.monotonic() + 10
    while True:
        try:
            os.killpg(sandbox.pid, 0)
        except ProcessLookupError:
            break
        assert time.monotonic() < deadline, "processes of the sandbox are still running"
        time.sleep(0.1)
    assert "no rolling time" not in gateway.log("error.log")


def test_the_readme_table_of_commands_is_made_from_the_commands_list():
    done = subprocess.run([str(ROOT / "scripts" / "api-table"), "--check"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def unknown_commands(gateway):
    """The listed commands this gateway answers "Unknown command", each asked
    as a remote client without a token (so no action runs)."""
    unknown = []
    for command in COMMANDS:
        reply = post_command({"Request": command["request"]}, host=TEST_ADDRESS)
        if reply.get("StatusMessage") == "Unknown command":
            unknown.append(command["request"])
        elif command.get("websocketOnly"):
            assert reply["StatusMessage"] == "Request is websocket only", reply
    assert "Error handling command" not in gateway.log("error.log")
    return unknown


def test_every_listed_command_is_one_the_gateway_knows(gateway, test_network):
    gateway.start()
    assert unknown_commands(gateway) == [c["request"] for c in COMMANDS if c.get("openBuildsOnly")]
    assert gateway.stop() == 0
    open_build = Gateway(always_token=False)
    try:
        open_build.start()
        assert unknown_commands(open_build) == []
    finally:
        open_build.cleanup()
