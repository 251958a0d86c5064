"""The WebSocket server seen by a real client: the login handshake, commands,
channel set-ups, subscriptions and the limits."""
import hashlib
import io
import json
import queue
import random
import re
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import threading
import time
import zipfile

import pytest
import websocket

from test_auto_download import SCHEMA, settings

WS_PORT = 8001
TOKEN_INVALID = '{"Request": "tokenInvalid", "Status": "ok"}'
WRONG_FORMAT = '{"error": "Wrong message format"}'


def connect(scheme="ws", context=None, timeout=10, source=None, **options):
    sslopt = {"context": context} if context else None
    sock = socket.create_connection(("127.0.0.1", WS_PORT), source_address=(source, 0)) if source else None
    return websocket.create_connection(f"{scheme}://127.0.0.1:{WS_PORT}/", timeout=timeout, sslopt=sslopt,
                                       socket=sock, **options)


def close_frame(ws):
    """Reads until the server's close frame: (code, reason); (None, None) when
    the connection ended without one. Fails on any other message."""
    while True:
        try:
            opcode, data = ws.recv_data(control_frame=True)
        except (websocket.WebSocketConnectionClosedException, ConnectionError):
            return None, None
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            return int.from_bytes(data[:2], "big"), data[2:].decode()
        assert opcode in (websocket.ABNF.OPCODE_PING, websocket.ABNF.OPCODE_PONG), (opcode, data)


def update_check(ws):
    """Every admitted client first receives the update check's reply (this
    installation has no update server)."""
    reply = json.loads(ws.recv())
    assert reply["Request"] == "checkUpdate" and reply["StatusMessage"] == "Unable to check for updates", reply


def admitted(gateway, token=None):
    """A client admitted with a login token sent as its first message."""
    ws = connect()
    ws.send(token or gateway.login())
    update_check(ws)
    return ws


def started(gateway):
    gateway.start("--simulate", "742:12345")
    gateway.wait_for_log("Starting WebSocket server without SSL")
    return gateway


def test_login_handshake_variants_and_messages(gateway):
    started(gateway)
    assert f"WebSocket Port: {WS_PORT}" in gateway.stdout()
    password = gateway.default_password()

    ws = connect()
    ws.send(json.dumps({"Request": "login", "Params": {"password": password}}))
    token = ws.recv()
    assert re.fullmatch(r"[0-9a-f]{64}", token)
    update_check(ws)
    ws.send(json.dumps({"foo": 1}))
    assert ws.recv() == WRONG_FORMAT
    ws.send("not json")  # no reply, the connection stays
    ws.send(json.dumps({"Request": "getVersion"}))
    reply = json.loads(ws.recv())
    assert reply["Request"] == "getVersion" and reply["Status"] == "ok"
    # The token handed out over the WebSocket is a real login token.
    assert gateway.post({"Request": "getMqttTopicList", "token": token})["Status"] == "ok"
    ws.close()

    for first in (json.dumps({"Request": "login", "Params": {"password": "wrong"}}),
                  json.dumps({"Request": "getStatus"})):
        ws = connect()
        ws.send(first)
        assert close_frame(ws) == (1000, ""), first

    for first in ("hello", json.dumps({"token": "abc"})):
        ws = connect()
        ws.send(first)
        assert ws.recv() == TOKEN_INVALID
        assert close_frame(ws) == (1000, "")

    ws = admitted(gateway)  # a raw token: admitted, then the update check
    ws.send(json.dumps({"Request": "getVersion"}))
    assert json.loads(ws.recv())["Request"] == "getVersion"
    assert password not in gateway.log()
    assert token not in gateway.log()


# A client's close code and the code the server's close answers it with:
# the same for a code a client may send, 1002 (a protocol error) for any other.
CLOSE_CODES = [(1000, 1000), (1001, 1001), (1003, 1003), (1011, 1011), (3000, 3000), (4999, 4999),
               (999, 1002), (1005, 1002), (1006, 1002), (1015, 1002), (2999, 1002), (5000, 1002), (65535, 1002)]


def test_a_close_code_a_client_may_not_send_is_answered_with_1002(gateway):
    gateway.start()
    token = gateway.login()
    for code, answer in CLOSE_CODES:
        ws = admitted(gateway, token)
        ws.send_close(code, b"bye")
        assert close_frame(ws) == (answer, ""), code
        ws.shutdown()
    # The same before admission, in the login handshake.
    for code, answer in [(5000, 1002), (4000, 4000)]:
        ws = connect()
        ws.send_close(code)
        assert close_frame(ws) == (answer, ""), code
        ws.shutdown()
    ws = admitted(gateway, token)
    ws.send(json.dumps({"Request": "getVersion"}))
    assert json.loads(ws.recv())["Status"] == "ok"


def test_twenty_clients_at_most(gateway):
    started(gateway)
    token = gateway.login()
    clients = []
    for _ in range(20):
        ws = admitted(gateway, token)
        ws.send(json.dumps({"Request": "getVersion"}))
        assert json.loads(ws.recv())["Status"] == "ok"
        clients.append(ws)
    extra = connect()
    assert close_frame(extra) == (1000, "Server is full")
    clients.pop().close()
    gateway.wait_until(lambda: "WebSocket closed: 1000 - " in gateway.log(), "the disconnect")
    assert "Client disconnected." not in gateway.log()  # only for a client gone during its update check
    ws = admitted(gateway, token)
    ws.send(json.dumps({"Request": "getVersion"}))
    assert json.loads(ws.recv())["Status"] == "ok"


def test_channel_setup_periodic_replies_and_restart(gateway):
    started(gateway)
    ws = admitted(gateway)
    ws.send(json.dumps({"Requests": [{"Request": "getChannelList", "Interval": 500}], "Channel": "lab"}))
    assert ws.recv() == ('{"Channel": "lab", "Status": "ok", "Response": '
                         '{"message": "Configuration applied successfully"}}')
    times = []
    for _ in range(3):
        reply = json.loads(ws.recv())
        times.append(time.monotonic())
        assert reply["Request"] == "getChannelList" and reply["Status"] == "ok"
        assert reply["Response"] == [{"Requests": [{"Request": "getChannelList", "Interval": 500}],
                                      "Channel": "lab"}]
    assert 0.25 < times[2] - times[1] < 1.0
    stored = json.loads((gateway.dir / "websocketConfig.json").read_text())
    assert stored == {"version": "1.0.0", "lab": {"Requests": [{"Request": "getChannelList", "Interval": 500}]}}
    ws.close()

    # Over HTTP the channel actions are refused.
    token = gateway.login()
    reply = gateway.post({"Request": "subscribeChannel", "Params": {"channel": "lab"}, "token": token})
    assert (reply["Status"], reply["StatusMessage"]) == ("error", "Request is websocket only")

    gateway.stop()
    started(gateway)
    # The port may still be held by the closed connections: the start-up line names the one in use.
    port = int(re.search(r"WebSocket Port: (\d+)", gateway.stdout()).group(1))
    ws = websocket.create_connection(f"ws://127.0.0.1:{port}/", timeout=10)
    ws.send(json.dumps({"Request": "login", "Params": {"password": gateway.default_password()}}))
    ws.recv()
    update_check(ws)
    ws.send(json.dumps({"Request": "subscribeChannel", "Params": {"channel": "lab"}}))
    messages = [json.loads(ws.recv()) for _ in range(3)]
    assert {"Request": "subscribeChannel", "Status": "ok"}.items() <= messages[0].items()
    assert any(m["Request"] == "getChannelList" for m in messages[1:])

    ws.send(json.dumps({"Request": "subscribeChannel", "Params": {"channel": "nochan"}}))
    ws.send(json.dumps({"Request": "deleteChannel", "Params": {"channel": "lab"}}))
    ws.send(json.dumps({"Request": "deleteChannel", "Params": {"channel": "lab"}}))
    replies = {}
    while len(replies) < 3:
        m = json.loads(ws.recv())
        if m["Request"] != "getChannelList":
            replies[len(replies)] = m
    assert replies[0]["StatusMessage"] == "The channel doesn't exist. Subscribing to the 'main' channel."
    assert replies[1]["Response"] == {"message": "The channel has been deleted successfully"}
    assert replies[2]["StatusMessage"] == "Error delete channel"
    assert "lab" not in json.loads((gateway.dir / "websocketConfig.json").read_text())


@pytest.mark.parametrize("stored", [
    {"Requests": [{"Request": "getChannelList", "Interval": 500}], "note": "kept"},
    {"version": "", "Requests": [{"Request": "getChannelList", "Interval": 500}]},
], ids=["no-version", "empty-version"])
def test_a_channel_file_of_the_older_form_is_written_anew_in_the_current_form(gateway, stored):
    gateway.write("websocketConfig.json", json.dumps(stored))
    started(gateway)
    # The one channel "main", stored again at start.
    expected = {"main": stored, "version": "1.0.0"}
    assert (gateway.dir / "websocketConfig.json").read_text() == json.dumps(expected, indent=4)
    ws = admitted(gateway)
    ws.send(json.dumps({"Request": "subscribeChannel", "Params": {"channel": "main"}}))
    while (reply := json.loads(ws.recv()))["Request"] != "getChannelList":
        pass
    assert reply["Response"] == [dict(stored, Channel="main")]
    ws.close()


def test_the_periodic_senders_log_their_start_and_period_on_lines_of_their_own(gateway):
    started(gateway)
    ws = admitted(gateway)
    ws.send(json.dumps({"Requests": [{"Request": "getVersion", "Interval": 500},
                                     {"Request": "getConfig", "Interval": "fast"}], "Channel": "lab"}))
    assert json.loads(ws.recv())["Status"] == "ok"
    ws.close()
    gateway.wait_for_log("error getting interval not a whole number: 'fast'", name="error.log")
    messages = [line.split(" - ", 2)[1:] for line in gateway.log().splitlines() if " - " in line]
    start = messages.index(["INFO", "perioduc sending"])
    assert messages[start:start + 3] == [["INFO", "perioduc sending"], ["INFO", "0.5"], ["INFO", "perioduc sending"]]
    assert ["ERROR", "error getting interval not a whole number: 'fast'"] in messages[start + 3:start + 5]
    assert not any(m[1].startswith("perioduc sending ") for m in messages)


def test_a_refused_channel_setup_is_answered_and_ends_the_connection(gateway):
    started(gateway)
    token = gateway.login()
    for setup, error in [
        ({"Requests": [], "Channel": "version"}, "Invalid channel name"),
        ({"Requests": "getVersion", "Channel": "lab"}, "Wrong message format"),
        ({"Requests": [{"Request": "getVersion"}, {"Request": "setConfig", "Params": {"app": {}, "ui": {}}}],
          "Channel": "lab"}, 'The command "setConfig" restarts the gateway and cannot run in a channel'),
    ]:
        ws = admitted(gateway, token)
        ws.send(json.dumps(setup))
        assert json.loads(ws.recv()) == {"error": error}
        assert close_frame(ws) == (1000, "")
    assert not (gateway.dir / "websocketConfig.json").exists()


def test_a_stored_channel_command_that_restarts_the_gateway_is_skipped(gateway):
    gateway.write("websocketConfig.json", json.dumps({"version": "1.0.0", "lab": {"Requests": [
        {"Request": "setConfig", "Params": {"app": {"tcpPort": 8000}, "ui": {}}, "Interval": 200},
        {"Request": "getChannelList", "Interval": 200}]}}))
    started(gateway)
    ws = admitted(gateway)
    ws.send(json.dumps({"Request": "subscribeChannel", "Params": {"channel": "lab"}}))
    replies = [json.loads(ws.recv())["Request"] for _ in range(8)]
    assert set(replies) == {"subscribeChannel", "getChannelList"}
    assert gateway.proc.poll() is None
    assert gateway.log("error.log").count(
        "Skipping the commands that restart the gateway in channel lab: setConfig") == 1


def test_binary_messages_are_read_in_utf8_utf16_and_utf32(gateway):
    started(gateway)
    ws = admitted(gateway)
    command = json.dumps({"Request": "getVersion", "Params": {"note": "\u00e9t\u00e9 \U0001f600"}}, ensure_ascii=False)
    # With a byte-order mark, and without one (told by the zero bytes).
    for encoding in ("utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le", "utf-32-be", "utf-8-sig", "utf-8"):
        ws.send_binary(command.encode(encoding))
        reply = json.loads(ws.recv())
        assert (reply["Request"], reply["Status"]) == ("getVersion", "ok"), encoding
    ws.send_binary(b"\xff\xfe{\x00\x00\xd8}\x00")  # a lone surrogate: no text, no reply
    ws.send(json.dumps({"Request": "getVersion"}))
    assert json.loads(ws.recv())["Request"] == "getVersion"
    assert "Invalid JSON received: invalid UTF-16" in gateway.log("error.log")


def test_one_login_throttle_for_both_doors(gateway):
    started(gateway)
    wrong = json.dumps({"Request": "login", "Params": {"password": "wrong"}})
    right = {"Request": "login", "Params": {"password": gateway.default_password()}}

    def guess_over_websocket():
        ws = connect()
        ws.send(wrong)
        assert close_frame(ws) == (1000, "")

    for _ in range(5):
        guess_over_websocket()
    time.sleep(1.2)  # the first wait
    guess_over_websocket()
    time.sleep(2.2)  # the second
    assert gateway.post({"Request": "login", "Params": {"password": "wrong"}})["StatusMessage"] == "Wrong password"
    # The seventh failure, counted across both doors: a wait of 4 s.
    reply = gateway.post(right)
    assert reply["Status"] == "error" and reply["StatusMessage"].startswith("Too many failed logins, try again in ")
    assert "Response" not in reply
    ws = connect()
    ws.send(json.dumps(right))
    answer = json.loads(ws.recv())  # the API's answer, never an empty token
    assert answer["Request"] == "login" and answer["StatusMessage"].startswith("Too many failed logins")
    assert close_frame(ws) == (1000, "")
    time.sleep(4.2)
    ws = connect()
    ws.send(json.dumps(right))
    assert re.fullmatch(r"[0-9a-f]{64}", ws.recv())
    update_check(ws)


def test_local_clients_are_told_by_the_prefix_of_their_address(gateways):
    gateway = started(gateways(always_token=False))
    for source in ("127.0.0.1", "127.0.0.15"):
        ws = connect(source=source)
        update_check(ws)  # admitted at once
        ws.close()
    ws = connect(source="127.0.1.1")  # not local: it must log in
    ws.send("hello")
    assert ws.recv() == TOKEN_INVALID


STORE_SERIAL = "12345"


def stored_files(gw, files):
    """A catalogue and store holding the given files of instrument 12345, made before the start."""
    folder = gw.dir / "afd" / STORE_SERIAL
    folder.mkdir(parents=True)
    with sqlite3.connect(gw.dir / "database.db") as db:
        for sql in SCHEMA:
            db.execute(sql)
        for n, (path, data) in enumerate(files.items()):
            local = folder / f"{path.strip('/')}_2024-01-01_00-00-{n:02d}"
            local.write_bytes(data)
            db.execute("INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, "
                       "onDeviceSize, status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                       (path, f"2024-01-01 00:00:{n:02d}", STORE_SERIAL, "KV 742", str(local), len(data),
                        "downloaded", "2024-01-02 00:00:00.000000", n))


def binary_reply(ws, size=None):
    """The binary messages (or frames) of a file reply joined: `size` bytes, or up to the
    reply of a command sent after it (a client's messages are handled in turn)."""
    if size is None:
        ws.send(json.dumps({"Request": "getVersion"}))
    data = bytearray()
    while size is None or len(data) < size:
        opcode, payload = ws.recv_data()
        if opcode == websocket.ABNF.OPCODE_TEXT:
            assert size is None and json.loads(payload)["Request"] == "getVersion", payload[:200]
            break
        data += payload
    return bytes(data)


def test_stored_files_of_any_size_arrive_whole(gateway):
    rand = random.Random(7)
    big = rand.randbytes(64 << 20)
    members = {f"/M{i}.KVL": rand.randbytes(4 << 20) for i in range(5)}
    stored_files(gateway, {"/BIG.KVL": big, **members})
    settings(gateway, enabled=False)
    gateway.write("scenario.json", json.dumps({"instruments": []}))
    gateway.start("--simulate", "@scenario.json")
    gateway.wait_for_log("Starting WebSocket server without SSL")
    # Each frame as it comes: this client joins the frames of one message in quadratic time.
    ws = connect(timeout=120, fire_cont_frame=True)
    ws.send(gateway.login())
    update_check(ws)

    ws.send(json.dumps({"Request": "downloadFile",
                        "Params": {"device": STORE_SERIAL, "mode": "byPath", "value": "/BIG.KVL"}}))
    assert hashlib.sha256(binary_reply(ws, len(big))).digest() == hashlib.sha256(big).digest()
    ws.send(json.dumps({"Request": "downloadFileList", "Params": {"device": STORE_SERIAL, "files": list(members)}}))
    with zipfile.ZipFile(io.BytesIO(binary_reply(ws))) as archive:
        assert {"/" + name: archive.read(name) for name in archive.namelist()} == members
    assert "Dropping websocket client" not in gateway.log("warning.log")


def test_a_client_that_never_reads_its_channel_is_dropped_as_one_that_does_not_read(gateway):
    # About 255 kB/s, as a channel of 200 instruments sends: 20 instruments ten times a second.
    serials = [str(30000 + n) for n in range(20)]
    gateway.start("--simulate", ",".join(f"742:{serial}" for serial in serials))
    gateway.wait_for_log("Starting WebSocket server without SSL")
    token = gateway.login()
    gateway.wait_until(lambda: len(gateway.post({"Request": "getResults", "token": token}).get("Response") or [])
                       == len(serials), "readings of every instrument")
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", WS_PORT))
    stalled = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", socket=sock, timeout=10)
    stalled.send(token)
    stalled.send(json.dumps({"Requests": [{"Request": "getResults", "Interval": 100}], "Channel": "all"}))
    try:
        gateway.wait_for_log("Dropping websocket client 127.0.0.1 that does not read its messages",
                             name="warning.log", timeout=90)
        # The drop is its one line: no error for the client that was dropped.
        errors = gateway.log("error.log")
        assert "WebSocket closed" not in errors and "error sending websocket message" not in errors, errors
        fresh = admitted(gateway, token)
        fresh.send(json.dumps({"Request": "getVersion"}))
        assert json.loads(fresh.recv())["Request"] == "getVersion"
        fresh.close()
    finally:
        stalled.close()
    assert gateway.stop() == 0


# Holds WebSocket clients admitted with a token until it is frozen (SIGSTOP):
# peers that are gone without closing, as after a power loss.
HOLDER = """
import sys, time, websocket
clients = []
for _ in range(int(sys.argv[2])):
    ws = websocket.create_connection("ws://127.0.0.1:%d/" % int(sys.argv[3]), timeout=10)
    ws.send(sys.argv[1])
    ws.recv()
    clients.append(ws)
print("ready", flush=True)
time.sleep(600)
"""


def test_peers_gone_without_closing_free_their_slots_live_idle_clients_keep_theirs(gateway):
    started(gateway)
    token = gateway.login()
    live = admitted(gateway, token)
    received = queue.Queue()

    def read():  # an idle client whose library answers pings while it waits
        live.settimeout(None)
        try:
            while True:
                received.put(live.recv())
        except Exception:
            received.put(None)

    threading.Thread(target=read, daemon=True).start()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, token, "19", str(WS_PORT)], stdout=subprocess.PIPE,
                              text=True)
    try:
        assert holder.stdout.readline().strip() == "ready"
        assert close_frame(connect()) == (1000, "Server is full")
        holder.send_signal(signal.SIGSTOP)
        frozen = time.monotonic()

        def admitted_again():
            ws = connect()
            ws.send(token)
            try:
                update_check(ws)
                return ws
            except (websocket.WebSocketConnectionClosedException, ConnectionError, json.JSONDecodeError):
                return None

        ws = gateway.wait_until(admitted_again, "a free slot", timeout=60)
        assert time.monotonic() - frozen < 45
        live.send(json.dumps({"Request": "getVersion"}))
        assert json.loads(received.get(timeout=10))["Request"] == "getVersion"
        ws.close()
    finally:
        holder.kill()
        holder.wait()


def deep_value(depth, inner=1):
    value = inner
    for _ in range(depth):
        value = [value]
    return value


def wide_value():
    """A small message that takes more than 1 MiB once written indented."""
    return deep_value(20, [0] * 14000)


def test_channel_setups_beyond_the_store_bounds_are_refused_and_a_stored_one_moved_aside(gateway):
    stored = json.dumps({"version": "1.0.0", "lab": {"Requests": [], "x": deep_value(40)}})
    gateway.write("websocketConfig.json", stored)
    started(gateway)
    aside = list(gateway.dir.glob("websocketConfig.json.damaged-*"))
    assert len(aside) == 1 and aside[0].read_text() == stored
    assert f"moved it to {aside[0]}" in gateway.log("error.log")
    assert not (gateway.dir / "websocketConfig.json").exists()
    token = gateway.login()
    for member, text in [
        (deep_value(40), "The channel definition is nested more than 32 levels deep"),
        (wide_value(), "The channel definition would make websocketConfig.json larger than 1048576 bytes"),
    ]:
        ws = admitted(gateway, token)
        ws.send(json.dumps({"Requests": [{"Request": "getVersion"}], "Channel": "lab", "x": member}))
        assert json.loads(ws.recv()) == {"error": text}
        assert close_frame(ws) == (1000, "")  # a refused set-up ends the connection
    assert not (gateway.dir / "websocketConfig.json").exists()
    ws = admitted(gateway, token)
    ws.send(json.dumps({"Request": "getChannelList"}))
    assert json.loads(ws.recv())["Response"] == []
    ws.close()


def test_oversized_message_and_silent_client_are_closed(gateway):
    started(gateway)
    ws = admitted(gateway)
    try:
        ws.send("x" * (1024 * 1024 + 1))
    except (BrokenPipeError, ConnectionResetError, websocket.WebSocketConnectionClosedException):
        pass  # closed by the server before the client had sent it all
    assert close_frame(ws)[0] in (1009, None)
    silent = socket.create_connection(("127.0.0.1", WS_PORT))
    silent.settimeout(20)
    start = time.monotonic()
    assert silent.recv(100) == b""  # never upgraded: dropped after the deadline
    assert 8 < time.monotonic() - start < 15
    upgraded = connect(timeout=20)  # upgraded, but no first message
    start = time.monotonic()
    close_frame(upgraded)
    assert 8 < time.monotonic() - start < 15


def test_websocket_over_tls(gateway):
    certificate = gateway.make_certificates()
    gateway.start("--simulate", "742:12345")
    gateway.wait_for_log("Starting WebSocket server with SSL")
    context = ssl.create_default_context(cafile=str(certificate))
    ws = connect("wss", context)
    ws.send(json.dumps({"Request": "login", "Params": {"password": gateway.default_password()}}))
    assert re.fullmatch(r"[0-9a-f]{64}", ws.recv())
