"""The installation as shipped: the outside services it leaves empty (update
server, cloud hosts, public-address service) are not configured: start-up
says so once, nothing is asked, and no error is logged for them."""
import http.server
import json
import re
import threading
import time
import urllib.request

import websocket

from conftest import post_command

PAGE_DATA = re.compile(r'<script type="application/json" id="page-data">(.*?)</script>', re.S)
UNSET = ["updateServerURL is not set: updates are not checked",
         "pelloraHost is not set: no cloud link is made",
         "pelloraHost2 is not set: no cloud link is made for the types 342 and 346",
         "publicIpService is not set: the main page shows the public address as unknown"]


def main_page(token):
    request = urllib.request.Request("http://127.0.0.1/", headers={"Cookie": f"token={token}"})
    with urllib.request.urlopen(request, timeout=20) as reply:
        body = reply.read().decode()
    return json.loads(PAGE_DATA.search(body).group(1)), body


def test_unset_services_are_reported_once_and_never_asked(gateway):
    shipped = json.loads((gateway.dir / "installation.json").read_text())
    assert [shipped[key] for key in ("updateServerURL", "pelloraHost", "pelloraHost2", "publicIpService")] == [""] * 4
    gateway.start("--simulate", "742:12345")
    token = gateway.login()
    assert "Unable to check for updates" in gateway.stdout()
    reply = post_command({"Request": "checkUpdate", "token": token})
    assert (reply["Status"], reply["StatusMessage"]) == ("error", "Unable to check for updates")

    ws = websocket.create_connection("ws://127.0.0.1:8001/", timeout=10)
    ws.send(token)
    pushed = json.loads(ws.recv())
    assert (pushed["Request"], pushed["StatusMessage"]) == ("checkUpdate", "Unable to check for updates")
    ws.close()

    data, body = main_page(token)
    assert data["public_ip"] is None and "unknown" in body
    main_page(token)

    gateway.wait_for_log("12345")
    time.sleep(2)  # the instrument's cloud link would have started by now
    debug = gateway.log()
    assert [debug.count("INFO - " + line) for line in UNSET] == [1] * 4
    assert "Attempting to connect to" not in debug
    errors = gateway.log("error.log")
    for text in ("Error getting IP", "Unexpected error", "update check", "updating download link", "cloud link",
                 "Error in getStatusMessage"):
        assert text not in errors, errors


def test_the_public_address_service_is_asked_over_https_only(gateway):
    asked = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            self.send_response(200)
            self.send_header("Content-Length", "11")
            self.end_headers()
            self.wfile.write(b"203.0.113.7")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        path = gateway.dir / "installation.json"
        installation = json.loads(path.read_text())
        installation["publicIpService"] = f"http://127.0.0.1:{server.server_address[1]}/"
        path.write_text(json.dumps(installation))
        gateway.start()
        data, _ = main_page(gateway.login())
        assert data["public_ip"] is None and asked == []
        gateway.wait_for_log("Error getting IP", name="error.log")
    finally:
        server.shutdown()


def test_an_empty_box_name_keeps_the_built_in_one(gateway):
    path = gateway.dir / "installation.json"
    installation = json.loads(path.read_text())
    installation["gatewayHostName"] = ""
    path.write_text(json.dumps(installation))
    gateway.start(env={"GX580_SERIAL": "GX-7"})
    gateway.wait_for_log("Quorral's UI is available at address: http://gx580.local")
