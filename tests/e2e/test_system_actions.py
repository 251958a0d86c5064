"""System actions seen by a real client: the settings document, the password
change, and what each value of the build parameter alwaysToken lets in
(the Wi-Fi actions with a stub nmcli among them)."""
import hashlib
import json
import os
import re
import stat
import time

import websocket

from small_disk import small_disk  # noqa: F401 (a fixture)
from update_server import data_home

WS_PORT = 8001
PASSWORD_TEXT = "Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters"


def start(gateway, env=None):
    extra, _ = data_home(gateway)
    gateway.start(env={**extra, **(env or {})})


def stub_bin(gateway, name, script):
    bin_dir = gateway.dir / "stubbin"
    bin_dir.mkdir(exist_ok=True)
    tool = bin_dir / name
    tool.write_text("#!/bin/sh\n" + script)
    tool.chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}


def test_password_change_texts_and_the_new_password_after_a_restart(gateway):
    start(gateway)
    default = gateway.default_password()
    token = gateway.login()

    def change(old, new, new2):
        return gateway.post({"Request": "setNewPassword", "token": token,
                             "Params": {"oldPassword": old, "newPassword": new, "newPassword2": new2}})

    for old, new, new2, text in [("wrong", "x", "y", "Wrong password"),
                                 (default, "Abcdefg1", "Abcdefg2", "New passwords does not match"),
                                 (default, "abcdefg1", "abcdefg1", PASSWORD_TEXT),
                                 (default, "Abcdef1", "Abcdef1", PASSWORD_TEXT)]:
        reply = change(old, new, new2)
        assert reply["Status"] == "error" and reply["StatusMessage"] == text, reply
    reply = change(default, "Abcdefg1", "Abcdefg1")
    assert reply["Status"] == "ok" and list(reply)[:3] == ["Request", "Status", "token"]
    assert re.fullmatch(r"[0-9a-f]{64}", reply["token"])
    assert (gateway.dir / "password").read_bytes() == \
        b"1086cff3a33af950b03cc2a51445919a174954227fe0a125f32613ce0acb24ac"
    assert gateway.post({"Request": "checkUpdate", "token": token})["StatusMessage"] == "Invalid or missing token"
    assert gateway.post({"Request": "getConfig", "token": reply["token"]})["Status"] == "ok"
    assert gateway.post({"Request": "login", "Params": {"password": default}})["StatusMessage"] == "Wrong password"
    gateway.wait_for_log("passwordPath", name="error.log")
    assert "Abcdefg1" not in gateway.log() and reply["token"] not in gateway.log()

    assert gateway.stop() == 0
    start(gateway)
    assert gateway.post({"Request": "login", "Params": {"password": "Abcdefg1"}})["Status"] == "ok"
    assert gateway.post({"Request": "login", "Params": {"password": default}})["StatusMessage"] == "Wrong password"


def test_the_password_file_is_readable_by_its_owner_alone(gateway):
    stored = gateway.dir / "password"
    # As an older version left it: readable by every user.
    stored.write_text(hashlib.sha256(b"Abcdefg1").hexdigest())
    stored.chmod(0o644)
    start(gateway)
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600
    token = gateway.post({"Request": "login", "Params": {"password": "Abcdefg1"}})["Response"]["token"]
    reply = gateway.post({"Request": "setNewPassword", "token": token,
                          "Params": {"oldPassword": "Abcdefg1", "newPassword": "Bcdefgh2", "newPassword2": "Bcdefgh2"}})
    assert reply["Status"] == "ok", reply
    assert stored.read_text() == hashlib.sha256(b"Bcdefgh2").hexdigest()
    assert stat.S_IMODE(stored.stat().st_mode) == 0o600


def subscribed(gateway):
    ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=10)
    ws.send(gateway.login())
    assert json.loads(ws.recv())["Request"] == "checkUpdate"
    ws.send(json.dumps({"Requests": [], "Channel": "ui"}))
    assert json.loads(ws.recv())["Status"] == "ok"
    return ws


def test_get_and_set_config(gateway):
    start(gateway, stub_bin(gateway, "sudo", f'echo "$@" >> {gateway.dir / "sudo-args"}\n'))
    document = gateway.post({"Request": "getConfig"})["Response"]  # no token needed
    assert document["app"]["tcpPort"] == 8000 and document["ui"]["darkMode"] is False
    assert not (gateway.dir / "config.json").exists()
    token = gateway.login()
    ws = subscribed(gateway)

    # A changed "ui" section: stored before the answer, no restart; Reload tells the clients.
    changed = json.loads(json.dumps(document))
    changed["ui"]["darkMode"] = True
    changed["ui"]["note"] = "Grüße"
    reply = gateway.post({"Request": "setConfig", "token": token, "Params": changed, "Reload": True})
    assert reply["Status"] == "ok" and reply["Echo"]["Reload"] is True
    assert json.loads(ws.recv()) == {"Request": "reloadUI", "Status": "ok"}
    gateway.wait_until(lambda: (gateway.dir / "config.json").exists(), "config.json")
    time.sleep(0.3)
    assert (gateway.dir / "config.json").read_text() == json.dumps(changed, indent=4)
    assert gateway.post({"Request": "getConfig"})["Response"] == changed
    gateway.wait_for_log("Restart needed False")

    # A setting of the wrong kind is refused and nothing is stored.
    wrong = json.loads(json.dumps(changed))
    wrong["app"]["tcpPort"] = "8000"
    reply = gateway.post({"Request": "setConfig", "token": token, "Params": wrong})
    assert reply["Status"] == "error" and reply["StatusMessage"] == "Invalid configuration: app.tcpPort"
    time.sleep(1)
    assert (gateway.dir / "config.json").read_text() == json.dumps(changed, indent=4)
    assert gateway.proc.poll() is None

    # The built-in document: "ui" differs, "app" does not, so no restart.
    assert gateway.post({"Request": "setConfig", "token": token, "Params": {"default": True}})["Status"] == "ok"
    gateway.wait_until(lambda: json.loads((gateway.dir / "config.json").read_text()) == document, "the defaults")
    assert gateway.post({"Request": "getConfig"})["Response"] == document

    # A changed "app" section restarts the program.
    restart = json.loads(json.dumps(document))
    restart["app"]["echo"] = False
    assert gateway.post({"Request": "setConfig", "token": token, "Params": restart})["Status"] == "ok"
    assert gateway.proc.wait(timeout=10) == 0
    # Root starts the restart helper itself: the sudo on the search path is not asked.
    assert not (gateway.dir / "sudo-args").exists()
    assert f"background restart helper has started: {gateway.dir / 'restart'} {gateway.proc.pid}\n" in gateway.log("warning.log")
    ws.close()


def test_set_config_refuses_what_cannot_be_installed_and_changes_nothing(gateway):
    start(gateway)
    token = gateway.login()
    document = gateway.post({"Request": "getConfig"})["Response"]

    def changed(section, **members):
        params = json.loads(json.dumps(document))
        params[section].update(members)
        return params

    deep = 1
    for _ in range(40):
        deep = [deep]
    for params, text in [
        (changed("app", tcpPort=70000), "Invalid configuration: app.tcpPort"),
        (changed("app", wsPort=0), "Invalid configuration: app.wsPort"),
        (changed("app", tcpPort=8000.5), "Invalid configuration: app.tcpPort"),
        (changed("app", mqtt={**document["app"]["mqtt"], "port": 65536}), "Invalid configuration: app.mqtt.port"),
        ({"app": "x"}, "Invalid configuration: app"),
        ({"app": {"tcpPort": "x"}}, "Invalid configuration: ui"),
        ({}, "Invalid configuration: app"),
        (changed("ui", deep=deep), "The settings document is nested more than 32 levels deep"),
        (changed("ui", big="x" * (1024 * 1024)),
         "The settings document would make config.json larger than 1048576 bytes"),
    ]:
        reply = gateway.post({"Request": "setConfig", "token": token, "Params": params, "Reload": True})
        assert reply["Status"] == "error" and reply["StatusMessage"] == text, text
    time.sleep(1)  # past the moment a restart would come
    assert not (gateway.dir / "config.json").exists()
    assert gateway.post({"Request": "getConfig"})["Response"] == document
    assert gateway.proc.poll() is None


def test_set_config_on_a_full_disk_answers_an_error_and_keeps_the_settings(gateway, small_disk):
    start(gateway)
    token = gateway.login()
    document = gateway.post({"Request": "getConfig"})["Response"]
    changed = json.loads(json.dumps(document))
    changed["ui"]["darkMode"] = True
    small_disk.fill()
    try:
        reply = gateway.post({"Request": "setConfig", "token": token, "Params": changed})
        assert reply["Status"] == "error" and reply["StatusMessage"].startswith("The settings could not be saved: ")
        time.sleep(1)
        assert gateway.post({"Request": "getConfig"})["Response"] == document
        assert not (gateway.dir / "config.json").exists()
    finally:
        small_disk.free()
    assert gateway.post({"Request": "setConfig", "token": token, "Params": changed})["Status"] == "ok"
    assert json.loads((gateway.dir / "config.json").read_text()) == changed
    assert gateway.post({"Request": "getConfig"})["Response"] == changed


def test_always_token_build_refuses_local_clients_without_token_and_has_no_wifi(gateway):
    start(gateway)
    for name in ("checkUpdate", "setConfig", "setNewPassword", "downloadUpdate", "installUpdate"):
        assert gateway.post({"Request": name})["StatusMessage"] == "Invalid or missing token", name
    for name in ("getWifi", "setWifi"):
        assert gateway.post({"Request": name, "token": gateway.login()})["StatusMessage"] == "Unknown command"


def test_open_build_admits_local_clients_and_runs_wifi_through_nmcli(gateways):
    gateway = gateways(always_token=False)
    record = gateway.dir / "nmcli-calls"
    stored_ssid = gateway.dir / "stored-ssid"
    stored_ssid.write_text("Home Net\n")
    # The saved connection is named otherwise ("Home 1"); it is found by its SSID.
    script = (f'echo "ARGS $*" >> {record}\n'
              'case "$*" in\n'
              f'  --ask*) read -r key; echo "STDIN $key" >> {record};;\n'
              '  "-t -f ACTIVE,SSID dev wifi") printf "no:Other\\nyes:Home Net\\n";;\n'
              '  "-t -f UUID,TYPE,ACTIVE connection show") printf "u-lan:802-3-ethernet:yes\\nu-1:802-11-wireless:yes\\n";;\n'
              f'  "-g 802-11-wireless.ssid connection show uuid u-1") cat {stored_ssid};;\n'
              '  "-s -g 802-11-wireless-security.psk connection show uuid u-1") echo "psk-value";;\n'
              'esac\n')
    env = stub_bin(gateway, "nmcli", script)
    stub_bin(gateway, "sudo", 'exec "$@"\n')
    start(gateway, env)

    # No token needed from 127.0.0.1 (the check runs: this installation has
    # no update server); a WebSocket client is admitted at once and first
    # receives the update check.
    assert gateway.post({"Request": "checkUpdate"})["StatusMessage"] == "Unable to check for updates"
    ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=10)
    assert json.loads(ws.recv())["Request"] == "checkUpdate"
    ws.close()

    reply = gateway.post({"Request": "getWifi"})
    assert reply["Response"] == {"ssid": "Home Net", "password": "psk-value"}
    reply = gateway.post({"Request": "setWifi", "Params": {"ssid": "Cafe 1", "password": "wifi-Secret-9"}})
    assert reply["Status"] == "ok", reply
    calls = record.read_text().splitlines()
    assert calls == ["ARGS -t -f ACTIVE,SSID dev wifi",
                     "ARGS -t -f UUID,TYPE,ACTIVE connection show",
                     "ARGS -g 802-11-wireless.ssid connection show uuid u-1",
                     "ARGS -s -g 802-11-wireless-security.psk connection show uuid u-1",
                     "ARGS dev wifi rescan",
                     "ARGS --ask dev wifi connect Cafe 1",
                     "STDIN wifi-Secret-9"]
    # No saved connection for the active network: an error, no key query.
    stored_ssid.write_text("Elsewhere\n")
    reply = gateway.post({"Request": "getWifi"})
    assert (reply["Status"], reply["StatusMessage"]) == ("error", "No saved connection for the active Wi-Fi network")
    assert reply["Response"] == {"ssid": "", "password": ""}
    assert "psk" not in record.read_text().splitlines()[-1]
    reply = gateway.post({"Request": "setWifi", "Params": {"ssid": "-help", "password": "k"}})
    assert reply["StatusMessage"] == 'Error configuring WiFi: an SSID beginning with "-" is refused'
    assert gateway.post({"Request": "setWifi", "Params": {"ssid": "x"}})["StatusMessage"] == \
        'The "password" parameter is missing'
    gateway.wait_for_log("WiFi configuration error", name="error.log")
    time.sleep(0.5)
    logs = gateway.log() + gateway.log("error.log") + gateway.stdout()
    for secret in ("wifi-Secret-9", "psk-value", "Home Net"):
        assert secret not in logs, secret
