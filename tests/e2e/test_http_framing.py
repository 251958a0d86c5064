"""How the three servers frame what clients send and how their connections end: bodies
framed otherwise than by chunked-last or one length, requests pipelined past a
connection's bound, clients that wait for "100 Continue", and storms of half requests
ended by resets."""
import json
import socket
import struct
import threading
import time

import pytest
import websocket

from conftest import post_command
from test_hostile_clients import PORT, WS_PORT, read_to_close, ui_get

UI_PORT = 80
# A request hidden where a server that does not frame by the codings would
# read its next request.
HIDDEN = b"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n"
UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")

# The fields that frame a POST's body, and the body sent after them.
SMUGGLING = [
    ("identity", b"Transfer-Encoding: identity\r\n", HIDDEN),
    ("chunked-then-identity", b"Transfer-Encoding: chunked, identity\r\n", HIDDEN),
    ("chunked-then-gzip", b"Transfer-Encoding: chunked, gzip\r\n", HIDDEN),
    ("xchunked", b"Transfer-Encoding: xchunked\r\n", HIDDEN),
    ("chunked-twice", b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n" + HIDDEN),
    ("identity-and-length", b"Transfer-Encoding: identity\r\nContent-Length: 2\r\n", b"{}" + HIDDEN),
    ("length-and-chunked", b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", b"{}" + HIDDEN),
]


def exchange(port, data, timeout=20):
    """Sends the bytes on one connection and reads to the server's close;
    (what came, whether the connection was reset)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        sock.settimeout(timeout)
        answer = b""
        try:
            while chunk := sock.recv(65536):
                answer += chunk
        except ConnectionResetError:
            return answer, True
        return answer, False


def statuses(answer):
    """The status codes of the answers, in order."""
    codes = []
    for line in answer.split(b"\r\n"):
        if line.startswith(b"HTTP/1."):
            codes.append(int(line.split(b" ")[1]))
    return codes


@pytest.mark.parametrize("port", [UI_PORT, PORT], ids=["web-ui", "api"])
def test_a_body_framed_otherwise_than_by_chunked_last_is_refused_and_never_read_as_a_request(gateway, port):
    gateway.start()
    for name, fields, body in SMUGGLING:
        answer, reset = exchange(port, b"POST / HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n" + body)
        assert statuses(answer) == [400], (name, answer[:300])
        assert b"Quorral is ready" not in answer and not reset, name
    # Framed by chunked last, the body is the body.
    chunked = b"%x\r\n" % len(HIDDEN) + HIDDEN + b"\r\n0\r\n\r\n"
    answer, _ = exchange(UI_PORT, b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked)
    assert statuses(answer) == [500] and b"Quorral is ready" not in answer
    assert ui_get("/ready") == (200, b"Quorral is ready")
    assert post_command({"Request": "noSuchCommand"})["StatusMessage"] == "Unknown command"


def test_a_websocket_opening_request_with_a_body_is_refused(gateway):
    gateway.start()
    token = gateway.login()
    for fields, body in [(b"Transfer-Encoding: chunked\r\n", b"0\r\n\r\n"), (b"Transfer-Encoding: identity\r\n", b""),
                         (b"Content-Length: 6\r\n", b"\x81\x80\0\0\0\0")]:
        answer, _ = exchange(WS_PORT, UPGRADE + fields + b"\r\n" + body, timeout=10)
        assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (fields, answer)
    ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=10, header=["Content-Length: 0"])
    ws.send(token)
    assert json.loads(ws.recv())["Request"] == "checkUpdate"
    ws.close()


def answers(data):
    """The answers one after another, each framed by its Content-Length:
    (status, body) each; fails on bytes that are no whole answer."""
    found = []
    while data:
        head, separator, rest = data.partition(b"\r\n\r\n")
        assert separator, data[:200]
        length = int(next(line for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))
                     .split(b":")[1])
        assert len(rest) >= length, (len(rest), length)
        found.append((int(head.split(b" ")[1]), rest[:length]))
        data = rest[length:]
    return found


def read_to_reset(sock):
    """Reads to the close; None when the connection was reset."""
    answer = b""
    try:
        while chunk := sock.recv(65536):
            answer += chunk
    except ConnectionResetError:
        return None
    return answer


def pipelined(port, requests):
    """Sends the requests at once on a connection whose client takes less
    than their answers (so that the server still holds some when it ends the
    connection), waits, then reads to the close: None when it was reset."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.sendall(requests)
        time.sleep(1)
        return read_to_reset(sock)


def test_requests_pipelined_past_the_bound_of_a_connection_get_their_answers_whole(gateway):
    gateway.start()
    # The web UI answers 100 requests on one connection and closes it: the
    # rest stay unread, and the answers sent arrive whole.
    answer = pipelined(UI_PORT, b"GET /static/js/main.js HTTP/1.1\r\nHost: x\r\n\r\n" * 300)
    assert answer is not None, "reset"
    files = answers(answer)
    assert [status for status, _ in files] == [200] * 100
    assert len({body for _, body in files}) == 1 and len(files[0][1]) > 4096
    # The API reads one request on a connection: those sent behind it leave
    # its answer (1 MB, the command echoed) whole.
    body = b'{"Request": "noSuchCommand", "pad": "' + b"p" * 1000000 + b'"}'
    answer = pipelined(PORT, b"POST / HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body +
                       b"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}" * 2000)
    assert answer is not None, "reset"
    assert statuses(answer) == [200]
    reply = json.loads(answer.partition(b"\r\n\r\n")[2])
    assert reply["StatusMessage"] == "Unknown command" and len(reply["Echo"]["pad"]) == 1000000


def test_a_client_that_waits_for_100_continue_gets_it_unless_its_head_is_refused(gateway):
    gateway.start()
    body = b'{"Request": "noSuchCommand"}'
    for port in (UI_PORT, PORT):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n", port
            sock.sendall(body)
            answer = read_to_close(sock, 10) if port == PORT else sock.recv(65536)
        assert statuses(answer)[0] == 200, (port, answer)
        # A head that is refused gets its refusal, not leave to send the body.
        answer, _ = exchange(port, b"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                   b"Content-Length: 99999999999\r\n\r\n", timeout=10)
        assert statuses(answer) == [413 if port == UI_PORT else 500], (port, answer)
        # HTTP/1.0 knows no 100 Continue.
        answer, _ = exchange(port, b"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body)
                             + body, timeout=10)
        assert statuses(answer) == [200], (port, answer)


def half_requests_ended_by_resets(port, count):
    request = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.sendall(request)
            sock.close()
        except OSError:
            pass


def test_a_storm_of_half_requests_ended_by_resets_leaves_every_port_open_to_that_address(gateway):
    gateway.start()
    storm = [threading.Thread(target=half_requests_ended_by_resets, args=(port, count))
             for port, count in ((UI_PORT, 500), (PORT, 100), (WS_PORT, 100)) for _ in range(20)]
    for thread in storm:
        thread.start()
    for thread in storm:
        thread.join()
    # More requests than one address may hold connections: each connection
    # the storm opened was given back.
    for _ in range(40):
        assert ui_get("/ready", timeout=10) == (200, b"Quorral is ready")
    held = [socket.create_connection(("127.0.0.1", UI_PORT), timeout=10) for _ in range(15)]
    try:
        assert ui_get("/ready", timeout=10) == (200, b"Quorral is ready")
    finally:
        for sock in held:
            sock.close()
    assert post_command({"Request": "noSuchCommand"})["StatusMessage"] == "Unknown command"
    token = gateway.login()
    clients = []
    for _ in range(20):
        ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=10)
        ws.send(token)
        assert json.loads(ws.recv())["Request"] == "checkUpdate"
        clients.append(ws)
    for ws in clients:
        ws.close()
