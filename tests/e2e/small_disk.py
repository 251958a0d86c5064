"""An installation on a small file system of its own, which a test can fill up.

The test process (root inside scripts/isolated) enters a mount namespace of its
own, so the mounts end with it: a tmpfs takes the installation's assets and data,
and the binary is bind-mounted from the build, so that it takes no room there and
the gateway still finds its data folder beside itself."""
import contextlib
import ctypes
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BINARY, plain_temp_dir

CLONE_NEWNS = 0x00020000


def _private_mounts():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, os.strerror(errno), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)


@pytest.fixture
def small_disk(gateway):
    """Puts the not yet started `gateway` on a tmpfs of 8 MiB and yields that
    folder; the gateway's standard output stays on the ordinary disk."""
    _private_mounts()
    home = gateway.dir
    folder = plain_temp_dir("quorral-small-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(folder)], check=True)
    for entry in home.iterdir():
        if entry.name == gateway.exe.name:
            continue
        if entry.is_dir():
            shutil.copytree(entry, folder / entry.name)
        else:
            shutil.copy2(entry, folder / entry.name)
    exe = folder / gateway.exe.name
    exe.touch()
    subprocess.run(["mount", "--bind", str(BINARY), str(exe)], check=True)
    gateway.dir, gateway.exe = folder, exe
    try:
        yield folder
    finally:
        gateway.stop()
        gateway.cleanup()
        subprocess.run(["umount", str(exe)], check=False)
        subprocess.run(["umount", str(folder)], check=False)
        folder.rmdir()
        gateway.dir = home


@contextlib.contextmanager
def full(folder):
    """Fills the file system of `folder` while the block runs."""
    filler = Path(folder) / "filler"
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        for size in (1 << 16, 1):
            block = b"\0" * size
            try:
                while True:
                    os.write(fd, block)
            except OSError:
                pass
    finally:
        os.close(fd)
    try:
        yield
    finally:
        filler.unlink()
