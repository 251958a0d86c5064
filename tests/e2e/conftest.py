"""Fixtures that run the real gateway binary in a data directory of its own."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ.get("QUORRAL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "test"))
BINARY = Path(os.environ.get("QUORRAL_BINARY", BUILD_DIR / "quorral"))
# Files of the installation that lie beside the executable.
ASSET_NAMES = ["version", "commitID", "buildparams.json", "installation.json", "subtypeMap.json",
               "templates", "static", "stationsCA.crt"]


def plain_temp_dir(prefix="quorral-e2e-"):
    """A fresh folder whose path does not contain "test": a launch path with
    that word reads as a development run."""
    while True:
        path = Path(tempfile.mkdtemp(prefix=prefix))
        if "test" not in str(path):
            return path
        shutil.rmtree(path)


class Gateway:
    """One installation of the gateway: the binary and its assets in a fresh folder."""

    def __init__(self):
        self.dir = plain_temp_dir()
        self.exe = self.dir / "quorral"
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
        self.proc = None
        self._log_start = {}
        self.stdout_path = self.dir / "stdout.txt"

    def write(self, name, text):
        (self.dir / name).write_text(text)

    def log(self, name="debug.log"):
        path = self.dir / "logs" / name
        return path.read_text() if path.exists() else ""

    def stdout(self):
        return self.stdout_path.read_text() if self.stdout_path.exists() else ""

    def start(self, *args, launch=None, wait_for="API port", env=None):
        # Logs of earlier runs stay in the files: wait only for what this run adds.
        self._log_start = {name: len(self.log(name)) for name in ("debug.log", "warning.log", "error.log")}
        self._out = open(self.stdout_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([str(launch or self.exe), *args], cwd=self.dir, stdout=self._out,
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

    def stop(self, sig=signal.SIGINT, timeout=20):
        """Stops the gateway and returns its exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._out.close()

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def gateway():
    gw = Gateway()
    yield gw
    gw.cleanup()
