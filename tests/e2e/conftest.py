"""Fixtures that run the real gateway binary in a data directory of its own."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ.get("QUORRAL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "test"))
BINARY = Path(os.environ.get("QUORRAL_BINARY", BUILD_DIR / "quorral"))
# Files of the installation that lie beside the executable.
ASSET_NAMES = ["version", "commitID", "buildparams.json", "installation.json", "subtypeMap.json",
               "templates", "static", "stationsCA.crt", "restart"]


def plain_temp_dir(prefix="quorral-e2e-"):
    """A fresh folder whose path does not contain "test": a launch path with
    that word reads as a development run."""
    while True:
        path = Path(tempfile.mkdtemp(prefix=prefix))
        if "test" not in str(path):
            return path
        shutil.rmtree(path)


# One line of the simulator's wire record: `12.345 23456 > "#1,N?;"`.
WIRE_LINE = re.compile(r'^(\d+\.\d+) (\S+) (>|<) "(.*)"$')


class Gateway:
    """One installation of the gateway: the binary and its assets in a fresh folder."""

    def __init__(self, always_token=None, folder=None):
        self.dir = folder or plain_temp_dir()
        self.exe = self.dir / "quorral"
        self.proc = None
        self._log_start = {}
        self.stdout_path = self.dir / "stdout.txt"
        self._wrap = []
        if folder is not None:
            return  # an installation laid out already (cmake --install)
        try:
            os.link(BINARY, self.exe)
        except OSError:
            shutil.copy2(BINARY, self.exe)
        for name in ASSET_NAMES:
            src = BUILD_DIR / name
            if src.is_dir():
                shutil.copytree(src, self.dir / name)
            elif src.exists():
                shutil.copy2(src, self.dir / name)
        if always_token is not None:
            # The same binary installed with the other value of the build parameter.
            variant = BUILD_DIR / "variants" / f"alwaysToken-{'true' if always_token else 'false'}" / "buildparams.json"
            shutil.copy2(variant, self.dir / "buildparams.json")

    def write(self, name, text):
        (self.dir / name).write_text(text)

    def default_password(self):
        """The UI password this installation accepts until a user sets one."""
        return json.loads((self.dir / "installation.json").read_text())["defaultPassword"]

    def make_certificates(self, key=True):
        """Writes a self-signed certificate for 127.0.0.1 (and its key) where
        the API server looks for them; returns the certificate's path."""
        folder = self.dir / "certificates"
        folder.mkdir(exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem")],
                       check=True, capture_output=True)
        if not key:
            (folder / "key.pem").unlink()
        return folder / "cert.pem"

    def trust(self, ca_pem):
        """Runs the gateway with the system's trusted certificates plus
        `ca_pem`: a bundle bound over the system's in a mount namespace of
        its own, so that nothing changes outside the gateway."""
        system = Path("/etc/ssl/certs/ca-certificates.crt")
        bundle = self.dir / "trusted.pem"
        bundle.write_bytes(system.read_bytes() + b"\n" + Path(ca_pem).read_bytes())
        self._wrap = ["unshare", "-m", "sh", "-c", f'mount --bind "$0" {system} && exec "$@"', str(bundle)]

    def log(self, name="debug.log"):
        path = self.dir / "logs" / name
        return path.read_text() if path.exists() else ""

    def stdout(self):
        return self.stdout_path.read_text() if self.stdout_path.exists() else ""

    def start(self, *args, launch=None, wait_for="Quorral is ready!", env=None):
        # Logs of earlier runs stay in the files: wait only for what this run adds.
        self._log_start = {name: len(self.log(name)) for name in ("debug.log", "warning.log", "error.log")}
        self._out = open(self.stdout_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([*self._wrap, str(launch or self.exe), *args], cwd=self.dir, stdout=self._out,
                                     stderr=subprocess.STDOUT, env=full_env)
        if wait_for:
            self.wait_for_log(wait_for)
        return self

    def wait_for_log(self, text, name="debug.log", timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log(name)[self._log_start.get(name, 0):]:
                return
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(f"gateway ended ({self.proc.returncode}) before logging {text!r}:\n"
                                     + self.stdout())
            time.sleep(0.05)
        raise AssertionError(f"gateway did not log {text!r} within {timeout}s:\n" + self.log(name))

    def post(self, command, port=8000, host="127.0.0.1", timeout=10):
        """Posts a JSON command to the API and returns the decoded reply."""
        return post_command(command, port=port, host=host, timeout=timeout)

    def default_password(self):
        """The installation's default password, from installation.json in the install folder."""
        return json.loads((self.dir / "installation.json").read_text())["defaultPassword"]

    def login(self):
        """A login token, got with the default password."""
        reply = self.post({"Request": "login", "Params": {"password": self.default_password()}})
        assert reply["Status"] == "ok", reply
        return reply["Response"]["token"]

    def wire(self):
        """The simulator's record of its links (--simulate): (time, serial, ">" or "<", text) per
        command received (">") and reply sent ("<")."""
        path = self.dir / "simulator" / "wire.log"
        lines = path.read_text().splitlines() if path.exists() else []
        return [(float(m.group(1)), m.group(2), m.group(3), m.group(4)) for m in map(WIRE_LINE.match, lines) if m]

    def wait_until(self, check, what, timeout=30):
        """Waits for check() to give a true value and returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            result = check()
            if result:
                return result
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(f"gateway ended ({self.proc.returncode}) while waiting for {what}")
            time.sleep(0.1)
        raise AssertionError(f"no {what} within {timeout}s")

    def stop(self, sig=signal.SIGINT, timeout=20):
        """Stops the gateway and returns its exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._out.close()

    def running_copies(self, program="quorral"):
        """Ids of the running processes of this installation's binary,
        including those its restart helper started (or of its `program`)."""
        exe = os.path.realpath(self.dir / program)
        pids = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    # " (deleted)": a program file replaced while it runs.
                    if os.readlink(entry / "exe") in (exe, exe + " (deleted)"):
                        pids.append(int(entry.name))
                except OSError:
                    pass
        return pids

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # A gateway that came back through its restart helper is no child of
        # ours, and a helper still waiting would start one after this: both
        # go, until two looks in a row find neither.
        quiet = 0
        for _ in range(100):
            found = self.running_copies("restart") + self.running_copies()
            for pid in found:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            quiet = 0 if found else quiet + 1
            if quiet == 2:
                break
            time.sleep(0.1)
        shutil.rmtree(self.dir, ignore_errors=True)


def post_command(command, port=8000, host="127.0.0.1", timeout=10, headers=None, context=None):
    """Posts a command; with an SSL `context` over HTTPS."""
    scheme = "https" if context is not None else "http"
    request = urllib.request.Request(f"{scheme}://{host}:{port}/", data=json.dumps(command).encode(),
                                     headers={"Content-Type": "application/json", **(headers or {})}, method="POST")
    with urllib.request.urlopen(request, timeout=timeout, context=context) as reply:
        return json.loads(reply.read())


@pytest.fixture
def gateway():
    gw = Gateway()
    yield gw
    gw.cleanup()


@pytest.fixture
def gateways():
    """Makes further installations, each in a folder of its own."""
    made = []

    def make(**kwargs):
        made.append(Gateway(**kwargs))
        return made[-1]

    yield make
    for gw in made:
        gw.cleanup()


DISCOVERY_PORT = 37020


class DiscoveryListener:
    """Collects the gateway's announcement datagrams on UDP port 37020."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("0.0.0.0", DISCOVERY_PORT))

    def receive(self, address, count, timeout):
        """The next `count` datagrams sent for `address`, each with its arrival time."""
        found = []
        deadline = time.monotonic() + timeout
        while len(found) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{len(found)} of {count} datagrams for {address} within {timeout}s")
            self.sock.settimeout(left)
            try:
                payload, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            if json.loads(payload).get("address") == address:
                found.append((time.monotonic(), payload))
        return found

    def close(self):
        self.sock.close()


@pytest.fixture
def discovery():
    listener = DiscoveryListener()
    yield listener
    listener.close()


# The test network: a veth pair inside the test's private network namespace.
# The gateway finds TEST_ADDRESS on TEST_INTERFACE and broadcasts to its
# subnet, and the kernel delivers those broadcasts to local listeners too.
TEST_INTERFACE = "qv0"
TEST_ADDRESS = "10.99.0.1"
TEST_BROADCAST = "10.99.0.255"


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True)


@pytest.fixture
def test_network():
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True, text=True).stdout
    names = {line.split(":")[1].strip().split("@")[0] for line in links.splitlines()}
    if names - {"lo"}:
        # Broadcasts must never reach a real network.
        pytest.fail("the test network needs a private network namespace (run through scripts/isolated or ctest); "
                    f"found {sorted(names)}")
    _ip("link", "add", TEST_INTERFACE, "type", "veth", "peer", "name", "qv1")
    try:
        _ip("addr", "add", f"{TEST_ADDRESS}/24", "dev", TEST_INTERFACE)
        _ip("link", "set", TEST_INTERFACE, "up")
        _ip("link", "set", "qv1", "up")
        yield TEST_ADDRESS
    finally:
        _ip("link", "del", TEST_INTERFACE)


def add_test_address(address):
    """Gives the test network's interface one more address of its own (a client
    address such as one of the access-point subnet); it goes with the network."""
    _ip("addr", "add", f"{address}/32", "dev", TEST_INTERFACE)
