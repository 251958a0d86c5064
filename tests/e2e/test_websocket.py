"""The WebSocket server seen by a real client: the login handshake, commands,
channel set-ups, subscriptions and the limits."""
import json
import re
import socket
import ssl
import time

import pytest
import websocket

WS_PORT = 8001
TOKEN_INVALID = '{"Request": "tokenInvalid", "Status": "ok"}'
WRONG_FORMAT = '{"error": "Wrong message format"}'


def connect(scheme="ws", context=None, timeout=10):
    sslopt = {"context": context} if context else None
    return websocket.create_connection(f"{scheme}://127.0.0.1:{WS_PORT}/", timeout=timeout, sslopt=sslopt)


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
    gateway.wait_until(lambda: "Client disconnected." in gateway.log(), "the disconnect")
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


def test_channel_named_version_is_refused(gateway):
    started(gateway)
    ws = admitted(gateway)
    ws.send(json.dumps({"Requests": [], "Channel": "version"}))
    assert ws.recv() == '{"error": "Invalid channel name"}'
    assert not (gateway.dir / "websocketConfig.json").exists()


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
    ws = admitted(gateway)
    for member, text in [
        (deep_value(40), "The channel definition is nested more than 32 levels deep"),
        (wide_value(), "The channel definition would make websocketConfig.json larger than 1048576 bytes"),
    ]:
        ws.send(json.dumps({"Requests": [{"Request": "getVersion"}], "Channel": "lab", "x": member}))
        assert json.loads(ws.recv()) == {"error": text}
    assert not (gateway.dir / "websocketConfig.json").exists()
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
