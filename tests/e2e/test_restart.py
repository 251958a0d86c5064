"""Restarts that come back: a changed setting restarts the gateway through the
restart helper beside it, which starts it again the way it ran, on the same
ports and with the new setting in force."""
import copy
import json
import os
import shutil
import threading
import time
import urllib.request

import pytest
import websocket

from conftest import BINARY, post_command

WS_PORT = 8001


def stub_bin(gateway, scripts):
    """A folder of stub programs that is the whole search path."""
    folder = gateway.dir / "stubbin"
    folder.mkdir(exist_ok=True)
    for name, script in scripts.items():
        (folder / name).write_text("#!/bin/sh\n" + script)
        (folder / name).chmod(0o755)
    return {"PATH": str(folder)}


def came_back(gateway, old_pid, timeout=20):
    """Waits for the old process to end and another one of the installation
    to answer on the API, WebSocket and web UI ports; returns its id."""
    assert gateway.proc.wait(timeout=timeout) == 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pids = [pid for pid in gateway.running_copies() if pid != old_pid]
        if pids:
            try:
                with urllib.request.urlopen("http://127.0.0.1:80/ready", timeout=2) as reply:
                    ready = reply.status == 200
            except OSError:
                ready = False
            if ready:
                websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=5).close()
                assert post_command({"Request": "getVersion"})["Status"] == "ok"
                return pids[0]
        time.sleep(0.1)
    raise AssertionError("the gateway did not come back:\n" + gateway.log()[-3000:])


def cmdline(pid):
    return (open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0"))[:-1]


@pytest.mark.skipif(os.geteuid() != 0, reason="the helper is started directly only by root")
def test_mqtt_settings_restart_without_sudo_and_come_back_as_they_ran(gateway):
    env = stub_bin(gateway, {})  # no sudo on this machine
    gateway.start("--simulate", "742:12345", env={**env, "QUORRAL_MARK": "kept"})
    old = gateway.proc.pid
    reply = post_command({"Request": "setMqttConfig", "token": gateway.login(),
                          "Params": {"host": "127.0.0.1", "port": 1999}})
    assert reply["Status"] == "ok"
    started = time.monotonic()
    new = came_back(gateway, old)
    assert time.monotonic() - started < 15
    # The new setting is in force; the program runs with the arguments, the
    # environment and the folder it had, detached, its streams on /dev/null.
    reply = post_command({"Request": "getMqttConfig", "token": gateway.login()})
    assert (reply["Response"]["host"], reply["Response"]["port"]) == ("127.0.0.1", 1999)
    assert cmdline(new) == [str(gateway.exe).encode(), b"--simulate", b"742:12345"]
    assert b"QUORRAL_MARK=kept" in open(f"/proc/{new}/environ", "rb").read().split(b"\0")
    assert os.readlink(f"/proc/{new}/cwd") == str(gateway.dir)
    assert os.getsid(new) == new
    assert os.readlink(f"/proc/{new}/fd/1") == "/dev/null"
    assert "failed to launch restart helper" not in gateway.log("error.log")


def test_an_app_change_restarts_as_root_and_comes_back_without_sudo(gateway):
    """Root needs no sudo to start itself again: a sudo on the search path is not used."""
    record = gateway.dir / "sudo-args"
    env = stub_bin(gateway, {"sudo": f'echo "$@" >> {record}\nexec "$@"\n'})
    gateway.start(env=env)
    old = gateway.proc.pid
    token = gateway.login()
    document = post_command({"Request": "getConfig"})["Response"]
    assert "Echo" in post_command({"Request": "getVersion"})
    document["app"]["echo"] = False
    assert post_command({"Request": "setConfig", "token": token, "Params": document})["Status"] == "ok"
    came_back(gateway, old)
    assert not record.exists()
    assert f"background restart helper has started: {gateway.dir / 'restart'}\n" in gateway.log("warning.log")
    reply = post_command({"Request": "getVersion"})
    assert reply["Status"] == "ok" and "Echo" not in reply
    assert json.loads((gateway.dir / "config.json").read_text())["app"]["echo"] is False


def test_a_helper_that_cannot_be_started_is_reported_and_the_gateway_still_ends(gateway):
    (gateway.dir / "restart").unlink()
    gateway.start(env=stub_bin(gateway, {}))
    document = post_command({"Request": "getConfig"})["Response"]
    document["app"]["echo"] = False
    assert post_command({"Request": "setConfig", "token": gateway.login(), "Params": document})["Status"] == "ok"
    assert gateway.proc.wait(timeout=10) == 0
    assert "failed to launch restart helper: No such file or directory" in gateway.log("error.log")
    time.sleep(1)
    assert gateway.running_copies() == []


NOBODY = 65534


def as_unprivileged_user(gateway):
    """Makes the installation the unprivileged user's and runs it as that
    user (the tests run as root): its own copy of the binary, since a hard
    link would hand the build's file to the user too."""
    gateway.exe.unlink()
    shutil.copy2(BINARY, gateway.exe)
    for folder, dirs, files in os.walk(gateway.dir):
        for name in [folder, *(os.path.join(folder, n) for n in dirs + files)]:
            os.lchown(name, NOBODY, NOBODY)
    gateway._wrap = [shutil.which("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


@pytest.mark.parametrize("sudo", ["none", "asks-for-a-password"])
def test_a_user_without_rights_restarts_and_comes_back(gateway, sudo):
    """Debian's default user, without sudo or with one that asks for a
    password: the helper starts the same program again as the same user."""
    as_unprivileged_user(gateway)
    stubs = {} if sudo == "none" else {"sudo": "echo 'sudo: a password is required' >&2\nexit 1\n"}
    gateway.start("--simulate", "742:12345", env={**stub_bin(gateway, stubs), "HOME": str(gateway.dir)})
    old = gateway.proc.pid
    assert os.stat(f"/proc/{old}").st_uid == NOBODY
    document = post_command({"Request": "getConfig"})["Response"]
    document["app"]["echo"] = False
    assert post_command({"Request": "setConfig", "token": gateway.login(), "Params": document})["Status"] == "ok"
    assert gateway.proc.wait(timeout=20) == 0
    deadline = time.monotonic() + 20
    while True:
        new = [pid for pid in gateway.running_copies() if pid != old]
        try:
            if new and "Echo" not in post_command({"Request": "getVersion"}, timeout=2):
                break
        except OSError:
            pass
        assert time.monotonic() < deadline, "the gateway did not come back:\n" + gateway.log("error.log")
        time.sleep(0.2)
    assert os.stat(f"/proc/{new[0]}").st_uid == NOBODY
    assert cmdline(new[0]) == [str(gateway.exe).encode(), b"--simulate", b"742:12345"]
    assert "failed to launch restart helper" not in gateway.log("error.log")
    assert f"background restart helper has started: {gateway.dir / 'restart'}\n" in gateway.log("warning.log")

def concurrently(commands):
    """Posts the commands at once, each on a thread of its own; the replies in order."""
    replies = [None] * len(commands)
    go = threading.Barrier(len(commands))

    def send(i):
        go.wait()
        replies[i] = post_command(commands[i])
    threads = [threading.Thread(target=send, args=(i,)) for i in range(len(commands))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return replies


@pytest.mark.parametrize("together", ["ten-setConfig", "setConfig-and-setMqttConfig"])
def test_restarts_asked_for_together_restart_once(gateway, together):
    gateway.start("--simulate", "742:12345", env=stub_bin(gateway, {}))
    old = gateway.proc.pid
    token = gateway.login()
    document = post_command({"Request": "getConfig"})["Response"]

    def set_config(value):
        changed = copy.deepcopy(document)
        changed["app"]["autoDownload"]["storageClearing"]["storage"]["value"] = value
        return {"Request": "setConfig", "token": token, "Params": changed}
    if together == "ten-setConfig":
        commands = [set_config(11 + i) for i in range(10)]
    else:
        commands = [set_config(11), {"Request": "setMqttConfig", "token": token, "Params": {"host": "127.0.0.1"}}]
    assert [reply["Status"] for reply in concurrently(commands)] == ["ok"] * len(commands)
    new = came_back(gateway, old)  # the first process ended with status 0
    time.sleep(1)
    assert gateway.running_copies() == [new]
    log = gateway.log()
    assert log.count("Restart requested") == 1
    assert log.count("background restart helper has started") == 1
    assert log.count("Restart request ignored: the restart is already ") == len(commands) - 1
    assert log.count("Exiting Quorral") == 1
    assert "runtime error" not in gateway.stdout() and "pure virtual" not in gateway.stdout()
    # The restarted gateway runs with what was stored last.
    stored = json.loads((gateway.dir / "config.json").read_text())
    assert post_command({"Request": "getConfig"})["Response"] == stored
