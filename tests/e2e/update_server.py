"""A local HTTPS update server for the end-to-end tests: a test CA made with
openssl, a server certificate for 127.0.0.1 issued by it, and files served
by path, with a count of the requests per path."""
import hashlib
import http.server
import io
import json
import shutil
import ssl
import subprocess
import tempfile
import threading
import zipfile
from pathlib import Path

BASE_PATH = "/downloads/quorral"
UPDATER = b"#!/bin/sh\necho updater \"$@\"\n"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(folder):
    """Writes ca.pem, and server.pem/server.key for IP 127.0.0.1 signed by it."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Quorral test CA",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
            "-out", "server.csr", cwd=folder)
    (Path(folder) / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem", cwd=folder)


def update_zip(updater=UPDATER):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("updater", updater)
        archive.writestr("lib/readme.txt", "new files\n")
    return out.getvalue()


class UpdateServer:
    def __init__(self, version="99.0.0", critical="99.0.0\n", updater=UPDATER, archive=None, updater_hash=None):
        self.folder = Path(tempfile.mkdtemp(prefix="quorral-updates-"))
        make_ca(self.folder)
        self.files = {}
        self.requests = {}
        self.lock = threading.Lock()
        self.held = set()
        self.released = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with server.lock:
                    server.requests[self.path] = server.requests.get(self.path, 0) + 1
                    body = server.files.get(self.path)
                    held = self.path in server.held
                if held:
                    server.released.wait(30)
                if body is None:
                    self.send_response(404)
                    body = b"<html>Not found</html>"
                else:
                    self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.folder / "server.pem", self.folder / "server.key")
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.base = f"https://127.0.0.1:{self.port}{BASE_PATH}"
        self.updater = updater
        self.set_manifest(version, updater_hash or hashlib.sha256(updater).hexdigest())
        self.files[BASE_PATH + "/criticalVersions.txt"] = critical.encode()
        self.files["/files/update.zip"] = archive if archive is not None else update_zip(updater)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def set_manifest(self, version, updater_hash):
        package = {"url": f"https://127.0.0.1:{self.port}/files/update.zip", "updaterHash": updater_hash}
        manifest = {"version": version, "notes": "n", "date": "2030-01-01",
                    "platforms": {"linux": {"x64": package, "arm64": package}, "GX580": package}}
        self.files[BASE_PATH + "/update.json"] = json.dumps(manifest).encode()

    def hold(self, name):
        """Requests for `name` get no answer until release()."""
        with self.lock:
            self.held.add(BASE_PATH + "/" + name)

    def release(self):
        self.released.set()

    def count(self, name):
        with self.lock:
            return self.requests.get(BASE_PATH + "/" + name, 0)

    def install_for(self, gateway):
        """Points the gateway's installation at this server and makes it trust the test CA."""
        shutil.copy2(self.folder / "ca.pem", gateway.dir / "updateCA.pem")
        point_installation(gateway, self.base)

    def stop(self):
        self.release()
        self.httpd.shutdown()
        self.httpd.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)


def point_installation(gateway, base, ca="updateCA.pem"):
    path = gateway.dir / "installation.json"
    installation = json.loads(path.read_text())
    installation["updateServerURL"] = base
    installation["updateServerCA"] = ca
    path.write_text(json.dumps(installation, indent=4))


def data_home(gateway):
    """The environment that puts the gateway's per-user data (the update
    folder) inside its test folder; returns (env, update folder)."""
    home = gateway.dir / "xdg"
    return {"XDG_DATA_HOME": str(home)}, home / "Quorral" / "update"
