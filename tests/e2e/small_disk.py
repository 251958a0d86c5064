"""A gateway whose data directory is a small file system of its own: a tmpfs
in a private mount namespace, which a test fills to the last byte, or a
folder of which it makes read-only, and then gives back. The program is bind-mounted into it, so that
it takes the small disk as its data directory."""
import ctypes
import errno
import os
import shutil
import subprocess

import pytest

CLONE_NEWNS = 0x00020000
_private = False


def _private_mounts():
    """Mounts made from here on are seen by this process and its children only."""
    global _private
    if _private:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    _private = True


class SmallDisk:
    def __init__(self, gw, size="8m"):
        _private_mounts()
        self.gw = gw
        self.base = gw.dir.with_name(gw.dir.name + "-base")
        gw.dir.rename(self.base)
        gw.dir.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(gw.dir)], check=True)
        for entry in self.base.iterdir():
            if entry.name == gw.exe.name:
                continue
            if entry.is_dir():
                shutil.copytree(entry, gw.dir / entry.name)
            else:
                shutil.copy2(entry, gw.dir / entry.name)
        gw.exe.touch()
        subprocess.run(["mount", "--bind", str(self.base / gw.exe.name), str(gw.exe)], check=True)
        gw.stdout_path = self.base / "stdout.txt"  # off the small disk
        self.filler = gw.dir / "filler"
        self.mounted = []

    def fill(self):
        """Takes every free byte."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            size = 1 << 20
            while size >= 1:
                try:
                    os.write(fd, b"\0" * size)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    size //= 2
        finally:
            os.close(fd)

    def free(self):
        self.filler.unlink()

    def read_only_folder(self, name):
        """A folder of the small disk that takes nothing until writable() (a
        read-only medium)."""
        folder = self.gw.dir / name
        folder.mkdir()
        subprocess.run(["mount", "--bind", str(folder), str(folder)], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", str(folder)], check=True)
        self.mounted.append(folder)
        return folder

    def writable(self, folder):
        subprocess.run(["mount", "-o", "remount,bind,rw", str(folder)], check=True)

    def close(self):
        for folder in self.mounted:
            subprocess.run(["umount", str(folder)], check=False)
        subprocess.run(["umount", str(self.gw.exe)], check=False)
        subprocess.run(["umount", str(self.gw.dir)], check=False)
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def small_disk(gateway):
    disk = SmallDisk(gateway)
    yield disk
    if gateway.proc is not None and gateway.proc.poll() is None:
        gateway.proc.kill()
        gateway.proc.wait()
    disk.close()
