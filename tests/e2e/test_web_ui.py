"""The web UI seen by real clients: curl for the readiness probe, routes,
pages, the forward of API posts and the log bundle; Debian's chromium,
driven by playwright-core, for the pages a technician uses."""
import http.server
import io
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import zipfile
from pathlib import Path

import pytest

from conftest import BUILD_DIR, TEST_ADDRESS, add_test_address
from update_server import make_ca

BROWSER_DIR = Path(__file__).resolve().parent / "browser"
SHOTS = BUILD_DIR / "screenshots"
PAGE_DATA = re.compile(r'<script type="application/json" id="page-data">(.*?)</script>', re.S)


def curl(*args, timeout=30):
    """Runs curl; returns (status, headers text, body bytes)."""
    out = subprocess.run(["curl", "-sS", "-k", "--path-as-is", "-D", "-", "--max-time", str(timeout), *args],
                         capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, head.decode(), body


class EchoService:
    """The address-echo service on loopback: answers every GET with `body`,
    over HTTPS with a certificate of a test CA (`ca`), or over plain HTTP."""

    def __init__(self, body, tls=True):
        self.body = body
        self.requests = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests += 1
                data = outer.body.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.folder = Path(tempfile.mkdtemp(prefix="quorral-echo-"))
        self.ca = self.folder / "ca.pem"
        if tls:
            make_ca(self.folder)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.folder / "server.pem", self.folder / "server.key")
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}/"

    def close(self):
        self.server.shutdown()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def echo():
    service = EchoService("203.0.113.7\n")
    yield service
    service.close()


def use_echo(gateway, service):
    path = gateway.dir / "installation.json"
    installation = json.loads(path.read_text())
    installation["publicIpService"] = service.url
    path.write_text(json.dumps(installation))
    if service.ca.exists():
        gateway.trust(service.ca)


def page_data(body):
    return json.loads(PAGE_DATA.search(body.decode()).group(1))


def test_readiness_then_routes_on_port_3000_when_80_is_taken(gateway):
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("0.0.0.0", 80))
    holder.listen()
    try:
        gateway.start(wait_for=None)
        statuses = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                status, _, body = curl("http://127.0.0.1:3000/ready", timeout=5)
            except subprocess.CalledProcessError:
                time.sleep(0.05)
                continue
            statuses.append((status, body))
            if status == 200:
                break
            time.sleep(0.05)
        assert statuses[0] == (500, b"Quorral is not ready"), statuses[:3]
        assert statuses[-1] == (200, b"Quorral is ready")
        gateway.wait_for_log("Quorral's UI is available at address: http://localhost:3000")
        assert "Starting UI without SSL on port: 3000" in gateway.stdout()
    finally:
        holder.close()

    base = "http://127.0.0.1:3000"
    api, _, api_body = curl(base + "/api")
    assert (api, curl(base + "/api/")[2]) == (200, api_body) and b"JSON API" in api_body
    status, head, _ = curl("-I", base + "/ready")
    assert status == 200 and "content-length: 16" in head.lower()
    status, head, _ = curl(base + "/favicon.png")
    assert status == 200 and "content-type: image/png" in head.lower()
    assert curl(base + "/static/js/api.js")[0] == 200
    assert curl(base + "/static/../templates/index.html")[0] == 404
    assert curl(base + "/static/%2e%2e/templates/index.html")[0] == 404
    assert curl(base + "/nowhere")[0] == 404
    assert curl("-X", "PUT", base + "/")[0] == 405
    assert curl("-X", "POST", base + "/ready")[0] == 405


def test_pages_by_login_cookie_with_escaped_data(gateway, echo):
    use_echo(gateway, echo)
    hostile = "</script><script>alert(2)</script>"
    gateway.write("config.json", json.dumps({"app": {}, "ui": {"note": hostile}}))
    gateway.start()
    status, head, body = curl("http://127.0.0.1/")
    assert status == 200 and b'id="login-form"' in body  # every client needs a token in this build
    assert "script-src 'self'" in head and "set-cookie" not in head.lower()
    assert b'id="login-form"' in curl("http://127.0.0.1/files")[2]

    token = gateway.login()
    status, head, body = curl("-b", f"token={token}", "http://127.0.0.1/")
    assert status == 200 and "set-cookie" not in head.lower()
    data = page_data(body)
    assert data["public_ip"] == "203.0.113.7" and data["client_type"] == "local"
    assert data["port"] == "8000" and data["websocketPort"] == 8001 and data["nowifi"] is True
    assert data["config"]["app"]["tcpPort"] == 8000 and "ui" in data["config"]
    assert b'id="instruments"' in body and b"203.0.113.7" in body
    assert b'id="instrument-files"' in curl("-b", f"token={token}", "http://127.0.0.1/files")[2]

    # Outside text reaches the page only escaped; a reply that is no address is not shown.
    assert data["config"]["ui"]["note"] == hostile and b"<script>alert" not in body
    echo.body = "<script>alert(1)</script>"
    body = curl("-b", f"token={token}", "http://127.0.0.1/")[2]
    assert page_data(body)["public_ip"] is None and b"<script>alert" not in body
    gateway.wait_for_log("Error getting IP", name="error.log")

    # An invalid cookie gets the login page, and the cookie stays.
    status, head, body = curl("-b", "token=" + "0" * 64, "http://127.0.0.1/")
    assert b'id="login-form"' in body and "set-cookie" not in head.lower()


def test_forward_of_api_posts_keeps_token_checks_for_remote_peers(gateway, test_network):
    add_test_address("192.168.5.20")
    gateway.start()
    token = gateway.login()
    command = json.dumps({"Request": "getStatus"})
    # Straight to the API from loopback, an address header sent by itself is
    # not believed: no access-point admission for a local process.
    status, _, body = curl("-H", "X-Real-IP: 192.168.5.20", "-H", "Content-Type: application/json",
                           "--data", command, "http://127.0.0.1:8000/")
    reply = json.loads(body)
    assert (reply["Status"], reply["StatusMessage"]) == ("error", "Invalid or missing token")
    # Through the web UI from the access-point subnet, the forward names the
    # browser's address and the API believes it: no token needed here.
    status, _, body = curl("--interface", "192.168.5.20", "-H", "Content-Type: application/json",
                           "--data", command, "http://127.0.0.1/")
    assert status == 200 and json.loads(body)["Status"] == "ok", body
    # The forward's proof of its own goes to no log.
    assert not any("X-Quorral-Forward" in gateway.log(name) for name in ("debug.log", "warning.log", "error.log"))
    # Through the web UI from a peer of the test network, the browser's own
    # header is replaced by its real address, which needs a token.
    status, _, body = curl("--interface", TEST_ADDRESS, "-H", "X-Real-IP: 192.168.5.20",
                           "-H", "x-forwarded-for: 127.0.0.1", "-H", "Content-Type: application/json",
                           "--data", command, f"http://{TEST_ADDRESS}/")
    reply = json.loads(body)
    assert status == 200 and (reply["Status"], reply["StatusMessage"]) == ("error", "Invalid or missing token")
    with_token = json.dumps({"Request": "getVersion", "token": token})
    status, head, body = curl("--interface", TEST_ADDRESS, "-H", "Content-Type: application/json",
                              "--data", with_token, f"http://{TEST_ADDRESS}/")
    reply = json.loads(body)
    assert status == 200 and reply["Status"] == "ok" and reply["Response"]["version"]
    assert "application/json" in head.lower()


def test_forward_over_tls_trusts_the_apis_own_certificate(gateway):
    gateway.make_certificates()
    gateway.start()
    gateway.wait_for_log("Quorral's UI is available at address: https://localhost")
    assert "Starting UI with SSL on port: 443" in gateway.stdout()
    status, _, body = curl("-H", "Content-Type: application/json", "--data", json.dumps({"Request": "getVersion"}),
                           "https://127.0.0.1/")
    reply = json.loads(body)
    assert status == 200 and reply["Status"] == "ok", body


def test_log_bundle_needs_a_token_and_holds_logs_setups_and_system_information(gateway):
    gateway.start("--simulate", "742:12345")
    status, _, body = curl("http://127.0.0.1/download-logs")
    assert (status, body) == (403, b"Invalid or missing token")
    assert not (gateway.dir / "logs" / "device_setups").exists()

    token = gateway.login()
    gateway.wait_for_log("Starting loop for device 12345")
    status, head, body = curl("-b", f"token={token}", "http://127.0.0.1/download-logs", timeout=60)
    assert status == 200, body
    name = "Quorral_logs_" + time.strftime("%y%m%d") + ".zip"
    assert "content-type: application/zip" in head.lower() and f"filename={name}" in head
    archive = gateway.dir / "bundle.zip"
    archive.write_bytes(body)
    listing = subprocess.run(["unzip", "-l", str(archive)], capture_output=True, text=True, check=True).stdout
    names = set(re.findall(r"\d\d:\d\d\s+(\S+)$", listing, re.M))
    assert {"debug.log", "system_info.txt", "device_setups/742_12345_setup.kvt"} <= names, listing
    assert not any(n.endswith("/") for n in names)
    info = subprocess.run(["unzip", "-p", str(archive), "system_info.txt"], capture_output=True, check=True).stdout
    assert info.startswith(b"=== System Information ===\n\nDate and Time: ")
    assert b"\n=== Network Information ===\nLocal IP Address: " in info and b"\nSystem Uptime: " in info
    # No secret in any entry.
    with zipfile.ZipFile(io.BytesIO(body)) as bundle:
        for entry in bundle.namelist():
            content = bundle.read(entry)
            assert token.encode() not in content, entry
            assert gateway.default_password().encode() not in content, entry


def test_log_bundle_needs_a_token_from_the_access_point_too(gateway, test_network):
    add_test_address("192.168.5.21")
    gateway.start()
    status, _, body = curl("--interface", "192.168.5.21", "http://127.0.0.1/download-logs")
    assert (status, body) == (403, b"Invalid or missing token")
    token = gateway.login()
    status, head, _ = curl("--interface", "192.168.5.21", "-b", f"token={token}", "http://127.0.0.1/download-logs",
                           timeout=60)
    assert status == 200 and "application/zip" in head.lower()


def run_browser(gateway, download, loading=False, shots=SHOTS, vibration_serial=None):
    options = {"base": "http://127.0.0.1", "password": gateway.default_password(), "serial": "12345",
               "vibrationSerial": vibration_serial, "shots": str(shots), "download": download, "loading": loading}
    driver = subprocess.Popen(["node", str(BROWSER_DIR / "drive.mjs"), json.dumps(options)], cwd=BROWSER_DIR,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return driver


def browser_result(driver):
    out, err = driver.communicate(timeout=240)
    assert driver.returncode == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    assert "failure" not in result, result["failure"]
    return result


@pytest.fixture
def browser_ready():
    if not (BROWSER_DIR / "node_modules" / "playwright-core").exists() or not Path("/usr/bin/chromium").exists():
        pytest.fail("the browser tests need chromium and `npm ci` in tests/e2e/browser (scripts/test does both)")


# A band centre as people write it (20, 125, 1.25k, 16k), or a total.
BAND_LABEL = re.compile(r"(0|[1-9]\d*)(\.\d*[1-9])?k?|Total [ACZ]")


def test_pages_in_a_real_browser_with_live_results(gateway, echo, browser_ready, test_network, discovery):
    use_echo(gateway, echo)
    driver = run_browser(gateway, download=False, loading=True, vibration_serial="54321")
    time.sleep(8)  # the browser is up and asking before the gateway starts: it sees the loading page
    gateway.start("--simulate", "742:12345,342:54321")
    (_, announcement), = discovery.receive(TEST_ADDRESS, 1, timeout=15)
    result = browser_result(driver)
    commands = json.loads((BUILD_DIR / "static" / "api" / "commands.json").read_text())["commands"]
    for width in ("phone", "desktop"):
        seen = result["widths"][width]
        assert seen["wrongPassword"] == "Wrong password"
        assert seen["cookie"] and seen["spectrum"] and seen["connection"] == "live"
        before, after = seen["liveChanged"]
        assert before != after
        assert "12345" in seen["files"] or "Unknown command" in seen["files"], seen["files"]
        assert '"getVersion"' in seen["apiReply"]
        assert not seen["errors"], seen["errors"]
        # Band labels as people write them, every one clear of the chart's
        # rounded corners (a radius of 10 px cuts into the last 3 px).
        spectrum = seen["spectrumLabels"]
        assert spectrum["labels"] and spectrum["labels"][0]["text"] == "8", spectrum
        for label in spectrum["labels"]:
            assert BAND_LABEL.fullmatch(label["text"]), label
            assert 3 <= label["x"] and label["x"] + label["width"] <= spectrum["width"] - 3, (label, spectrum)
        # The results the settings name ("LAF;LAeq;LCpeak"), in their order: the
        # first screen shows a value for each.
        assert seen["tiles"] == [{"name": "LAF", "missing": False}, {"name": "LAeq", "missing": False},
                                 {"name": "LCpeak", "missing": False}], seen["tiles"]
        # A vibration meter reports none of them: all its results, and a note that says so.
        assert seen["vibrationTiles"] > 3
        assert seen["vibrationNote"] == "Not reported by this instrument: LAF, LAeq, LCpeak. All its results are shown."
        # The status page names the gateway as its announcement does.
        assert seen["gatewaySerial"] == json.loads(announcement)["serial"]
        assert re.fullmatch(r"[0-9a-f]{2}(:[0-9a-f]{2}){5}", seen["gatewaySerial"])
        # A file's name stands on the line of the other cells of its row.
        baselines = seen["rowBaselines"]
        assert len(baselines) >= 2 and max(baselines) - min(baselines) <= 1, baselines
        # The API page lists every command of this build with its parameters:
        # the Wi-Fi commands are only in builds whose clients need no token.
        listed = {row["request"]: row["params"] for row in seen["apiCommands"]}
        assert list(listed) == [command["request"] for command in commands if not command.get("openBuildsOnly")]
        assert listed["downloadFile"] == ["device", "mode", "value", "offset", "forceDownload"]
        assert seen["apiParamsOutside"] == []
        # Nothing cut off or broken inside a word, on a phone too: every tab of
        # the top bar, the status values, the file paths (only after a "/").
        assert seen["layout"] == {page: [] for page in ("instruments", "status", "updates", "files", "api")}
        # The status in words and units.
        facts = seen["instrumentFacts"]
        assert (facts["Battery"], facts["Measurement"]) == ("87%", "measuring"), facts
        # Without an update server the page says so, as a note rather than a failure.
        assert "names no update server" in seen["updates"] and not seen["updateHint"]["bad"], seen["updates"]
        # A change of the pages' own settings is confirmed on the page that follows.
        assert (seen["savedDark"], seen["savedLight"]) == ("Saved.", "Saved.")
        # The "Live" bar can be read in both modes.
        assert seen["darkLiveContrast"] >= 4.5 and seen["lightLiveContrast"] >= 4.5, seen
        # The files and API pages follow the dark theme as the main page does.
        assert seen["darkPages"] == {page: {"dark": True, "background": "rgb(15, 23, 29)"} for page in ("files", "api")}
        assert min(seen["darkFilesContrast"]) >= 4.5, seen["darkFilesContrast"]
        for page in ("login", "instruments", "instruments-dark", "status", "settings", "updates", "files", "store",
                     "api", "files-dark", "api-dark"):
            assert (SHOTS / f"{page}-{width}.png").stat().st_size > 1000
    if result.get("loading"):  # seen unless start-up was quicker than the browser
        assert result["loadingOpenedLogin"]


def test_file_download_from_the_files_page(gateway, browser_ready):
    gateway.start("--simulate", "742:12345")
    probe = gateway.post({"Request": "downloadFile", "token": gateway.login()})
    if probe.get("StatusMessage") == "Unknown command":
        pytest.skip("this build has no \"downloadFile\" command yet; the files page offers the download once it has")
    result = browser_result(run_browser(gateway, download=True, shots=SHOTS / "download"))
    for width in ("phone", "desktop"):
        download = result["widths"][width]["download"]
        assert download["size"] > 0 and download["name"], download
