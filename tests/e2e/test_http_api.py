"""The JSON command API over HTTP and HTTPS, seen by curl and by Python's own clients."""
import http.client
import io
import json
import re
import socket
import ssl
import subprocess
import zipfile

import pytest
import websocket

from conftest import add_test_address, post_command

PORT = 8000
REFUSED = "Invalid or missing token"
# The headers the server itself puts after every status line.
SERVER_HEADERS = {"server", "date"}


class Api:
    """A client of one running gateway, over plain HTTP or over TLS."""

    def __init__(self, gateway, certificate=None):
        self.gateway = gateway
        self.certificate = certificate
        self.scheme = "https" if certificate else "http"
        self.url = f"{self.scheme}://127.0.0.1:{PORT}/"

    def context(self):
        if not self.certificate:
            return None
        return ssl.create_default_context(cafile=str(self.certificate))

    def send(self, method, body=None, headers=None, source=None):
        """One request with http.client (from the local address `source` when
        given): status, the header list in wire order, body."""
        bind = {"source_address": (source, 0)} if source else {}
        if self.certificate:
            conn = http.client.HTTPSConnection("127.0.0.1", PORT, timeout=10, context=self.context(), **bind)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10, **bind)
        try:
            conn.request(method, "/", body=body, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, reply.getheaders(), reply.read(), reply.version
        finally:
            conn.close()

    def curl(self, *args):
        """curl's output with the status line and headers in front (-i)."""
        tls = ["--cacert", str(self.certificate)] if self.certificate else []
        done = subprocess.run(["curl", "-sS", "-i", "--max-time", "10", *tls, *args, self.url],
                              capture_output=True, check=True)
        head, _, body = done.stdout.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        return lines[0], headers, body

    def post(self, command, headers=None, source=None):
        if source:
            status, _, body, _ = self.send("POST", json.dumps(command).encode(),
                                           {"Content-Type": "application/json", **(headers or {})}, source)
            assert status == 200
            return json.loads(body)
        return post_command(command, port=PORT, headers=headers, context=self.context())

    def login(self):
        reply = self.post({"Request": "login", "Params": {"password": self.gateway.default_password()}})
        return reply["Response"]["token"]



SECRET_NAMES = ("password", "oldPassword", "newPassword", "newPassword2", "token", "keyFile", "X-Quorral-Forward")


def masked(value):
    """The value as "Echo" and the log show it: every member named as a secret masked, at any depth."""
    if isinstance(value, dict):
        return {key: "*****" if key in SECRET_NAMES else masked(item) for key, item in value.items()}
    if isinstance(value, list):
        return [masked(item) for item in value]
    return value


def own_headers(headers):
    return [(name, value) for name, value in headers if name.lower() not in SERVER_HEADERS]


@pytest.fixture(params=["http", "https"])
def api(request, gateway):
    """A gateway with echo on and default settings, served over the parameter's scheme."""
    certificate = gateway.make_certificates() if request.param == "https" else None
    gateway.start()
    expected = "Starting TCP server with SSL" if certificate else "Starting TCP server without SSL"
    assert expected in gateway.stdout()
    return Api(gateway, certificate)


def test_options_answers_with_the_cors_headers_in_order(api):
    status, headers, body = api.curl("-X", "OPTIONS")
    assert status.startswith("HTTP/1.0 200")
    assert own_headers(headers) == [("Access-Control-Allow-Origin", "*"),
                                    ("Access-Control-Allow-Methods", "POST, OPTIONS"),
                                    ("Access-Control-Allow-Headers", "Content-Type")]
    assert body == b""
    assert "OPTIONS" not in api.gateway.log()


def test_get_is_not_implemented(api):
    status, _, _, version = api.send("GET")
    assert (status, version) == (501, 10)
    assert "GET" not in api.gateway.log()


@pytest.mark.parametrize("body", [b"", b"[1]", b"payload=", b"payload=%7Bbroken", b"\xff\xfe"],
                         ids=["empty", "json-array", "empty-payload", "payload-not-json", "not-utf8"])
def test_a_post_that_is_no_command_gets_500_and_nothing_else(api, body):
    status, headers, reply, _ = api.send("POST", body=body, headers={"Content-Type": "application/json"})
    assert status == 500
    assert own_headers(headers) == []
    assert reply == b""
    api.gateway.wait_for_log("Error handling request:", name="error.log")


def test_an_empty_post_is_logged_as_having_no_payload(api):
    api.send("POST", body=b"")
    api.gateway.wait_for_log("Error handling request: No payload received", name="error.log")


@pytest.mark.parametrize("name, expected", [
    ("noSuchCommand", b'{"Request": "noSuchCommand", "Status": "error", "StatusMessage": "Unknown command", '
                      b'"Echo": {"Request": "noSuchCommand"}}'),
    ("caf\u00e9", b'{"Request": "caf\\u00e9", "Status": "error", "StatusMessage": "Unknown command", '
                  b'"Echo": {"Request": "caf\\u00e9"}}'),
], ids=["ascii", "non-ascii"])
def test_an_unknown_command_gets_the_exact_envelope(api, name, expected):
    status, headers, body = api.curl("--data-binary", json.dumps({"Request": name}, ensure_ascii=False),
                                     "-H", "Content-Type: application/json")
    assert status.startswith("HTTP/1.0 200")
    assert own_headers(headers) == [("Content-type", "application/json"), ("Access-Control-Allow-Origin", "*")]
    assert body == expected


# Integers beyond 64 bits, and the escapes of lone surrogates, as a client may send them.
ODD_COMMAND = (b'{"Request": "getVersion", "Params": {"n": [18446744073709551617, -9223372036854775809, '
               b'1000000000000000000000000000000]}, "s": "\\ud800", "k": {"\\udc00x": "\\ud83d\\ude00\\ud83d"}}')


def test_echo_gives_back_long_integers_and_lone_surrogates_as_they_came(gateway):
    gateway.start()
    status, _, body, _ = Api(gateway).send("POST", ODD_COMMAND, {"Content-Type": "application/json"})
    assert status == 200, body
    assert body.startswith(b'{"Request": "getVersion", "Status": "ok", "Response": ')
    assert body.endswith(b', "Echo": ' + ODD_COMMAND + b"}")
    # The log shows what the action took: the long integers as floats.
    gateway.wait_for_log("'n': [1.8446744073709552e+19, -9.223372036854776e+18, 1e+30]}, "
                         "'s': '\\ud800', 'k': {'\\udc00x': '\U0001f600\\ud83d'}}")
    ws = websocket.create_connection("ws://127.0.0.1:8001/", timeout=10)
    try:
        ws.send(json.dumps({"Request": "login", "Params": {"password": gateway.default_password()}}))
        ws.recv()
        ws.send(ODD_COMMAND.decode())
        while not (reply := ws.recv()).startswith('{"Request": "getVersion"'):
            pass
        assert reply.endswith(', "Echo": ' + ODD_COMMAND.decode() + "}")
    finally:
        ws.close()


def test_a_command_in_a_form_field_is_dispatched_like_the_bare_json(api):
    form = "other=1&payload=" + "%7B%22Request%22%3A%22noSuchCommand%22%7D" + "&payload=ignored"
    status, _, body, _ = api.send("POST", body=form.encode(),
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 200
    assert json.loads(body)["Echo"] == {"Request": "noSuchCommand"}


# (command, the client's address (None: loopback), an "X-Real-IP" the client
# sends itself, whether a login token is sent, refused)
ADMISSION = [
    ("getStatus", None, None, False, True),
    ("getStatus", None, "", False, True),
    ("getStatus", None, "192.168.5.40", False, True),  # a local process naming another address
    ("getStatus", "192.168.5.40", None, False, False),
    ("getStatus", "192.168.50.7", None, False, True),
    ("getStatus", None, None, True, False),
    ("sendRawCommand", "192.168.5.40", None, False, True),
    ("sendRawCommand", "192.168.5.40", None, True, False),
]


@pytest.mark.parametrize("name, source, real_ip, with_token, refused", ADMISSION)
def test_admission_follows_the_client_address_and_the_token(api, test_network, name, source, real_ip, with_token,
                                                             refused):
    command = {"Request": name}
    if with_token:
        command["token"] = api.login()
    if source:
        add_test_address(source)
    headers = {} if real_ip is None else {"X-Real-IP": real_ip}
    reply = api.post(command, headers=headers, source=source)
    assert reply["Request"] == name
    if refused:
        assert (reply["Status"], reply["StatusMessage"]) == ("error", REFUSED)
    else:
        assert REFUSED not in reply.get("StatusMessage", "")
    assert reply["Echo"] == masked(command)


def test_login_hands_out_a_new_token_each_time(api):
    password = api.gateway.default_password()
    replies = [api.post({"Request": "login", "Params": {"password": password}}) for _ in range(2)]
    tokens = []
    for reply in replies:
        assert list(reply) == ["Request", "Status", "Response", "Echo"]
        assert reply["Status"] == "ok"
        assert list(reply["Response"]) == ["token", "message"]
        assert reply["Response"]["message"] == "Login successful"
        assert re.fullmatch(r"[0-9a-f]{64}", reply["Response"]["token"])
        tokens.append(reply["Response"]["token"])
    assert tokens[0] != tokens[1]
    for token in tokens:
        assert api.post({"Request": "getStatus", "token": token}).get("StatusMessage") != REFUSED
    log = api.gateway.log()
    assert password not in log and not any(token in log for token in tokens)


@pytest.mark.parametrize("params", [{"password": "not the password"}, {"password": ""}, {}, None],
                         ids=["wrong", "empty", "no-password", "no-params"])
def test_login_with_another_password_is_refused(api, params):
    command = {"Request": "login"}
    if params is not None:
        command["Params"] = params
    reply = api.post(command)
    assert reply == {"Request": "login", "Status": "error", "StatusMessage": "Wrong password", "Echo": masked(command)}


def test_secrets_anywhere_in_a_command_are_masked_in_the_reply_the_log_and_the_log_bundle(gateway):
    gateway.start()
    commands = [{"Request": "login", "password": "top-7f3a"},
                {"Request": "login", "Params": {"password": "params-7f3a"}},
                {"Request": "getVersion", "Params": {"deep": {"password": "deep-7f3a", "list": [{"token": "list-7f3a"}]}},
                 "other": {"newPassword2": "other-7f3a"}}]
    for command in commands:
        reply = gateway.post(command)
        assert reply["Echo"] == masked(command), reply
    assert gateway.post(commands[0])["StatusMessage"] == "Wrong password"
    ws = websocket.create_connection("ws://127.0.0.1:8001/", timeout=10)
    try:
        ws.send(json.dumps({"Request": "login", "Params": {"password": gateway.default_password()}}))
        ws.recv()
        ws.send(json.dumps({"Request": "getVersion", "Params": {"deep": [{"oldPassword": "ws-7f3a"}]}}))
        gateway.wait_for_log("Received from client: {'Request': 'getVersion', 'Params': {'deep': "
                             "[{'oldPassword': '*****'}]}}")
        # A channel's stored commands are shown masked too.
        ws.send(json.dumps({"Requests": [{"Request": "getVersion", "token": "channel-7f3a"}], "Channel": "sec"}))
        gateway.wait_for_log("for channel sec current config")
    finally:
        ws.close()
    gateway.wait_for_log("'other': {'newPassword2': '*****'}")
    token = gateway.login()
    bundle = subprocess.run(["curl", "-sS", "--max-time", "60", "-b", f"token={token}",
                             "http://127.0.0.1/download-logs"], capture_output=True, check=True).stdout
    with zipfile.ZipFile(io.BytesIO(bundle)) as archive:
        logged = archive.read("debug.log").decode()
    for log in (gateway.log(), logged):
        assert "'password': '*****'" in log and "'token': '*****'" in log
        assert "7f3a" not in log


def test_logout_ends_only_the_token_it_names(api):
    ended, kept = api.login(), api.login()
    assert api.post({"Request": "logout", "token": ended}) == {
        "Request": "logout", "Status": "ok", "Echo": {"Request": "logout", "token": "*****"}}
    for command in ({"Request": "logout", "token": ended}, {"Request": "getStatus", "token": ended}):
        reply = api.post(command)
        assert (reply["Status"], reply["StatusMessage"]) == ("error", REFUSED)
    assert api.post({"Request": "getStatus", "token": kept}).get("StatusMessage") != REFUSED


def test_with_certificates_plain_http_gets_no_answer(gateway):
    gateway.make_certificates()
    gateway.start()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        sock.sendall(b'POST / HTTP/1.0\r\nContent-Length: 27\r\n\r\n{"Request":"noSuchCommand"}')
        received = b""
        while chunk := sock.recv(4096):
            received += chunk
    assert not received.startswith(b"HTTP")
    assert b"noSuchCommand" not in received
    # The server goes on accepting after the failed handshake.
    context = ssl.create_default_context(cafile=str(gateway.dir / "certificates" / "cert.pem"))
    assert post_command({"Request": "noSuchCommand"}, port=PORT, context=context)["StatusMessage"] == \
        "Unknown command"


def test_a_certificate_without_its_key_leaves_the_api_on_plain_http(gateway):
    gateway.make_certificates(key=False)
    gateway.start()
    assert "Starting TCP server without SSL" in gateway.stdout()
    assert post_command({"Request": "noSuchCommand"}, port=PORT)["StatusMessage"] == "Unknown command"
