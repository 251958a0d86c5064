"""The API under clients that send too much, too deep, too slowly or nothing at all, guess
passwords, or post the forms the reply writer writes."""
import http.client
import json
import os
import re
import resource
import socket
import subprocess
import time
from pathlib import Path

import pytest
import websocket

from conftest import post_command

PORT = 8000
WS_PORT = 8001


def ui_post(command, source, timeout=30):
    """Posts a command through the web UI's forward (port 80) from the local address `source`."""
    done = subprocess.run(["curl", "-sS", "--max-time", str(timeout), "--interface", source,
                           "-H", "Content-Type: application/json", "--data", json.dumps(command),
                           "http://127.0.0.1/"], capture_output=True, check=True)
    return json.loads(done.stdout)


def raw_post(body, timeout=30):
    """Posts the bytes as they are; returns the whole answer up to the server's close."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as sock:
        sock.sendall(b"POST / HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer


def status_and_body(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def nested(depth):
    return b"[" * depth + b"]" * depth


# Documents of every depth around the reader's bound of 512 levels.
NESTING = [  # depth, inside a command's member, readable
    (10, True, True),
    (511, True, True),
    (512, True, False),
    (50000, True, False),
    (512, False, True),      # an array is no command, but readable
    (513, False, False),
    (50000, False, False),
]


def deep_document(depth, inside_member):
    return b'{"Request": "noSuchCommand", "deep": ' + nested(depth) + b"}" if inside_member else nested(depth)


@pytest.mark.parametrize("depth, inside_member, readable", NESTING)
def test_deep_bodies_are_refused_and_the_gateway_answers_on(gateway, depth, inside_member, readable):
    status = 200 if readable and inside_member else 500  # a readable array is no command: 500 all the same
    gateway.start()
    body = deep_document(depth, inside_member)
    answer = raw_post(body)
    assert status_and_body(answer)[0] == status
    if status == 500:
        assert status_and_body(answer)[1] == b""
    else:
        assert json.loads(status_and_body(answer)[1])["StatusMessage"] == "Unknown command"
    assert post_command({"Request": "noSuchCommand"})["StatusMessage"] == "Unknown command"
    assert gateway.proc.poll() is None


def test_deep_websocket_messages_are_unreadable_and_the_connection_goes_on(gateway):
    """The same documents over WebSocket: one that is read is answered as any
    message; one beyond the bound is logged as unreadable, like text that is no
    JSON, and the connection goes on. A deep login message is no login."""
    gateway.start()
    token = gateway.login()
    clients = []
    for depth, inside_member, _ in NESTING:
        ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=30)
        ws.send(token)
        assert json.loads(ws.recv())["Request"] == "checkUpdate"
        ws.send(deep_document(depth, inside_member).decode())
        ws.send(json.dumps({"Request": "noSuchCommand", "probe": depth}))
        clients.append(ws)
    for (depth, inside_member, readable), ws in zip(NESTING, clients):
        reply = json.loads(ws.recv())
        if readable and inside_member:
            assert reply["StatusMessage"] == "Unknown command" and "deep" in reply["Echo"], depth
            reply = json.loads(ws.recv())
        elif readable:
            assert reply == {"error": "Wrong message format"}, depth
            reply = json.loads(ws.recv())
        assert reply["StatusMessage"] == "Unknown command" and reply["Echo"]["probe"] == depth
        ws.close()
    unreadable = sum(1 for *_, readable in NESTING if not readable)
    assert gateway.log("error.log").count(
        "Invalid JSON received: The JSON document is nested more than 512 levels deep") == unreadable

    login = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=30)
    password = json.dumps(gateway.default_password()).encode()
    login.send(b'{"Request": "login", "Params": {"password": ' + password + b', "deep": ' + nested(50000) + b"}}")
    assert login.recv() == '{"Request": "tokenInvalid", "Status": "ok"}'
    assert gateway.proc.poll() is None


def test_the_forms_the_writer_writes_are_read_back(gateway):
    gateway.start()
    answer = raw_post(b'{"Request": "noSuchCommand", "v": [NaN, Infinity, -Infinity, 1e400, -1e400, 1.5]}')
    status, body = status_and_body(answer)
    assert status == 200
    assert b'"Echo": {"Request": "noSuchCommand", "v": [NaN, Infinity, -Infinity, Infinity, -Infinity, 1.5]}' \
        in body
    # A reply fed back as a request is understood.
    assert status_and_body(raw_post(body))[0] == 200


def test_slow_and_silent_clients_do_not_hold_the_api(gateway):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    gateway.start()
    idle = []
    try:
        for i in range(900):
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            # Half of them have begun a request and trickle; the others say nothing.
            if i % 2:
                sock.sendall(b"P")
            idle.append(sock)
        for _ in range(3):
            for sock in idle[1::2][:300]:
                sock.sendall(b"O")
            started = time.monotonic()
            assert post_command({"Request": "noSuchCommand"}, timeout=5)["StatusMessage"] == "Unknown command"
            assert time.monotonic() - started < 5
    finally:
        for sock in idle:
            sock.close()


def ui_get(path, source="127.0.0.1", timeout=5):
    """One GET of the web UI (port 80) from the local address `source`: (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=timeout, source_address=(source, 0))
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def read_to_close(sock, timeout):
    """What the server sends before it closes (or resets) the connection."""
    sock.settimeout(timeout)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


def test_idle_and_half_request_sockets_do_not_hold_the_web_ui(gateway):
    gateway.start()
    held = []
    try:
        # 40 clients with 10 connections each: silent, or a request head begun.
        for client in range(1, 41):
            for i in range(10):
                sock = socket.create_connection(("127.0.0.1", 80), timeout=10, source_address=(f"127.0.1.{client}", 0))
                if i % 2:
                    sock.sendall(b"GET /ready HTTP/1.1\r\nHost: x")
                held.append(sock)
        # One client that tries to take more than its share.
        greedy = []
        for _ in range(20):
            sock = socket.create_connection(("127.0.0.1", 80), timeout=10, source_address=("127.0.0.9", 0))
            sock.sendall(b"G")
            greedy.append(sock)
        held += greedy
        # Everyone else is served at once.
        assert ui_get("/ready") == (200, b"Quorral is ready")
        status, body = ui_get("/")
        assert status == 200 and b'id="login-form"' in body
        assert ui_get("/ready", source="127.0.1.1") == (200, b"Quorral is ready")
        # A head begun and not finished is dropped after its deadline (10 s).
        started = time.monotonic()
        assert read_to_close(held[1], 20) == b""
        assert time.monotonic() - started < 15
        # The greedy client got its share and a refusal for the rest; its
        # places are free again once its own heads were dropped.
        busy = b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        answers = [read_to_close(sock, 5) for sock in greedy]
        assert sorted(answers) == [b""] * 16 + [busy] * 4
        assert ui_get("/ready", source="127.0.0.9") == (200, b"Quorral is ready")
    finally:
        for sock in held:
            sock.close()


def test_a_large_body_is_answered_and_logged_on_one_bounded_line(gateway):
    gateway.start()
    text = "x" * (16 * 1024 * 1024)
    answer = raw_post(json.dumps({"Request": "noSuchCommand", "big": text}).encode(), timeout=120)
    status, body = status_and_body(answer)
    assert status == 200
    assert json.loads(body)["Echo"]["big"] == text
    longest = max(len(line.encode()) for line in gateway.log().splitlines())
    assert longest <= 64 * 1024
    assert re.search(r"\[cut: \d+ bytes in all\]", gateway.log())


def test_an_array_too_large_to_read_is_refused(gateway):
    gateway.start()
    answer = raw_post(b"[" + b"1," * (8 * 1024 * 1024) + b"1]", timeout=120)
    assert status_and_body(answer) == (500, b"")
    assert "The JSON document is too large to read" in gateway.log("error.log")


def test_password_guessing_waits_per_address(gateway):
    gateway.start()
    wrong = {"Request": "login", "Params": {"password": "guess"}}
    right = {"Request": "login", "Params": {"password": gateway.default_password()}}
    for _ in range(5):
        assert post_command(wrong)["StatusMessage"] == "Wrong password"
    assert post_command(right)["StatusMessage"].startswith("Too many failed logins, try again in ")
    # A local process that names another address by itself is the same client.
    assert post_command(right, headers={"X-Real-IP": "192.168.1.20"})["StatusMessage"].startswith(
        "Too many failed logins, try again in ")
    # Another client, whose post the web UI forwards, is not held back.
    assert ui_post(right, source="127.0.0.2")["Status"] == "ok"


@pytest.mark.parametrize("targets", ["12345", 12345, {"12345": 1}])
def test_copy_setup_to_targets_that_are_no_list_is_an_error(gateway, targets):
    gateway.start("--simulate", "742:12345,742:23456")
    token = gateway.login()
    reply = post_command({"Request": "copySetup", "token": token,
                          "Params": {"sourceDevice": "23456", "targetDevices": targets}}, timeout=60)
    assert (reply["Status"], reply["StatusMessage"]) == \
        ("error", 'The "targetDevices" parameter must be a list of serials')


def test_a_key_that_does_not_match_the_certificate_leaves_the_gateway_running(gateway):
    gateway.make_certificates()
    other = gateway.dir / "other.pem"
    subprocess.run(["openssl", "genrsa", "-out", str(other), "2048"], check=True, capture_output=True)
    other.replace(gateway.dir / "certificates" / "key.pem")
    gateway.start("--simulate", "742:12345")
    gateway.wait_for_log("Error starting TCP server:", name="error.log")
    assert re.search(r"Error starting TCP server: The TLS certificate or key could not be loaded: .+",
                     gateway.log("error.log"))
    # The instruments are polled all the same; the API port is closed.
    gateway.wait_for_log("12345")
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", PORT), timeout=5).close()
    assert gateway.proc.poll() is None
    assert gateway.stop() == 0


def test_a_restart_right_after_requests_keeps_the_api_port(gateway):
    gateway.start()
    assert post_command({"Request": "noSuchCommand"})["StatusMessage"] == "Unknown command"
    assert gateway.stop() == 0
    gateway.start()
    assert "is unavailable" not in gateway.stdout()
    assert post_command({"Request": "noSuchCommand"})["StatusMessage"] == "Unknown command"


def raw_exchange(port, data, timeout=30):
    """Sends the bytes as they are on one connection; returns all the server
    sends before it closes (a reset after the answer counts as the close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before it had all
        return read_to_close(sock, timeout)


def chunked_post(trailer):
    return (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"2\r\n{}\r\n0\r\n" + trailer + b"\r\n")


def big_field(size, name=b"X-Big"):
    return name + b": " + b"a" * size + b"\r\n"


# Heads and bodies that no server may die of: (port, name, bytes, status of the answer).
HOSTILE_REQUESTS = [
    (80, "trailer field of 64 KiB", chunked_post(big_field(65536)), 431),
    (80, "trailer field of 70 000 bytes", chunked_post(big_field(70000)), 431),
    (80, "trailer field name of 64 KiB", chunked_post(b"X" * 65536 + b": v\r\n"), 431),
    (80, "trailer of many small fields", chunked_post(b"".join(big_field(100, b"X-%d" % i) for i in range(20000))),
     431),
    (80, "head field of 70 000 bytes", b"GET /ready HTTP/1.1\r\nHost: x\r\n" + big_field(70000) + b"\r\n", 431),
    (80, "chunk larger than any body", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"FFFFFFFFFFFFFFFF\r\n", 413),
    (80, "Content-Length beyond the bound", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413),
    (80, "two lengths", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400),
    (80, "no request line", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 64 + b"\r\n\r\n", 400),
    (PORT, "trailer field of 70 000 bytes",
     chunked_post(big_field(70000)).replace(b"HTTP/1.1", b"HTTP/1.0"), 500),
    (PORT, "head field of 70 000 bytes", b"POST / HTTP/1.0\r\n" + big_field(70000) + b"\r\n", 400),
    (PORT, "Content-Length beyond the bound", b"POST / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", 500),
    (PORT, "two lengths", b"POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 500),
    (PORT, "no request line", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 64 + b"\r\n\r\n", 400),
    (PORT, "body that is no UTF-8", b"POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\n\"\xff\xfe\"", 500),
]


@pytest.mark.parametrize("port, name, data, status", HOSTILE_REQUESTS, ids=[f"{c[0]}-{c[1].replace(' ', '-')}" for c in HOSTILE_REQUESTS])
def test_hostile_heads_and_bodies_get_their_answer_and_everyone_else_is_served(gateway, port, name, data, status):
    gateway.start()
    answer = raw_exchange(port, data)
    assert answer.startswith(b"HTTP/1."), (name, answer[:200])
    assert status_and_body(answer)[0] == status, (name, answer[:200])
    assert gateway.proc.poll() is None
    assert ui_get("/ready") == (200, b"Quorral is ready")
    assert post_command({"Request": "noSuchCommand"})["StatusMessage"] == "Unknown command"


def ws_frame(opcode, payload, fin=True, rsv=0, masked=True, length=None):
    """One WebSocket frame as a client would write it, with whatever it claims."""
    length = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    mask_bit = 0x80 if masked else 0
    if length < 126:
        head += bytes([mask_bit | length])
    elif length < 1 << 16:
        head += bytes([mask_bit | 126]) + length.to_bytes(2, "big")
    else:
        head += bytes([mask_bit | 127]) + length.to_bytes(8, "big")
    if not masked:
        return head + payload
    key = b"\x01\x02\x03\x04"
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ws_upgraded(extra_headers=b""):
    sock = socket.create_connection(("127.0.0.1", WS_PORT), timeout=20)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extra_headers +
                 b"\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


HOSTILE_FRAMES = [
    ("a length of 2^63 - 1", ws_frame(0x1, b"", length=(1 << 63) - 1)),
    ("a length of 2^64 - 1", ws_frame(0x1, b"", length=(1 << 64) - 1)),
    ("a ping of 126 bytes", ws_frame(0x9, b"p" * 126)),
    ("a fragmented ping", ws_frame(0x9, b"p", fin=False)),
    ("reserved bits", ws_frame(0x1, b"{}", rsv=7)),
    ("no mask", ws_frame(0x1, b"{}", masked=False)),
    ("an unknown opcode", ws_frame(0x3, b"{}")),
    ("a continuation with nothing to continue", ws_frame(0x0, b"{}")),
    ("fragments beyond the message bound", ws_frame(0x1, b"[" * 700000, fin=False) + ws_frame(0x0, b"[" * 700000)),
    ("text that is no UTF-8", ws_frame(0x1, b'"\xff\xfe"')),
    ("a close of one byte", ws_frame(0x8, b"\x03")),
    ("a close with a reserved code", ws_frame(0x8, b"\x03\xed")),
    ("a binary message that is no text", ws_frame(0x2, b"\xff\xfe\xfd")),
]


@pytest.mark.parametrize("admit", [False, True], ids=["in-handshake", "admitted"])
def test_hostile_websocket_frames_end_their_connection_and_everyone_else_is_served(gateway, admit):
    gateway.start()
    token = gateway.login()
    for name, frame in HOSTILE_FRAMES:
        sock = ws_upgraded()
        if admit:
            sock.sendall(ws_frame(0x1, token.encode()))
        try:
            sock.sendall(frame)
        except (BrokenPipeError, ConnectionResetError):
            pass
        read_to_close(sock, 20)  # whatever the server answers, it ends or goes on with this one
        sock.close()
        assert gateway.proc.poll() is None, name
        ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=20)
        ws.send(token)
        assert json.loads(ws.recv())["Request"] == "checkUpdate", name
        ws.send(json.dumps({"Request": "noSuchCommand"}))
        assert json.loads(ws.recv())["StatusMessage"] == "Unknown command", name
        ws.close()
    for header in (big_field(70000), b"Sec-WebSocket-Extensions: " + b"permessage-deflate; " * 4000 + b"\r\n"):
        with socket.create_connection(("127.0.0.1", WS_PORT), timeout=20) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + header)
            read_to_close(sock, 20)
    assert gateway.proc.poll() is None
    assert post_command({"Request": "noSuchCommand"})["StatusMessage"] == "Unknown command"



def tls_handshake(port, *options):
    """openssl s_client's account of a handshake with the port: (succeeded, output)."""
    done = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "127.0.0.1",
                           *options], input=b"", capture_output=True, timeout=30)
    output = (done.stdout + done.stderr).decode(errors="replace")
    return re.search(r"New, TLSv1\.[23], Cipher is ", output) is not None, output


TLS_PORTS = [443, PORT, WS_PORT]


def test_the_three_servers_give_one_tls_answer(gateway):
    gateway.make_certificates()
    gateway.start()
    for port in TLS_PORTS:
        # A client of TLS 1.1 (its ciphers allowed) is refused for its version on every port.
        accepted, output = tls_handshake(port, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
        assert not accepted, (port, output)
        assert "alert protocol version" in output and "alert number 70" in output, (port, output)
        # Bytes that are no TLS at all end only their own connection.
        assert raw_exchange(port, b"\x16\x03\x01\x00\x05hello" + b"\0" * 300, timeout=15)[:1] in (b"", b"\x15")
        for version in ("-tls1_2", "-tls1_3"):
            accepted, output = tls_handshake(port, version)
            assert accepted, (port, version, output)
    assert gateway.proc.poll() is None


@pytest.mark.parametrize("key", ["other-key", "fifo"])
def test_a_key_that_does_not_match_the_certificate_fails_each_server_alike(gateway, key):
    gateway.make_certificates()
    if key == "fifo":
        # Neither waited on nor read: refused at once.
        (gateway.dir / "certificates" / "key.pem").unlink()
        os.mkfifo(gateway.dir / "certificates" / "key.pem")
    else:
        other = gateway.dir / "other.pem"
        subprocess.run(["openssl", "genrsa", "-out", str(other), "2048"], check=True, capture_output=True)
        other.replace(gateway.dir / "certificates" / "key.pem")
    gateway.start()
    errors = gateway.log("error.log")
    cause = "The TLS certificate or key could not be loaded: " + (
        r"\S[^\n]*key\.pem: not a regular file$" if key == "fifo" else r"\S")
    for server in ("TCP server", "WebSocket server", "the web UI"):
        assert re.search(f"Error starting {server}: {cause}", errors, re.MULTILINE), (server, errors)
    for port in TLS_PORTS:
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
    assert gateway.proc.poll() is None


def test_the_server_threads_carry_their_names(gateway):
    gateway.start()
    assert post_command({"Request": "noSuchCommand"})["StatusMessage"] == "Unknown command"
    assert ui_get("/")[0] == 200
    names = [(task / "comm").read_text().strip() for task in (Path("/proc") / str(gateway.proc.pid) / "task").iterdir()]
    for name in ("api-loop", "api-serve", "ui-loop", "ui-serve", "ws-loop", "ws-command", "ws-update"):
        assert name in names, (name, sorted(names))
    assert names.count("api-loop") == 2 and names.count("ui-loop") == 6
