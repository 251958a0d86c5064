"""Updates against a local HTTPS update server: the check, the download with
its WebSocket notices, and the installation through a stub sudo."""
import hashlib
import json
import os
import stat
import time

import pytest
import websocket

from update_server import BASE_PATH, UpdateServer, data_home, point_installation

WS_PORT = 8001


@pytest.fixture
def updates():
    servers = []

    def make(**kwargs):
        servers.append(UpdateServer(**kwargs))
        return servers[-1]

    yield make
    for server in servers:
        server.stop()


def server_path(name):
    return BASE_PATH + "/" + name


def start(gateway, server=None, env=None):
    if server is not None:
        server.install_for(gateway)
    extra, folder = data_home(gateway)
    gateway.start(env={**extra, **(env or {})})
    return folder


def subscribed_client(gateway):
    """A WebSocket client admitted by login and subscribed to a channel; the
    check's reply pushed on admission is returned with it."""
    ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=10)
    ws.send(json.dumps({"Request": "login", "Params": {"password": gateway.default_password()}}))
    ws.recv()  # the token
    pushed = json.loads(ws.recv())
    ws.send(json.dumps({"Requests": [], "Channel": "lab"}))
    assert json.loads(ws.recv())["Status"] == "ok"
    return ws, pushed


@pytest.mark.parametrize("version, critical, expected, status", [
    ("99.0.0", "99.0.0\n",
     {"available": True, "date": "2030-01-01", "changelog": "n", "version": "99.0.0", "critical": True},
     "Important update available"),
    ("99.0.0 beta", "0.0.9\r\n",
     {"available": True, "date": "2030-01-01", "changelog": "n", "version": "99.0.0 beta", "critical": False},
     "Update available"),
    ("0.1.0", "9.0.0\n", {"available": False}, "You have the latest app version"),
], ids=["important", "available", "latest"])  # ids without blanks: each becomes a CTest test
def test_check_update_replies_and_one_manifest_fetch(gateway, updates, version, critical, expected, status):
    server = updates(version=version, critical=critical)
    start(gateway, server)
    assert status in gateway.stdout()
    token = gateway.login()
    fetched = server.count("update.json")
    for _ in range(3):
        reply = gateway.post({"Request": "checkUpdate", "token": token})
        assert reply["Status"] == "ok"
        assert reply["Response"] == {**expected, "downloaded": False}
        assert list(reply["Response"]) == list(expected) + ["downloaded"]
    assert server.count("update.json") == fetched  # served from the cache


GENERIC_ERROR = "An unhandled error occurred during execution. Please try again!"


def test_check_update_with_the_server_down_is_a_failed_check(gateway, updates):
    server = updates()
    server.install_for(gateway)
    server.stop()
    start(gateway)
    assert "Unable to check for updates" in gateway.stdout()
    assert "You have the latest app version" not in gateway.stdout()
    reply = gateway.post({"Request": "checkUpdate", "token": gateway.login()})
    assert (reply["Status"], reply["StatusMessage"]) == ("error", GENERIC_ERROR)


def test_a_failed_check_is_remembered_for_a_minute(gateway, updates):
    server = updates()
    server.files[server_path("update.json")] = b"<html>502 Bad Gateway</html>"
    start(gateway, server)
    assert "Unable to check for updates" in gateway.stdout()
    token = gateway.login()
    asked = server.count("update.json")
    for _ in range(3):
        reply = gateway.post({"Request": "checkUpdate", "token": token})
        assert (reply["Status"], reply["StatusMessage"]) == ("error", GENERIC_ERROR)
    assert server.count("update.json") == asked  # no new request within the minute


def test_verification_stays_on_for_an_untrusted_server(gateway, updates):
    server = updates()
    point_installation(gateway, server.base, ca="")  # the test CA is not trusted
    start(gateway)
    reply = gateway.post({"Request": "checkUpdate", "token": gateway.login()})
    assert (reply["Status"], reply["StatusMessage"]) == ("error", GENERIC_ERROR)
    gateway.wait_for_log("Unexpected error:", name="error.log")
    assert server.count("update.json") == 0


def test_update_pushes_of_new_clients_do_not_hold_up_the_commands_of_others(gateway, updates):
    server = updates()
    start(gateway, server)
    token = gateway.login()
    first = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=10)
    first.send(token)
    assert json.loads(first.recv())["Response"]["available"] is True
    # Every further admission's check now waits for the list of critical versions.
    server.hold("criticalVersions.txt")
    others = []
    for _ in range(8):
        ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=10)
        ws.send(token)
        others.append(ws)
    gateway.wait_until(lambda: server.count("criticalVersions.txt") >= 3, "the held checks")
    first.settimeout(3)  # below the check's 4 s time-out
    first.send(json.dumps({"Request": "getVersion"}))
    assert json.loads(first.recv())["Request"] == "getVersion"
    server.release()
    for ws in others:
        assert json.loads(ws.recv())["Request"] == "checkUpdate"
        ws.close()
    first.close()


def test_a_client_gone_while_its_check_is_sent_is_logged_disconnected(gateway, updates):
    server = updates()
    start(gateway, server)
    token = gateway.login()
    asked = server.count("criticalVersions.txt")
    server.hold("criticalVersions.txt")  # the check of the next admission waits
    ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=10)
    ws.send(token)
    gateway.wait_until(lambda: server.count("criticalVersions.txt") > asked, "the held check")
    ws.close()  # gone before its check's reply
    server.release()
    gateway.wait_for_log("Client disconnected.")
    # Any other end is logged as the connection's close.
    ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=10)
    ws.send(token)
    assert json.loads(ws.recv())["Request"] == "checkUpdate"
    ws.close()
    gateway.wait_for_log("WebSocket closed: 1000 - ")
    assert gateway.log().count("Client disconnected.") == 1


def test_download_states_and_websocket_notices(gateway, updates):
    server = updates()
    folder = start(gateway, server)
    ws, pushed = subscribed_client(gateway)
    assert pushed["Request"] == "checkUpdate" and pushed["Response"]["available"] is True
    assert pushed["Response"]["downloaded"] is False
    token = gateway.login()
    reply = gateway.post({"Request": "downloadUpdate", "token": token, "Params": {"force": True}})
    assert reply == {"Request": "downloadUpdate", "Status": "ok", "Response": {"status": "downloading"},
                     "Echo": {"Request": "downloadUpdate", "token": "*****", "Params": {"force": True}}}
    assert json.loads(ws.recv()) == {"Request": "downloadUpdate", "Response": {"status": "downloading"}}
    assert json.loads(ws.recv()) == {"Request": "downloadUpdate", "Response": {"status": "downloaded"}}
    assert (folder / "version").read_bytes() == b"99.0.0"
    assert (folder / "update.zip").read_bytes() == server.files["/files/update.zip"]
    assert (folder / "updater").read_bytes() == server.updater
    assert stat.S_IMODE((folder / "updater").stat().st_mode) == 0o755
    assert (folder / "lib" / "readme.txt").read_text() == "new files\n"
    assert gateway.post({"Request": "downloadUpdate", "token": token})["Response"] == {"status": "downloaded"}
    assert gateway.post({"Request": "checkUpdate", "token": token})["Response"]["downloaded"] is True
    assert server.requests["/files/update.zip"] == 1
    ws.close()


def test_an_archive_that_is_no_zip_ends_failed(gateway, updates):
    server = updates(archive=b"<html>Server error</html>")
    folder = start(gateway, server)
    ws, _ = subscribed_client(gateway)
    token = gateway.login()
    assert gateway.post({"Request": "downloadUpdate", "token": token})["Response"] == {"status": "downloading"}
    assert json.loads(ws.recv()) == {"Request": "downloadUpdate", "Response": {"status": "downloading"}}
    assert json.loads(ws.recv()) == {"Request": "downloadUpdate", "Response": {"status": "failed"}}
    assert not (folder / "version").exists()
    # The next call starts again.
    assert gateway.post({"Request": "downloadUpdate", "token": token})["Response"] == {"status": "downloading"}
    ws.close()


def no_message_within(ws, seconds):
    ws.settimeout(seconds)
    try:
        return json.loads(ws.recv())
    except websocket.WebSocketTimeoutException:
        return None


def test_without_an_update_server_nothing_starts_and_the_replies_say_so(gateway):
    folder = start(gateway)  # the shipped installation names no update server
    ws, pushed = subscribed_client(gateway)
    assert (pushed["Status"], pushed["StatusMessage"]) == ("error", "Unable to check for updates")
    token = gateway.login()
    for command in ("downloadUpdate", "installUpdate", "downloadUpdate"):
        reply = gateway.post({"Request": command, "token": token})
        assert (reply["Status"], reply["StatusMessage"]) == ("error", "No update server is set"), reply
        assert "Response" not in reply
    # No download started, so no notice of one.
    assert no_message_within(ws, 2) is None
    assert not (folder / "update.zip").exists()
    assert gateway.proc.poll() is None
    ws.close()


def test_install_with_nothing_downloaded_says_so_without_asking_the_server(gateway, updates):
    server = updates()
    start(gateway, server)
    token = gateway.login()
    asked = server.count("update.json")
    reply = gateway.post({"Request": "installUpdate", "token": token})
    assert (reply["Status"], reply["StatusMessage"]) == ("error", "No update has been downloaded"), reply
    assert server.count("update.json") == asked
    time.sleep(1.5)
    assert gateway.proc.poll() is None


def test_a_download_from_a_server_gone_away_answers_downloading_and_its_notice_failed(gateway, updates):
    server = updates()
    server.install_for(gateway)
    server.stop()
    start(gateway)
    ws, _ = subscribed_client(gateway)
    token = gateway.login()
    # The reply does not wait for the download: its end is the notice.
    assert gateway.post({"Request": "downloadUpdate", "token": token})["Response"] == {"status": "downloading"}
    assert json.loads(ws.recv()) == {"Request": "downloadUpdate", "Response": {"status": "downloading"}}
    assert json.loads(ws.recv()) == {"Request": "downloadUpdate", "Response": {"status": "failed"}}
    assert gateway.post({"Request": "checkUpdate", "token": token})["Status"] == "error"  # the check failed too
    ws.close()


def downloaded(gateway, server, env=None):
    folder = start(gateway, server, env)
    token = gateway.login()
    gateway.post({"Request": "downloadUpdate", "token": token})
    gateway.wait_until(lambda: (folder / "version").exists(), "a finished download")
    return folder, token


def stub_sudo(gateway, script):
    """A sudo first on the search path; returns the environment that uses it."""
    bin_dir = gateway.dir / "stubbin"
    bin_dir.mkdir(exist_ok=True)
    sudo = bin_dir / "sudo"
    sudo.write_text("#!/bin/sh\n" + script)
    sudo.chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}


def test_install_with_a_wrong_digest_keeps_running(gateway, updates):
    server = updates(updater_hash="0" * 64)
    record = gateway.dir / "sudo-args"
    _, token = downloaded(gateway, server, stub_sudo(gateway, f'echo "$@" > {record}\n'))
    reply = gateway.post({"Request": "installUpdate", "token": token})
    assert reply == {"Request": "installUpdate", "Status": "error", "StatusMessage": GENERIC_ERROR,
                     "Echo": {"Request": "installUpdate", "token": "*****"}}
    gateway.wait_for_log("Error checking checksum", name="error.log")
    time.sleep(1.5)
    assert gateway.proc.poll() is None
    assert not record.exists()
    assert gateway.post({"Request": "getVersion"})["Status"] == "ok"


def test_install_refuses_an_update_folder_that_others_may_change(gateway, updates):
    server = updates()
    record = gateway.dir / "sudo-args"
    folder, token = downloaded(gateway, server, stub_sudo(gateway, f'echo "$@" > {record}\n'))
    folder.chmod(0o777)
    reply = gateway.post({"Request": "installUpdate", "token": token})
    assert (reply["Status"], reply["StatusMessage"]) == ("error", GENERIC_ERROR)
    gateway.wait_for_log("The update folder may be changed by another user", name="error.log")
    (folder / "updater").chmod(0o777)
    folder.chmod(0o755)
    assert gateway.post({"Request": "installUpdate", "token": token})["Status"] == "error"
    gateway.wait_for_log("The updater may be changed by another user", name="error.log")
    time.sleep(1.5)
    assert gateway.proc.poll() is None and not record.exists()


def test_install_refused_by_sudo_keeps_running(gateway, updates):
    server = updates()
    env = stub_sudo(gateway, "echo 'sudo: a password is required' >&2\nexit 1\n")
    _, token = downloaded(gateway, server, env)
    reply = gateway.post({"Request": "installUpdate", "token": token})
    assert reply["Status"] == "error" and reply["StatusMessage"] == GENERIC_ERROR
    time.sleep(1.5)
    assert gateway.proc.poll() is None


def test_install_starts_the_checked_updater_and_exits(gateway, updates):
    server = updates()
    record = gateway.dir / "sudo-args"
    copy = gateway.dir / "sudo-ran"
    # The stub records its arguments and what the program it was given holds.
    env = stub_sudo(gateway, f'printf "%s \\n" "$@" > {record}\ncat "$2" > {copy}\n')
    folder, token = downloaded(gateway, server, env)
    ws, _ = subscribed_client(gateway)
    reply = gateway.post({"Request": "installUpdate", "token": token})
    assert reply == {"Request": "installUpdate", "Status": "ok", "Response": {"status": "updating"},
                     "Echo": {"Request": "installUpdate", "token": "*****"}}
    notice = json.loads(ws.recv())
    assert notice == {"Request": "installUpdate", "Status": "ok", "Response": {"status": "updating"},
                      "Echo": {"Request": "installUpdate"}}
    # The updater as it lies in the update folder: a path a sudoers rule can name.
    assert record.read_text().split() == ["-n", str(folder / "updater"), str(gateway.dir)]
    assert hashlib.sha256(copy.read_bytes()).hexdigest() == hashlib.sha256(server.updater).hexdigest()
    assert stat.S_IMODE(folder.stat().st_mode) & 0o022 == 0
    started = time.monotonic()
    assert gateway.proc.wait(timeout=10) == 0
    assert time.monotonic() - started < 5
    gateway.wait_for_log("Exit requested")


def test_an_update_folder_that_cannot_be_made_leaves_the_gateway_running(gateway, updates):
    server = updates()
    server.install_for(gateway)
    # A data home beneath a file: no folder can be made there (not even by root).
    blocked = gateway.dir / "not-a-folder"
    blocked.write_text("")
    gateway.start(env={"XDG_DATA_HOME": str(blocked / "xdg")})
    gateway.wait_for_log("Error initializing updateDownloader", name="error.log")
    token = gateway.login()
    for command in ("downloadUpdate", "installUpdate"):
        reply = gateway.post({"Request": command, "token": token})
        assert (reply["Status"], reply["StatusMessage"]) == ("error", GENERIC_ERROR)
    assert gateway.post({"Request": "getVersion"})["Status"] == "ok"
