"""The README as a newcomer follows it: its quick start, run line by line as it
stands there, and its table of commands, made from the list the API page
shows, whose every command the gateway knows and whose every example works
as written against the quick start's instruments."""
import json
import os
import re
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

import websocket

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
            return all(polls.count(serial) >= 2 for serial in ("1", "2", "3"))
        gateway.wait_until(polled_twice, "two polls of each simulated instrument", timeout=60)
        lines = run_block(curl_block).splitlines()
        assert lines[0] == "Quorral is ready"
        reply = json.loads(lines[-1])
        assert reply["Status"] == "ok", reply
        assert [(r["serial"], r["type"]) for r in reply["Response"]] == [("1", "KV 742A"), ("2", "KV 568"),
                                                                         ("3", "KV 742A")]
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


# A member of another command's reply, as the table writes it: <"app" of getConfig, changed>.
REPLY_MEMBER = re.compile(r'<"(\w+)" of (\w+)(, [^>]*)?>')
# What the quick start's gateway answers where an example needs something it
# does not have: an update server, or a build with the Wi-Fi commands.
NOT_IN_THE_QUICK_START = {"checkUpdate": "Unable to check for updates",
                          "downloadUpdate": "No update server is set",
                          "installUpdate": "No update server is set",
                          "getWifi": "Unknown command", "setWifi": "Unknown command"}


def quick_start_instruments():
    (start,) = quick_start_blocks("gateway")
    return re.search(r"--simulate (\S+)", start).group(1)


def find_member(value, name):
    """The first member `name` in a reply, depth first, passing over the
    records of the store that are still being copied."""
    if isinstance(value, dict):
        if name in value and value.get("status", "downloaded") == "downloaded":
            return value[name]
        value = list(value.values())
    if isinstance(value, list):
        for item in value:
            found = find_member(item, name)
            if found is not None:
                return found
    return None


class Newcomer:
    """Sends the table's examples to a gateway as a client would: over HTTP,
    or over WebSocket for the commands that need it; logs in again after the
    gateway restarted and after a new password."""

    def __init__(self, gateway):
        self.gateway = gateway
        self.password = gateway.default_password()
        self.token = self.login()
        self.pid = gateway.proc.pid  # the gateway that answers

    def login(self):
        reply = post_command({"Request": "login", "Params": {"password": self.password}})
        assert reply["Status"] == "ok", reply
        return reply["Response"]["token"]

    def params(self, command, alone=False):
        params = {}
        for param in command["params"]:
            if bool(param.get("alone")) != alone:
                continue
            example = param["example"]
            if isinstance(example, str) and example.startswith("<"):
                member = REPLY_MEMBER.fullmatch(example)
                if not member:
                    continue  # a value of a kind (a PEM file), which the example does not need
                example = self.gateway.wait_until(lambda: find_member(self.send(member.group(2))[0], member.group(1)),
                                                  f"{example} for {command['request']}")
            params[param["name"]] = example
        return params

    def send(self, request, params=None):
        """The reply as JSON, or None and the bytes of a file."""
        command = {"Request": request, "Params": self.params(COMMAND[request]) if params is None else params}
        if COMMAND[request].get("websocketOnly"):
            ws = websocket.create_connection("ws://127.0.0.1:8001/", timeout=10)
            try:
                ws.send(self.token)
                ws.send(json.dumps(command))
                while (reply := json.loads(ws.recv()))["Request"] != request:
                    pass
            finally:
                ws.close()
            return reply, None
        command["token"] = self.token
        http_request = urllib.request.Request("http://127.0.0.1:8000/", data=json.dumps(command).encode(),
                                              headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(http_request, timeout=60) as answer:
            body = answer.read()
            if "application/json" in answer.headers.get("Content-Type", ""):
                return json.loads(body), None
            return None, body

    def came_back(self):
        """Waits for a restart that the command asked for, if any: the
        gateway that answered ends (the first one is our child, a restarted
        one is not) and another one answers."""
        old_pid = self.pid
        # A restart ends the gateway about 2.2 s after the command.
        deadline = time.monotonic() + 5
        while old_pid in self.gateway.running_copies():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        if old_pid == self.gateway.proc.pid:
            self.gateway.proc.wait(timeout=2)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if pids := [pid for pid in self.gateway.running_copies() if pid != old_pid]:
                try:
                    self.token = self.login()
                    self.pid = pids[0]
                    return True
                except OSError:
                    pass
            time.sleep(0.2)
        raise AssertionError("the gateway did not come back:\n" + self.gateway.log()[-3000:])


COMMAND = {command["request"]: command for command in COMMANDS}


def test_the_table_examples_work_as_written_against_the_quick_start_instruments(gateway):
    # setAfdConfig's example names /srv/quorral/afd: a folder of the test's own takes /srv.
    gateway._wrap = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs /srv && exec "$@"', "sh"]
    gateway.start("--simulate", quick_start_instruments())
    newcomer = Newcomer(gateway)
    gateway.wait_until(lambda: len(newcomer.send("getResults", {})[0]["Response"]) == 3, "the three instruments")
    seen = {}
    for command in COMMANDS:
        request = command["request"]
        if command.get("websocketOnly") and "lab" not in seen:
            # The channel the WebSocket examples name, set up as the API page shows.
            ws = websocket.create_connection("ws://127.0.0.1:8001/", timeout=10)
            ws.send(newcomer.token)
            ws.send(json.dumps({"Channel": "lab", "Requests": [{"Request": "getResults", "Interval": 1000}]}))
            while (set_up := json.loads(ws.recv())).get("Channel") != "lab":
                pass
            ws.close()
            assert set_up["Status"] == "ok", set_up
            seen["lab"] = set_up
        for alone in (False, True):
            if alone and not any(param.get("alone") for param in command["params"]):
                continue
            reply, file = newcomer.send(request, newcomer.params(command, alone))
            seen[request] = reply if file is None else file
            if request in NOT_IN_THE_QUICK_START:
                expected = NOT_IN_THE_QUICK_START[request]
                assert expected is None or (reply["Status"], reply["StatusMessage"]) == ("error", expected), reply
            elif file is None:
                assert reply["Status"] == "ok", (request, reply)
            if request in ("setMqttConfig", "setConfig"):
                newcomer.came_back()
            if request == "login":
                newcomer.token = reply["Response"]["token"]
            if request == "logout":
                newcomer.token = newcomer.login()
            if request == "setNewPassword":
                newcomer.password, newcomer.token = COMMAND[request]["params"][1]["example"], reply["token"]
    # What the examples are for is there: files in the date range, a copied
    # setup, the files as bytes.
    assert {entry["name"] for entry in seen["getFileList"]["Response"][0]["files"]} >= {"/L0001.KVL", "/R0002.WAV"}
    assert seen["copySetup"]["Status"] == "ok" and seen["downloadFile"][:2] != b"{\""
    assert seen["downloadFileList"][:2] == b"PK"


def test_the_settings_round_trip_changes_one_setting_and_keeps_the_others(gateway):
    gateway.start("--simulate", quick_start_instruments())
    before = gateway.post({"Request": "getConfig", "token": gateway.login()})["Response"]
    (login,) = [line for line in quick_start_blocks("clients")[0].splitlines() if line.startswith("TOKEN=")]
    (block,) = re.findall(r"<!-- example: setConfig -->\n```sh\n(.*?)```", README.read_text(), re.S)
    reply = json.loads(run_block(login + "\n" + block))
    assert reply["Status"] == "ok", reply
    after = gateway.post({"Request": "getConfig", "token": gateway.login()})["Response"]
    assert after["ui"]["liveView"]["resultTypes"] == "LAF;LAeq;LAFmax;LCpeak"
    after["ui"]["liveView"]["resultTypes"] = before["ui"]["liveView"]["resultTypes"]
    assert after == before
    assert "Restart requested" not in gateway.log()


def test_the_quick_start_instruments_report_every_result_of_the_default_live_view(gateway):
    gateway.start("--simulate", quick_start_instruments())
    token = gateway.login()
    shown = gateway.post({"Request": "getConfig", "token": token})["Response"]["ui"]["liveView"]["resultTypes"]
    assert shown == "LAF;LAeq;LCpeak"

    def every_instrument_read():
        reply = gateway.post({"Request": "getResults", "token": token})["Response"]
        return len(reply) == 3 and all(record["results"] for record in reply) and reply
    for record in gateway.wait_until(every_instrument_read, "a reading of each instrument"):
        assert set(shown.split(";")) <= {value["name"] for value in record["results"]}, record
    # The spectra are weighted as the equivalent level the view shows.
    spectra = gateway.post({"Request": "getSpectrumResults", "token": token})["Response"]
    assert {record["resultLabel"] for record in spectra} == {"LAeq"}, spectra


def test_every_file_the_code_map_names_exists():
    """src/README.md names files and folders from src/ (or from the top of the
    repository); a table row of a folder may name its files from that folder.
    A name without an extension stands for its unit (.h or .cpp)."""
    code_map = ROOT / "src" / "README.md"
    missing = []
    for line in code_map.read_text().splitlines():
        cells = line.split("|")
        row_folder = re.fullmatch(r"\s*`([^`]+/)`\s*", cells[1]) if line.startswith("|") and len(cells) > 2 else None
        bases = [ROOT / "src", ROOT] + ([ROOT / row_folder.group(1)] if row_folder else [])
        for name in re.findall(r"`([^`\n]+)`", line):
            # Paths and source files; not settings files, globs or names with arguments.
            if re.search(r"[ *<(]", name) or name.startswith("."):
                continue
            if "/" not in name and not name.endswith((".h", ".cpp", ".cmake", ".py", ".sh")):
                continue
            forms = [name] if name.endswith("/") or Path(name).suffix else [name + ".h", name + ".cpp"]
            if not any((base / form).exists() for base in bases for form in forms):
                missing.append(name)
    assert missing == []


def test_the_folders_that_include_each_other_are_the_ones_the_code_map_explains():
    """Two folders of src/ whose files include each other's are named, with the
    reason, in the code map's list under "Layers"; the units at the root of
    src/ are not a folder."""
    src = ROOT / "src"
    includes = set()
    for path in list(src.rglob("*.h")) + list(src.rglob("*.cpp")):
        folder = path.parent.relative_to(src).as_posix()
        for match in re.finditer(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', path.read_text(), re.M):
            quoted, angled = match.groups()
            places = ([path.parent] if quoted else []) + [src]
            found = next((place / (quoted or angled) for place in places if (place / (quoted or angled)).is_file()), None)
            if found is None:
                continue
            target = found.resolve().parent.relative_to(src.resolve()).as_posix()
            if "." not in (folder, target) and folder != target:
                includes.add((folder, target))
    both_ways = {tuple(sorted(pair)) for pair in includes if pair[::-1] in includes}
    code_map = (ROOT / "src" / "README.md").read_text()
    explained = {tuple(sorted((a, b))) for a, b in re.findall(r"^- `([^`]+)/` and `([^`]+)/`", code_map, re.M)}
    assert both_ways == explained
