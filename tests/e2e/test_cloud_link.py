"""The cloud link of a simulated instrument (--simulate) to a fake cloud service: a TLS server on
loopback whose certificate a test CA signed, the CA given to the gateway as the installation's
stationsCA.crt. The service speaks first, one request per write, and reads the replies."""
import hashlib
import json
import os
import queue
import random
import re
import socket
import ssl
import string
import struct
import subprocess
import threading
import time

import pytest


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=cwd)


def make_ca(folder, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", cwd=folder)


def make_server_certificate(folder, ca, name):
    (folder / "san.cnf").write_text("subjectAltName=DNS:localhost\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", cwd=folder)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", "san.cnf", "-out", f"{name}.crt", cwd=folder)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The test CA with a server certificate for localhost, and another CA with one."""
    folder = tmp_path_factory.mktemp("cloud-pki")
    make_ca(folder, "cloudCA")
    make_server_certificate(folder, "cloudCA", "cloud")
    make_ca(folder, "otherCA")
    make_server_certificate(folder, "otherCA", "impostor")
    return folder


class Connection:
    """One accepted TLS connection, seen from the service."""

    def __init__(self, sock):
        self.sock = sock

    def ask(self, request, length, timeout=20):
        """Sends one request and returns the first `length` bytes of the replies."""
        self.sock.sendall(request)
        return self.read(length, timeout)

    def read(self, length, timeout=20):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < length:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            piece = self.sock.recv(length - len(data))
            if not piece:
                break
            data += piece
        return data

    def quiet(self, seconds):
        """Whatever comes within `seconds` (nothing is expected)."""
        self.sock.settimeout(seconds)
        try:
            return self.sock.recv(65536)
        except (TimeoutError, socket.timeout):
            return None

    def closed_within(self, seconds):
        """True when the gateway closes the connection within `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except (TimeoutError, socket.timeout):
                return False
            except (ssl.SSLError, OSError):
                return True
        return False


class CloudServer:
    """A TLS server on 127.0.0.1 that hands each accepted connection to the test, or with
    `drop` closes each one as soon as its handshake is done."""

    def __init__(self, folder, name, drop=False):
        self.drop = drop
        self.dropped = []
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(folder / f"{name}.crt", folder / f"{name}.key")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = queue.Queue()
        self.failed_handshakes = []
        self.received = []
        self.open = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            try:
                raw.settimeout(20)
                tls = self.context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError) as error:
                # Whatever the client sent besides its handshake.
                self.failed_handshakes.append(str(error))
                raw.close()
                continue
            if self.drop:
                self.dropped.append(time.monotonic())
                tls.close()
                continue
            self.open.append(tls)
            self.connections.put((time.monotonic(), Connection(tls)))

    def accept(self, timeout=30):
        return self.connections.get(timeout=timeout)[1]

    def close(self):
        self.listener.close()
        for sock in self.open:
            try:
                sock.close()
            except OSError:
                pass


def identification_text():
    alphabet = string.ascii_letters + string.digits + "!#$%&*+-.:=?@_"
    return "".join(random.SystemRandom().choice(alphabet) for _ in range(25))


def install_cloud(gw, folder, port, ca="cloudCA"):
    """Points the installation's cloud settings at the fake service."""
    installation = json.loads((gw.dir / "installation.json").read_text())
    installation.update({"pelloraHost": "localhost", "pelloraHost2": "localhost", "pelloraPort": port})
    gw.write("installation.json", json.dumps(installation, indent=4))
    gw.write("stationsCA.crt", (folder / f"{ca}.crt").read_text())
    text = identification_text()
    gw.write("pelloraIdentification.txt", text + "\n")
    return text


def version(gw):
    text = (gw.dir / "version").read_text()
    commit = gw.dir / "commitID"
    return text + ("." + commit.read_text() if commit.exists() else "")


def control(gw, line):
    folder = gw.dir / "simulator"
    temporary = folder / "control.new"
    temporary.write_text(line + "\n")
    os.replace(temporary, folder / "control")
    gw.wait_until(lambda: (folder / "control.log").exists() and "ok " + line in (folder / "control.log").read_text(),
                  "the simulator's answer to " + line)


def pellora_status(gw, token, serial):
    reply = gw.post({"Request": "getStatus", "token": token, "Params": {"devices": [serial]}}, timeout=60)
    return [entry["pellora"] for entry in reply.get("Response", [])]


@pytest.fixture
def cloud(pki):
    server = CloudServer(pki, "cloud")
    yield server
    server.close()


def test_the_gateway_answers_identity_status_challenge_and_setup_queries(gateway, pki, cloud):
    text = install_cloud(gateway, pki, cloud.port)
    gateway.start("--simulate", "742:12345")
    conn = cloud.accept()

    identity = f">B1#7,SN,quorral_linux,0,{version(gateway)},0;".encode()
    assert conn.ask(b"AB12;#7,SN,0;", len(identity)) == identity
    assert conn.quiet(0.3) is None

    gp = b"#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;"
    assert conn.ask(b"#7,GP;", len(gp)) == gp  # the simulator answers "#7,GP,?;"

    digest = hashlib.md5((text + "12345" + "C0FFEE42").encode()).hexdigest().upper()
    answer = f"#7,MD,{digest};".encode()
    assert conn.ask(b"#7,MD,C0FFEE42;", len(answer)) == answer

    head = conn.ask(b"AB12#4,4;", 7)
    assert head[:3] == b"<B1"
    (length,) = struct.unpack("<I", head[3:7])
    setup = conn.read(length)
    assert len(setup) == length and setup[:5] == b"#4,4;"
    assert struct.unpack("<I", setup[5:9])[0] == length - 9
    assert conn.quiet(0.3) is None

    # Stop and start get no reply; the link goes on.
    conn.sock.sendall(b"AB12#1,S0;#1,S1;")
    assert conn.quiet(1.5) is None
    assert conn.ask(b"#1,N?;", 10) == b"#1,N12345;"
    # The instrument was asked first, and got the stop and the start.
    sent = lambda: [text for _, who, way, text in gateway.wire() if who == "12345" and way == ">"]
    gateway.wait_until(lambda: {"#7,MD,C0FFEE42;", "#7,GP;", "#1,S0;"} <= set(sent()), "the cloud's commands")

    token = gateway.login()
    assert pellora_status(gateway, token, "12345") == [True]
    # The secret is in no log.
    assert all(text not in gateway.log(name) for name in ("debug.log", "warning.log", "error.log"))
    assert gateway.stop() == 0


def test_unplugging_the_instrument_closes_its_link(gateway, pki, cloud):
    install_cloud(gateway, pki, cloud.port)
    gateway.start("--simulate", "742:12345")
    conn = cloud.accept()
    assert conn.ask(b"#1,N?;", 10) == b"#1,N12345;"
    control(gateway, "unplug 12345")
    assert conn.closed_within(15)
    with pytest.raises(queue.Empty):
        cloud.accept(timeout=3)
    assert gateway.stop() == 0


def test_a_lost_connection_is_made_again_at_once(gateway, pki, cloud):
    install_cloud(gateway, pki, cloud.port)
    gateway.start("--simulate", "742:12345")
    conn = cloud.accept()
    # The connection has worked: it answered a request.
    assert conn.ask(b"#1,N?;", 10) == b"#1,N12345;"
    closed = time.monotonic()
    conn.sock.close()
    again = cloud.accept(timeout=10)
    assert time.monotonic() - closed < 3
    assert again.ask(b"#1,N?;", 10) == b"#1,N12345;"
    gateway.wait_for_log("No incoming data, connection may be broken")
    gateway.wait_for_log("Connection lost, will attempt to reconnect...", name="warning.log")

    # A request that is not UTF-8 ends the connection too.
    again.sock.sendall(b"#1,\xff\xfe;")
    assert again.closed_within(10)
    third = cloud.accept(timeout=10)
    assert third.ask(b"#1,N?;", 10) == b"#1,N12345;"
    gateway.wait_for_log("Unexpected error in data loop: ", name="error.log")
    assert gateway.stop() == 0


def test_a_service_that_drops_every_connection_at_once_is_asked_again_after_growing_pauses(gateway, pki):
    dropping = CloudServer(pki, "cloud", drop=True)
    try:
        install_cloud(gateway, pki, dropping.port)
        gateway.start("--simulate", "742:12345")
        gateway.wait_for_log("Connection failed, retrying in 10 seconds...", name="warning.log", timeout=30)
        # Two connections, the second after the pause of 5 s, not a storm of them.
        assert len(dropping.dropped) == 2, dropping.dropped
        assert 4.5 <= dropping.dropped[1] - dropping.dropped[0] < 8
        warnings = [l for l in gateway.log("warning.log").splitlines() if "Connection failed, retrying" in l]
        assert "retrying in 5 seconds" in warnings[0] and "retrying in 10 seconds" in warnings[1]
        assert gateway.log("warning.log").count("Connection lost, will attempt to reconnect...") == 2
        assert gateway.stop() == 0
    finally:
        dropping.close()


def test_a_certificate_of_another_ca_is_refused_and_gets_no_data(gateway, pki):
    impostor = CloudServer(pki, "impostor")
    try:
        install_cloud(gateway, pki, impostor.port)
        gateway.start("--simulate", "742:12345")
        gateway.wait_for_log("SSL connection failed: ", name="warning.log", timeout=30)
        gateway.wait_for_log("Connection failed, retrying in 5 seconds...", name="warning.log")
        gateway.wait_until(lambda: impostor.failed_handshakes, "the refused handshake")
        assert impostor.connections.empty()
        line = next(l for l in gateway.log("warning.log").splitlines() if "SSL connection failed: " in l)
        assert line.endswith(".")
        token = gateway.login()
        assert pellora_status(gateway, token, "12345") == [False]
        assert gateway.stop() == 0
    finally:
        impostor.close()


def test_a_refused_port_is_tried_again_after_growing_pauses(gateway, pki):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    install_cloud(gateway, pki, port)
    gateway.start("--simulate", "742:12345")
    gateway.wait_for_log("Connection failed, retrying in 10 seconds...", name="warning.log", timeout=30)
    warnings = [l for l in gateway.log("warning.log").splitlines() if "Connection failed, retrying" in l]
    assert "retrying in 5 seconds" in warnings[0] and "retrying in 10 seconds" in warnings[1]
    stamp = lambda l: time.mktime(time.strptime(l[:19], "%Y-%m-%d %H:%M:%S")) + int(l[20:23]) / 1000
    assert 4.5 <= stamp(warnings[1]) - stamp(warnings[0]) < 8
    assert "Failed to establish connection: Connection refused" in gateway.log("error.log")
    assert gateway.stop() == 0


def test_without_the_identification_text_no_link_is_started(gateway, pki, cloud):
    install_cloud(gateway, pki, cloud.port)
    (gateway.dir / "pelloraIdentification.txt").unlink()
    gateway.start("--simulate", "742:12345")
    gateway.wait_for_log("The cloud link of device 12345 is not started: ", name="error.log")
    with pytest.raises(queue.Empty):
        cloud.accept(timeout=3)
    assert gateway.stop() == 0


def test_a_flood_of_commands_from_the_cloud_holds_neither_the_other_users_of_the_link_nor_the_exit(
        gateway, pki, cloud):
    install_cloud(gateway, pki, cloud.port)
    gateway.start("--simulate", "742:12345")
    conn = cloud.accept()
    assert conn.ask(b"#1,N?;", 10) == b"#1,N12345;"
    token = gateway.login()
    conn.sock.sendall(b"#1,S0;#1,S1;" * 5000)
    wire = lambda: [text for _, who, way, text in gateway.wire() if who == "12345" and way == ">"]
    gateway.wait_until(lambda: wire().count("#1,S0;") > 50, "the flood at the instrument")
    # The poller and the API get the link between two of the cloud's commands.
    for _ in range(3):
        started = time.monotonic()
        reply = gateway.post({"Request": "getStatus", "token": token}, timeout=30)
        assert reply["Status"] == "ok" and reply["Response"][0]["serial"] == "12345", reply
        assert time.monotonic() - started < 3
    started = time.monotonic()
    assert gateway.stop(timeout=30) == 0
    assert time.monotonic() - started < 5
    flooded = wire().count("#1,S0;")
    assert flooded < 5000, flooded
    # Nothing reached the instrument after its teardown.
    log = gateway.log()
    destroyed = log.index("serial: 12345  Device object is beeing destroyed")
    assert "12345 742 write: " not in log[destroyed:], log[destroyed:destroyed + 2000]


def test_a_command_of_the_cloud_cannot_forge_log_lines_or_send_control_bytes(gateway, pki, cloud):
    install_cloud(gateway, pki, cloud.port)
    gateway.start("--simulate", "742:12345")
    conn = cloud.accept()
    assert conn.ask(b"#1,N?;", 10) == b"#1,N12345;"
    forged = b"#1,N?\r\n2099-01-01 00:00:00,000 - ERROR - FORGED \x1b[2J\x00;"
    conn.sock.sendall(forged)
    gateway.wait_for_log("FORGED")
    conn.quiet(1)
    assert gateway.stop() == 0
    for name in ("debug.log", "warning.log", "error.log"):
        raw = (gateway.dir / "logs" / name).read_bytes() if (gateway.dir / "logs" / name).exists() else b""
        assert b"\x1b" not in raw and b"\x00" not in raw and b"\r" not in raw, name
        assert not any(line.startswith(b"2099-") for line in raw.splitlines()), name
    lines = [line for line in gateway.log().splitlines() if "FORGED" in line]
    # The command line of the cloud request, and the instrument link's own.
    assert lines and all(re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - ", line)
                         for line in lines), lines
    assert any(r"#1,N?\r\n2099-01-01 00:00:00,000 - ERROR - FORGED \x1b[2J\x00;" in line for line in lines), lines
