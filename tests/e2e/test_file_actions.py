"""The file actions over HTTP with simulated instruments (--simulate), through real clients:
curl for the file replies and unzip for the archives."""
import base64
import json
import os
import random
import socket
import subprocess
import time
import urllib.request
import zipfile
from pathlib import Path

import pytest
import websocket

from test_auto_download import settings
from test_websocket import STORE_SERIAL, stored_files


def blob(size, seed):
    return random.Random(seed).randbytes(size)


# A known tree: (path, bytes). C.KVL spans several blocks of the download engine.
FILES = [("/B.KVL", blob(1000, 1)), ("/A/C.KVL", blob(300001, 2)), ("/A/D.WAV", blob(4096, 3)),
         ("/A/SUB/E.TXT", b"hello\n" * 100), ("/A/EMPTY.KVL", b"")]


def scenario(gw, instruments, link="none"):
    gw.write("scenario.json", json.dumps({"link": link, "instruments": instruments}))
    return "@" + str(gw.dir / "scenario.json")


def instrument(serial, files=FILES, **extra):
    extra.setdefault("measuring", False)
    return {"type": "742", "serial": serial,
            "files": [{"path": path, "size": len(data), "created": "2024-05-01 08:00:00",
                       "content": {"base64": base64.b64encode(data).decode()}} for path, data in files]
            + [{"path": "/EMPTY", "folder": True}], **extra}


def call(gw, token, request, **params):
    return gw.post({"Request": request, "token": token, "Params": params}, timeout=60)


def curl(gw, token, request, out, **params):
    """Posts with curl, the body to `out`; returns (exit code, headers in order)."""
    headers = gw.dir / "headers.txt"
    body = json.dumps({"Request": request, "token": token, "Params": params})
    done = subprocess.run(["curl", "-sS", "--max-time", "120", "-D", str(headers), "-o", str(out),
                           "-H", "Content-Type: application/json", "--data-binary", body, "http://127.0.0.1:8000/"],
                          capture_output=True, timeout=150)
    lines = headers.read_bytes().decode().split("\r\n")[1:]
    return done.returncode, [tuple(line.split(": ", 1)) for line in lines if line]


def file_headers(headers):
    """The reply's own headers, without the server's Server and Date."""
    return [h for h in headers if h[0] not in ("Server", "Date")]


def wait_for_instrument(gw, token, serial):
    def listed():
        reply = call(gw, token, "getFileList", devices=[serial])
        return reply.get("Response") and reply["Response"][0]["serial"] == serial
    gw.wait_until(listed, "instrument " + serial)


def test_file_lists_flat_and_tree(gateway):
    gateway.start("--simulate", scenario(gateway, [instrument("12345")]))
    token = gateway.login()
    wait_for_instrument(gateway, token, "12345")

    flat = call(gateway, token, "getFileList")
    assert flat["Status"] == "ok", flat
    [record] = flat["Response"]
    assert list(record) == ["serial", "type", "files"]
    ours = [f for f in record["files"] if f["name"] in dict(FILES)]  # beside the instrument's setup file
    assert [f["name"] for f in ours] == ["/A/SUB/E.TXT", "/A/C.KVL", "/A/D.WAV", "/A/EMPTY.KVL", "/B.KVL"]
    assert {f["name"]: f["size"] for f in ours} == {p: len(d) for p, d in FILES}

    tree = call(gateway, token, "getFileList", mode="tree", types=["kvl"])["Response"][0]["files"]
    assert list(tree)[:2] == ["A", "EMPTY"] and list(tree)[-1] == "."
    assert tree["EMPTY"] == {".": []}
    assert list(tree["A"]) == ["SUB", "."]
    assert tree["A"]["SUB"] == {".": []}
    assert [f["name"] for f in tree["A"]["."]] == ["C.KVL", "EMPTY.KVL"]
    assert "B.KVL" in [f["name"] for f in tree["."]]
    assert call(gateway, token, "getFileList", mode="TREE")["StatusMessage"] == "mode invalid"
    assert gateway.stop() == 0


def test_download_by_path_gives_the_exact_bytes_under_the_file_headers(gateway):
    gateway.start("--simulate", scenario(gateway, [instrument("12345")]))
    token = gateway.login()
    wait_for_instrument(gateway, token, "12345")

    for path, data in FILES:
        out = gateway.dir / "out.bin"
        code, headers = curl(gateway, token, "downloadFile", out, device="12345", mode="byPath", value=path)
        assert code == 0
        name = path.rsplit("/", 1)[1]
        assert file_headers(headers) == [("Content-Type", "text/plain"),
                                         ("Content-Disposition", f'attachment; filename="{name}"'),
                                         ("Cache-Control", "no-cache"), ("Connection", "close"),
                                         ("Access-Control-Allow-Origin", "*")]
        assert out.read_bytes() == data, path

    out = gateway.dir / "tail.bin"
    assert curl(gateway, token, "downloadFile", out, device=12345, mode="byPath", value="/A/C.KVL",
                offset=299999)[0] == 0
    assert out.read_bytes() == FILES[1][1][299999:]
    missing = call(gateway, token, "downloadFile", device="12345", mode="byPath", value="/NOPE.KVL")
    assert missing["StatusMessage"] == "An unhandled error occurred during execution. Please try again!"
    assert call(gateway, token, "downloadFile", device="999", mode="byPath", value="/B.KVL")["StatusMessage"] \
        == "Device not found"
    assert gateway.stop() == 0


def ui_post(gw, body, out, *curl_args, scheme="http"):
    """Posts `body` to the web UI's "/" with curl, as a logged-in page does (the cookie and the token
    in the command); the body goes to `out`. Returns (exit code, status line, headers in order)."""
    headers = gw.dir / "ui-headers.txt"
    token = json.loads(body).get("token")
    cookie = ["-b", f"token={token}"] if token else []
    done = subprocess.run(["curl", "-sS", "-k", "--max-time", "120", *curl_args, *cookie, "-D", str(headers),
                           "-o", str(out), "-H", "Content-Type: application/json", "--data-binary", body,
                           f"{scheme}://127.0.0.1/"], capture_output=True, timeout=150)
    lines = headers.read_bytes().decode().split("\r\n") if headers.exists() else [""]
    return done.returncode, lines[0], [tuple(line.split(": ", 1)) for line in lines[1:] if line]


def ui_call(gw, command, scheme="http"):
    """Posts a command through the web UI's forward; returns the decoded reply."""
    out = gw.dir / "ui-reply.json"
    assert ui_post(gw, json.dumps(command), out, scheme=scheme)[0] == 0
    return json.loads(out.read_bytes())


def ui_login(gw, scheme="http"):
    """A login token, got through the web UI's forward as its login page gets it."""
    reply = ui_call(gw, {"Request": "login", "Params": {"password": gw.default_password()}}, scheme)
    assert reply["Status"] == "ok", reply
    return reply["Response"]["token"]


# (name, extra curl arguments, with TLS, the framing expected beyond the window)
THROUGH_THE_UI = [("http-1.1", [], False, ("Transfer-Encoding", "chunked")), ("http-1.0", ["-0"], False, None),
                  ("https-1.1", [], True, ("Transfer-Encoding", "chunked"))]


@pytest.mark.parametrize("name,args,tls,framing", THROUGH_THE_UI, ids=[t[0] for t in THROUGH_THE_UI])
def test_downloads_through_the_web_ui_give_the_instruments_bytes(gateway, name, args, tls, framing):
    big = ("/A/BIG.KVL", blob(1_200_000, 9))  # beyond the forward's 1 MiB window: passed on as it comes
    if tls:
        gateway.make_certificates()
    scheme = "https" if tls else "http"
    gateway.start("--simulate", scenario(gateway, [instrument("12345", files=FILES + [big])]))
    token = ui_login(gateway, scheme)
    gateway.wait_until(lambda: ui_call(gateway, {"Request": "getFileList", "token": token}, scheme).get("Response"),
                       "the instrument")

    for path, data in FILES + [big]:
        out = gateway.dir / "out.bin"
        body = json.dumps({"Request": "downloadFile", "token": token,
                           "Params": {"device": "12345", "mode": "byPath", "value": path}})
        code, status, headers = ui_post(gateway, body, out, *args, scheme=scheme)
        assert code == 0 and status.endswith(" 200 OK"), (path, status)
        assert out.read_bytes() == data, path
        # The API's headers but its connection's, then the web UI's own framing: the length of a
        # reply had whole soon after its head, else chunks (HTTP/1.1) or the connection's end
        # (HTTP/1.0), as for every file beyond the forward's window.
        name_only = path.rsplit("/", 1)[1]
        expected = [("Content-Type", "text/plain"), ("Content-Disposition", f'attachment; filename="{name_only}"'),
                    ("Cache-Control", "no-cache"), ("Access-Control-Allow-Origin", "*")]
        own = [h for h in file_headers(headers) if h[0] not in ("Content-Length", "Transfer-Encoding", "Connection")]
        assert own == expected, path
        if path == big[0]:
            assert (framing is None or framing in headers) and "Content-Length" not in dict(headers), headers
        else:
            assert dict(headers).get("Content-Length", str(len(data))) == str(len(data)), headers
    assert gateway.stop() == 0


def test_current_mode_gives_the_recording_as_it_ends(gateway):
    gateway.start("--simulate", scenario(gateway, [instrument(
        "12345", measuring=True, recording={"loggerBytesPerSecond": 20000})]))
    token = gateway.login()
    wait_for_instrument(gateway, token, "12345")

    out = gateway.dir / "current.bin"
    headers = gateway.dir / "current-headers.txt"
    body = json.dumps({"Request": "downloadFile", "token": token,
                       "Params": {"device": "12345", "mode": "current", "value": "KVL"}})
    client = subprocess.Popen(["curl", "-sS", "--max-time", "120", "-D", str(headers), "-o", str(out),
                               "-H", "Content-Type: application/json", "--data-binary", body,
                               "http://127.0.0.1:8000/"])
    gateway.wait_until(lambda: out.exists() and out.stat().st_size > 0, "the first bytes of the recording")
    time.sleep(2)
    assert call(gateway, token, "stopMeasurement")["Status"] == "ok"
    assert client.wait(timeout=60) == 0
    disposition = dict(line.split(": ", 1) for line in headers.read_bytes().decode().split("\r\n")[1:] if line)
    name = disposition["Content-Disposition"].split('filename="')[1].rstrip('"')
    assert name.endswith(".KVL")

    listed = call(gateway, token, "getFileList")["Response"][0]["files"]
    [path] = [f["name"] for f in listed if f["name"].endswith("/" + name)]
    stored = gateway.dir / "stored.bin"
    assert curl(gateway, token, "downloadFile", stored, device="12345", mode="byPath", value=path)[0] == 0
    assert len(out.read_bytes()) > 20000
    assert out.read_bytes() == stored.read_bytes()
    assert gateway.stop() == 0


def test_file_list_archive_passes_unzip_with_members_in_the_order_asked(gateway):
    gateway.start("--simulate", scenario(gateway, [instrument("12345")]))
    token = gateway.login()
    wait_for_instrument(gateway, token, "12345")

    archive = gateway.dir / "12345.zip"
    paths = ["/A/C.KVL", "/B.KVL", "/A/SUB/E.TXT", "/A/D.WAV", "/A/EMPTY.KVL"]
    code, headers = curl(gateway, token, "downloadFileList", archive, device=12345, files=paths)
    assert code == 0
    assert ("Content-Disposition", 'attachment; filename="12345.zip"') in headers
    tested = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, text=True)
    assert tested.returncode == 0, tested.stdout + tested.stderr
    with zipfile.ZipFile(archive) as zipped:
        names = zipped.namelist()
        # The empty file too, as a member of size 0.
        assert {name: zipped.read(name) for name in names} == {p[1:]: d for p, d in FILES}
    # One file after the other, each streamed into its member as it is read.
    assert names == [p[1:] for p in paths]

    missing = call(gateway, token, "downloadFileList", device="12345", files=["/B.KVL", "/A/NOPE.KVL"])
    assert (missing["Status"], missing["StatusMessage"]) == ("error", "File not found: /A/NOPE.KVL")
    assert gateway.stop() == 0


def test_delete_removes_the_file_on_the_instrument(gateway):
    gateway.start("--simulate", scenario(gateway, [instrument("12345")]))
    token = gateway.login()
    wait_for_instrument(gateway, token, "12345")

    reply = call(gateway, token, "deleteFile", device="12345", path="/A/D.WAV")
    assert reply["Status"] == "ok", reply
    assert reply["Response"] == {"message": "File deleted successfully"}
    gateway.wait_until(lambda: any(who == "12345" and way == ">" and text == "#D,e,D.WAV;"
                                   for _, who, way, text in gateway.wire()), "the delete on the wire")
    names = [f["name"] for f in call(gateway, token, "getFileList")["Response"][0]["files"]]
    assert "/A/D.WAV" not in names and "/A/C.KVL" in names
    assert call(gateway, token, "deleteFile", device="999", path="/B.KVL")["StatusMessage"] == "Device not found"
    assert gateway.stop() == 0


def control(gw, line):
    folder = gw.dir / "simulator"
    temporary = folder / "control.new"
    temporary.write_text(line + "\n")
    os.replace(temporary, folder / "control")
    gw.wait_until(lambda: (folder / "control.log").exists() and "ok " + line in (folder / "control.log").read_text(),
                  "the simulator's answer to " + line)


def test_unplug_during_an_archive_ends_the_reply_and_the_gateway_serves_on(gateway):
    big = [(f"/F{i}.KVL", blob(400000, 10 + i)) for i in range(4)]
    gateway.start("--simulate", scenario(gateway, [instrument("12345", files=big)], link="usb-full-speed"))
    token = gateway.login()
    wait_for_instrument(gateway, token, "12345")

    archive = gateway.dir / "cut.zip"
    body = json.dumps({"Request": "downloadFileList", "token": token,
                       "Params": {"device": "12345", "files": [p for p, _ in big]}})
    client = subprocess.Popen(["curl", "-sS", "--max-time", "120", "-o", str(archive),
                               "-H", "Content-Type: application/json", "--data-binary", body,
                               "http://127.0.0.1:8000/"])
    gateway.wait_until(lambda: archive.exists() and archive.stat().st_size > 0, "the first member")
    control(gateway, "unplug 12345")
    assert client.wait(timeout=30) is not None
    assert subprocess.run(["unzip", "-t", str(archive)], capture_output=True).returncode != 0
    assert call(gateway, token, "getVersion")["Status"] == "ok"
    gateway.wait_until(lambda: call(gateway, token, "getFileList").get("Response") == [], "the instrument gone")
    assert gateway.stop() == 0


def gateway_threads(gw):
    return len(os.listdir(f"/proc/{gw.proc.pid}/task"))


def threads_named(gw, name):
    count = 0
    for task in os.listdir(f"/proc/{gw.proc.pid}/task"):
        try:
            with open(f"/proc/{gw.proc.pid}/task/{task}/comm") as comm:
                count += comm.read().strip() == name
        except OSError:
            pass  # ended meanwhile
    return count


def resident_mib(gw):
    with open(f"/proc/{gw.proc.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def small_window_socket(port):
    """A client socket that takes little: its receive buffer is the smallest the system allows."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    return sock


def never_reading_client(kind, token, command):
    """Asks for `command` and reads nothing: over the API, over WebSocket once admitted, or through
    the web UI's forward with the login cookie, as its pages post."""
    if kind == "websocket":
        ws = websocket.create_connection("ws://127.0.0.1:8001/", socket=small_window_socket(8001), timeout=10)
        ws.send(token)
        ws.send(json.dumps(command))
        return ws
    body = json.dumps({**command, "token": token}).encode()
    if kind == "webui":
        sock = small_window_socket(80)
        sock.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: token=%s\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n\r\n" % (token.encode(), len(body)) + body)
        return sock
    sock = small_window_socket(8000)
    sock.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    return sock


def bytes_read(gw):
    """The bytes of file reads ("#D,r,0,<address>,<offset>,<count>;") the instruments were asked for."""
    return sum(int(text[:-1].split(",")[5]) for _, _, way, text in gw.wire()
               if way == ">" and text.startswith("#D,r,"))


# Clients that ask for a 40 MB file and never read it: (kind, clients, where the file is), one
# client per instrument, whose links run side by side.
NEVER_READ = [("api", 4, "instrument"), ("websocket", 4, "instrument"), ("archive", 4, "instrument"),
              ("webui", 4, "instrument"), ("api", 4, "recording"), ("api", 10, "store")]
SERIALS = ["12345", "12346", "12347", "12348"]


@pytest.fixture
def small_send_buffers():
    """Sockets of this network namespace buffer at most 64 KiB to send, so that what a client that
    reads nothing holds up is the gateway's own and shows within seconds."""
    setting = Path("/proc/sys/net/ipv4/tcp_wmem")
    saved = setting.read_text()
    setting.write_text("4096 16384 65536")
    yield
    setting.write_text(saved)


@pytest.mark.parametrize("kind,clients,source", NEVER_READ, ids=[f"{k}-{s}" for k, _, s in NEVER_READ])
def test_replies_that_wait_for_clients_that_never_read_hold_only_their_share(gateway, small_send_buffers, kind,
                                                                             clients, source):
    size = 40_000_000
    if source == "store":
        stored_files(gateway, {"/BIG.KVL": random.Random(5).randbytes(size)})
        settings(gateway, enabled=False)
        serials, instruments = [STORE_SERIAL], []
    elif source == "recording":
        # A file being recorded that grows faster than the instrument is read.
        serials = SERIALS
        instruments = [instrument(serial, measuring=True, recording={"loggerBytesPerSecond": 2_000_000})
                       for serial in serials]
    else:
        serials = SERIALS
        instruments = [dict(instrument(serial),
                            files=[{"path": "/BIG.KVL", "size": size, "created": "2024-05-01 08:00:00"}])
                       for serial in serials]
    # The sanitizer's quarantine keeps every freed block for a while: without it the resident memory
    # shows what the gateway holds, not how many bytes went through it.
    gateway.start("--simulate", scenario(gateway, instruments),
                  env={"ASAN_OPTIONS": "detect_leaks=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"})
    token = ui_login(gateway) if kind == "webui" else gateway.login()
    # Each instrument is connected once it is polled; no command marks it in interactive use, so
    # its downloads take the large blocks.
    gateway.wait_until(lambda: {s for _, s, way, text in gateway.wire() if way == ">" and text == "#1,S?;"}
                       >= set(serials if instruments else []), "the instruments polled")

    def command(serial):
        if source == "recording":
            return {"Request": "downloadFile", "Params": {"device": serial, "mode": "current", "value": "KVL"}}
        if kind == "archive":
            return {"Request": "downloadFileList", "Params": {"device": serial, "files": ["/BIG.KVL"]}}
        return {"Request": "downloadFile", "Params": {"device": serial, "mode": "byPath", "value": "/BIG.KVL"}}
    before, read_before = resident_mib(gateway), bytes_read(gateway)
    held = [never_reading_client(kind if kind in ("websocket", "webui") else "api", token,
                                 command(serials[n % len(serials)])) for n in range(clients)]
    peak = [before]

    def settled():
        """The reads have stopped: nothing more is asked of the instruments for 3 s."""
        read = bytes_read(gateway)
        until = time.monotonic() + 3
        while time.monotonic() < until:
            peak[0] = max(peak[0], resident_mib(gateway))
            time.sleep(0.1)
        return bytes_read(gateway) == read
    try:
        # Read ahead of each client: its reply's window (1 MiB) and what its socket took (through
        # the web UI, the forward's window and its connection to the API as well), far less than
        # the file; the reads stop before the clients' deadlines (the API's write time, the
        # WebSocket keep-alive, the forward's write time) could end them.
        gateway.wait_until(settled, "the reads to stop", timeout=25)
        assert bytes_read(gateway) - read_before < clients * (2_500_000 if kind != "webui" else 4_000_000)
        # What waits for these clients stays within the 128 MiB reply budget (and the WebSocket
        # queues); before, every reply read its whole file ahead of its client.
        assert peak[0] - before < 128, f"resident memory {before:.0f} -> {peak[0]:.0f} MiB"
        if instruments:
            # The waiting replies hold no lock of the instruments' links: others are answered.
            started = time.monotonic()
            assert call(gateway, token, "getStatus", devices=serials)["Status"] == "ok"
            assert time.monotonic() - started < 5
        if kind == "webui":
            # The web UI answers others meanwhile, its pages and its forward alike.
            with urllib.request.urlopen("http://127.0.0.1/ready", timeout=10) as reply:
                assert reply.status == 200
            status = {"Request": "getStatus", "token": token, "Params": {"devices": serials}}
            assert ui_call(gateway, status)["Status"] == "ok"
    finally:
        for client in held:
            client.close()
    assert gateway.stop() == 0


def file_reads(gw, serial):
    """The simulator's count of file reads and current-file queries from the instrument."""
    return sum(1 for _, s, way, text in gw.wire()
               if s == serial and way == ">" and (text.startswith("#D,r") or text in ("#D,L;", "#D,W;")))


# Streamed replies whose clients go before the end: (kind, clients, params).
ABANDONED = [
    ("current", 10, {"mode": "current", "value": "KVL"}),
    ("byPath", 3, {"mode": "byPath", "value": "/BIG.KVL"}),
    ("archive", 2, {"files": ["/BIG.KVL", "/BIG2.KVL"]}),
]


@pytest.mark.parametrize("kind,clients,params", ABANDONED, ids=[a[0] for a in ABANDONED])
def test_a_streamed_reply_whose_client_has_gone_stops_reading_the_instrument(gateway, kind, clients, params):
    big = [{"path": path, "size": 40_000_000, "created": "2024-05-01 08:00:00"} for path in ("/BIG.KVL", "/BIG2.KVL")]
    gateway.start("--simulate", scenario(gateway, [dict(instrument("12345", measuring=True,
                                                                   recording={"loggerBytesPerSecond": 20000}),
                                                        files=big)]))
    token = gateway.login()
    wait_for_instrument(gateway, token, "12345")
    assert call(gateway, token, "getStatus")["Status"] == "ok"

    request = "downloadFileList" if kind == "archive" else "downloadFile"
    body = json.dumps({"Request": request, "token": token, "Params": {"device": "12345", **params}})
    running = [subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "-H", "Content-Type: application/json",
                                 "--data-binary", body, "http://127.0.0.1:8000/"]) for _ in range(clients)]
    reads = file_reads(gateway, "12345")
    gateway.wait_until(lambda: file_reads(gateway, "12345") > reads + clients, "the downloads under way")
    time.sleep(1)
    during = gateway_threads(gateway)
    for client in running:
        client.kill()
        client.wait()

    # Within a few seconds nothing reads the instrument for them any more.
    time.sleep(5)
    settled = file_reads(gateway, "12345")
    time.sleep(3)
    assert file_reads(gateway, "12345") == settled
    # Each client had a serving thread and a producer: both are gone (the last serving thread stays).
    assert threads_named(gateway, "api-serve") <= 2
    assert gateway_threads(gateway) <= during - clients
    assert call(gateway, token, "getStatus")["Status"] == "ok"
    started = time.monotonic()
    assert gateway.stop() == 0
    assert time.monotonic() - started < 5
