"""Restarts that come back: a changed setting restarts the gateway through the
restart helper beside it, which starts it again the way it ran, on the same
ports and with the new setting in force."""
import copy
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.request

import pytest
import websocket

from conftest import BINARY, BUILD_DIR, Gateway, plain_temp_dir, post_command
from update_server import UpdateServer, data_home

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
    assert f"background restart helper has started: {gateway.dir / 'restart'} {old}\n" in gateway.log("warning.log")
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
    assert f"background restart helper has started: {gateway.dir / 'restart'} {old}\n" in gateway.log("warning.log")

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


def change_app_setting(gateway):
    """A "setConfig" whose "app" section differs from the one in force."""
    document = post_command({"Request": "getConfig"})["Response"]
    document["app"]["echo"] = not document["app"]["echo"]
    reply = post_command({"Request": "setConfig", "token": gateway.login(), "Params": document})
    assert reply["Status"] == "ok", reply


def api_answers(timeout=20):
    """Waits until the API answers (start-up may still be under way)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return post_command({"Request": "getVersion"}, timeout=2)
        except OSError:
            time.sleep(0.05)
    raise AssertionError("the API did not answer")


def ended(pid, timeout):
    """Waits for a process that is no child of ours to end; True when it did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rpartition(")")[2].split()[0] in "ZX":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


@pytest.fixture
def silent_update_server(gateway):
    """An update server that accepts connections and never answers: start-up
    waits out its 4 s for the update status."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=64)
    path = gateway.dir / "installation.json"
    installation = json.loads(path.read_text())
    installation["updateServerURL"] = f"https://127.0.0.1:{listener.getsockname()[1]}/downloads/quorral"
    path.write_text(json.dumps(installation))
    yield
    listener.close()


def test_a_restart_asked_for_during_start_up_happens_once_and_the_restarted_gateway_stops(gateway, silent_update_server):
    gateway.write("config.json", json.dumps({"app": {"echo": False}}))
    gateway.start(env=stub_bin(gateway, {}), wait_for=None)
    old = gateway.proc.pid
    api_answers()
    token = gateway.login()
    reply = post_command({"Request": "setConfig", "token": token, "Params": {"default": True}})
    assert reply["Status"] == "ok"
    new = came_back(gateway, old, timeout=30)
    log = gateway.log()
    # The first run never got to "ready": its start-up ended for the restart.
    assert log.count("Start-up ends early: the exit was asked for") == 1
    assert log.count("Quorral is ready!") == 1 and log.index("Start-up ends early") < log.index("Quorral is ready!")
    assert log.count("Restart requested") == 1 and log.count("Exiting Quorral") == 1
    assert "Echo" in post_command({"Request": "getVersion"})  # the built-in settings are in force
    time.sleep(1)
    assert gateway.running_copies() == [new]
    stopped = time.monotonic()
    os.kill(new, signal.SIGTERM)
    assert ended(new, timeout=15), gateway.log()[-2000:]
    assert time.monotonic() - stopped < 10
    assert "Exit request ignored" not in gateway.log()
    assert gateway.running_copies() == []


@pytest.mark.parametrize("how", ["installUpdate", "SIGTERM"])
def test_an_exit_asked_for_during_start_up_ends_it_at_once(gateway, how):
    server = UpdateServer()
    try:
        server.install_for(gateway)
        # The update status waits out its time-out: start-up lasts over 5 s.
        server.hold("criticalVersions.txt")
        env, folder = data_home(gateway)
        # An update downloaded before, and a sudo that records what it runs.
        folder.mkdir(parents=True, mode=0o700)
        (folder / "updater").write_bytes(server.updater)
        (folder / "updater").chmod(0o755)
        record = gateway.dir / "sudo-args"
        env.update(stub_bin(gateway, {"sudo": f'echo "$@" > {record}\n'}))
        env["PATH"] += ":" + os.environ["PATH"]
        gateway.start(env=env, wait_for=None)
        api_answers()
        if how == "installUpdate":
            reply = post_command({"Request": "installUpdate", "token": gateway.login()})
            assert reply["Response"] == {"status": "updating"}, reply
        else:
            gateway.proc.send_signal(signal.SIGTERM)
        assert gateway.proc.wait(timeout=15) == 0
        log = gateway.log()
        assert "Start-up ends early: the exit was asked for" in log and "Quorral is ready!" not in log
        assert "WARNING - Exiting Quorral" in log
        assert record.exists() == (how == "installUpdate")
        assert gateway.running_copies() == []
    finally:
        server.stop()


def test_a_restart_after_the_program_file_was_replaced_comes_back(gateway):
    # The installation's own copy, replaced in place as an install over a
    # running gateway does.
    gateway.exe.unlink()
    shutil.copy2(BINARY, gateway.exe)
    gateway.start(env=stub_bin(gateway, {}))
    old = gateway.proc.pid
    gateway.exe.unlink()
    shutil.copy2(BINARY, gateway.exe)
    assert os.readlink(f"/proc/{old}/exe") == f"{gateway.exe} (deleted)"
    change_app_setting(gateway)
    new = came_back(gateway, old)
    assert os.readlink(f"/proc/{new}/exe") == str(gateway.exe)
    assert f"background restart helper has started: {gateway.dir / 'restart'} {old}\n" in gateway.log("warning.log")
    assert "restart: " not in gateway.stdout()


def install_tree():
    """A copy of the install tree, laid out by `cmake --install`."""
    prefix = plain_temp_dir("quorral-prefix-") / "quorral"
    done = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return prefix


def unit_service(unit):
    """The [Service] settings of a unit file: {key: last value}."""
    text = unit.read_text().split("[Service]", 1)[1].split("\n[", 1)[0]
    return dict(re.findall(r"^(\w+)=(.*)$", text, re.M))


def systemd_restarts(service, status):
    """Whether systemd starts a service again whose main process ended by
    itself with `status` (not by a stop), by the unit's restart settings."""
    statuses = lambda key: {int(word) for word in service.get(key, "").split() if word.isdigit()}
    if status in statuses("RestartForceExitStatus"):
        return True
    success = status in {0} | statuses("SuccessExitStatus")
    return {"always": True, "on-failure": not success, "on-abnormal": False}.get(service.get("Restart", "no"), False)


def test_under_the_service_a_restart_comes_back_where_the_helper_cannot_ask_systemd():
    prefix = install_tree()
    gateway = Gateway(folder=prefix)
    try:
        service = unit_service(prefix / "system" / "systemd" / "quorral.service")
        # The gateway in the service's control group (a bind mount over its
        # /proc/<pid>/cgroup in a mount namespace of its own), with a systemctl
        # that polkit refuses, as on a box without polkitd.
        cgroup = prefix.parent / "cgroup"
        cgroup.write_text("0::/system.slice/quorral.service\n")
        gateway._wrap = [shutil.which("unshare"), "-m", shutil.which("sh"), "-c",
                         f'{shutil.which("mount")} --bind "$0" /proc/$$/cgroup && exec "$@"', str(cgroup)]
        record = prefix.parent / "systemctl-args"
        env = stub_bin(gateway, {"systemctl": f'echo "$@" >> {record}\n'
                                 'echo "Failed to restart quorral.service: Interactive authentication required." >&2\n'
                                 "exit 1\n"})
        gateway.start(env=env)
        change_app_setting(gateway)
        status = gateway.proc.wait(timeout=20)
        assert status == 75
        assert record.read_text() == "--no-block restart quorral.service\n"
        assert "failed to launch restart helper: " in gateway.log("error.log")
        assert "Ending with status 75: the service manager starts the gateway again" in gateway.log()
        # systemd, by the shipped unit, starts it again after RestartSec.
        assert systemd_restarts(service, status) and service["RestartSec"] == "5"
        assert gateway.running_copies() == []
        gateway.start(env=env)
        assert "Echo" not in post_command({"Request": "getVersion"})
        # A stop by signal ends it with success and no restart of its own.
        assert gateway.stop(signal.SIGTERM) == 0 and not systemd_restarts(service, 0)
    finally:
        gateway.cleanup()
        shutil.rmtree(prefix.parent, ignore_errors=True)


def owned(path):
    stat = os.stat(path)
    return stat.st_uid, stat.st_gid


def process_ids(pid):
    """Real, effective, saved and file-system user ids of a process."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("Uid:"):
            return [int(word) for word in line.split()[1:]]
    raise AssertionError("no Uid line")


WWW_DATA = 33  # a user whose primary group bears its name, as a service user made with --user-group


@pytest.mark.skipif(os.geteuid() != 0, reason="a run as root")
@pytest.mark.parametrize("layout", ["folder-of-nobody", "root-and-the-service-group"])
def test_root_in_another_users_installation_works_as_that_user(gateway, layout):
    gateway.exe.unlink()
    shutil.copy2(BINARY, gateway.exe)
    if layout == "folder-of-nobody":
        user = NOBODY
        for folder, dirs, files in os.walk(gateway.dir):
            for name in [folder, *(os.path.join(folder, n) for n in dirs + files)]:
                os.lchown(name, NOBODY, NOBODY)
    else:
        # The box: the folder root's and the service group's, sticky; the
        # program files root's.
        user = WWW_DATA
        os.chown(gateway.dir, 0, WWW_DATA)
        gateway.dir.chmod(0o1770)
    gateway.start("--simulate", "742:12345", env=stub_bin(gateway, {}))
    old = gateway.proc.pid
    name = "nobody" if user == NOBODY else "www-data"
    assert f"Running as {name} (uid {user}), the user of this installation, not as root" in gateway.stdout()
    assert process_ids(old) == [user] * 4
    # What it made is the user's, and the web UI listens on port 80 all the same.
    for made in ("logs", "logs/debug.log", "buffer.db", "database.db"):
        assert owned(gateway.dir / made) == (user, user), made
    with urllib.request.urlopen("http://127.0.0.1:80/ready", timeout=5) as reply:
        assert reply.status == 200
    change_app_setting(gateway)
    new = came_back(gateway, old)
    assert process_ids(new) == [user] * 4
    assert owned(gateway.dir / "config.json") == (user, user)
    assert "Running as" not in gateway.log()[gateway.log().index("Restart requested"):]


@pytest.mark.skipif(os.geteuid() != 0, reason="a run as root")
def test_a_root_that_cannot_become_the_installations_user_refuses_before_it_creates_anything(gateway):
    # A root of a user namespace of its own, in which the installation's owner
    # has no id: it may not become that user.
    gateway.exe.unlink()
    shutil.copy2(BINARY, gateway.exe)
    gateway.dir.chmod(0o755)
    for folder, dirs, files in os.walk(gateway.dir):
        for name in [folder, *(os.path.join(folder, n) for n in dirs + files)]:
            os.lchown(name, NOBODY, NOBODY)
    before = sorted(os.listdir(gateway.dir))
    done = subprocess.run([shutil.which("unshare"), "-r", str(gateway.exe)], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == (f"This installation ({gateway.dir}) belongs to nobody (uid 65534), and root cannot "
                           f"become that user here (setgroups: Operation not permitted): run it as that user: "
                           f"sudo -u nobody {gateway.exe}\n")
    assert sorted(os.listdir(gateway.dir)) == before
