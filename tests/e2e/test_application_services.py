"""The application services seen from outside: logs, settings, data directory."""
import json
import os
import re
import signal
import shutil
import socket
import time

import pytest

from conftest import plain_temp_dir
from small_disk import small_disk  # noqa: F401 (a fixture)


LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - ")


def test_fresh_start_writes_the_logs_and_stops_cleanly(gateway):
    gateway.start()
    first = gateway.log().splitlines()[0]
    assert re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Logger initiallized\.$", first)
    # No settings file yet: the built-in settings, with the error line, and nothing written.
    assert "ERROR - Error loading config [Errno 2] No such file or directory: " in gateway.log("error.log")
    assert not (gateway.dir / "config.json").exists()
    # MQTT is on, but no broker is set: the publisher is begun and given up.
    gateway.wait_for_log("MQTT fail connection no MQTT host is set", name="error.log")
    assert " - INFO - creating mqtt publisher\n" in gateway.log()
    assert gateway.stdout().startswith("Quorral is starting...\nQuorral version: 0.1.0")
    assert gateway.stop(signal.SIGINT) == 0
    debug = gateway.log()
    assert all(LINE.match(line) for line in debug.splitlines())
    assert "INFO - Exit requested" in debug
    assert gateway.log("warning.log").rstrip().endswith("WARNING - Exiting Quorral")


def test_configured_port_is_read_and_substituted_when_taken(gateway):
    gateway.write("config.json", json.dumps({"app": {"tcpPort": 9000}}))
    holder = socket.socket()
    holder.bind(("127.0.0.1", 9000))
    holder.listen(1)
    try:
        gateway.start()
        assert re.search(r"^Warning\. 9000 is unavailable using 9001 instead\.$", gateway.stdout(), re.M)
        assert gateway.post({"Request": "getVersion"}, port=9001)["Status"] == "ok"
        assert "Error loading config" not in gateway.log()
    finally:
        holder.close()
    assert gateway.stop(signal.SIGTERM) == 0


def test_data_directory_is_the_folder_of_the_real_executable(gateway):
    elsewhere = plain_temp_dir("quorral-link-")
    try:
        link = elsewhere / "quorral"
        link.symlink_to(gateway.exe)
        gateway.start(launch=link)
        assert not (elsewhere / "logs").exists()
        assert gateway.stop() == 0
    finally:
        shutil.rmtree(elsewhere)


def test_logs_of_an_earlier_run_are_continued(gateway):
    gateway.start()
    assert gateway.stop() == 0
    gateway.start()
    assert gateway.stop() == 0
    assert gateway.log().count("Logger initiallized.") == 2


def test_a_logs_path_that_is_a_file_stops_start_up(gateway):
    (gateway.dir / "logs").write_text("not a folder")
    gateway.start(wait_for=None)
    assert gateway.proc.wait(timeout=20) == 1


@pytest.mark.parametrize("table", [None, "{\"742\": ", "[]"], ids=["missing", "cut-short", "not-an-object"])
def test_a_missing_or_broken_display_name_table_stops_start_up(gateway, table):
    path = gateway.dir / "subtypeMap.json"
    path.unlink()
    if table is not None:
        path.write_text(table)
    gateway.start(wait_for=None)
    assert gateway.proc.wait(timeout=20) == 1
    assert "subtypeMap.json" in gateway.stdout()


# Each stored file the start reads, and the usual line of a damaged one
# (None: the file is taken as missing, without a line).
STORED_FILES = {
    "config.json": "ERROR - Error loading config the file is not a regular file; moved it to ",
    "websocketConfig.json": "websocketConfig.json: the file is not a regular file; moved it to ",
    "mqttConfig.json": "mqttConfig.json: the file is not a regular file; moved it to ",
    "installation.json": None,
    "mqttp": None,
}


@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
@pytest.mark.parametrize("name", list(STORED_FILES))
def test_a_stored_file_that_is_a_pipe_or_a_device_is_refused_and_the_start_goes_on(gateway, name, kind):
    path = gateway.dir / name
    if path.exists():
        path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    # A FIFO blocked the start for ever, /dev/zero filled the memory: the
    # start must end within the wait (a generous one, for a loaded machine).
    gateway.start(wait_for=None)
    gateway.wait_for_log("Quorral is ready!", timeout=60)
    line = STORED_FILES[name]
    if line is not None:
        assert line in gateway.log("error.log")
        assert not os.path.lexists(path)
        assert [p.name for p in gateway.dir.glob(name + ".damaged-*")]
    else:
        assert os.path.lexists(path)
    if name == "installation.json":
        assert "updateServerURL is not set: updates are not checked" in gateway.log()
    assert gateway.stop(signal.SIGTERM) == 0


@pytest.mark.parametrize("kind", ["fifo", "dev-zero"])
def test_a_display_name_table_that_is_a_pipe_or_a_device_stops_start_up_at_once(gateway, kind):
    path = gateway.dir / "subtypeMap.json"
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    gateway.start(wait_for=None)
    assert gateway.proc.wait(timeout=60) == 1
    assert "subtypeMap.json: not a regular file" in gateway.stdout()


# One time stamp and level, as each line begins.
STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - ")


def test_while_the_disk_is_full_log_lines_are_whole_or_missing_and_the_lost_ones_are_counted(gateway, small_disk):
    # Twelve polled instruments write their traffic lines, about 25 kB a second:
    # the 64 KiB that wait in the buffer fill in a few seconds.
    gateway.start("--simulate", ",".join(f"742:{41001 + i}" for i in range(12)))
    time.sleep(2)
    small_disk.fill()
    time.sleep(10)
    small_disk.free()
    gateway.wait_for_log("lines of this log were lost: No space left on device", timeout=60)
    time.sleep(1)
    assert gateway.stop() == 0
    for name in ("debug.log", "warning.log", "error.log"):
        text = gateway.log(name)
        assert text.endswith("\n"), name
        for line in text.splitlines():
            # Each line has one stamp, at its start: no cut line joined with the next.
            assert LINE.match(line) and len(STAMP.findall(line)) == 1, (name, line)
    lost = re.findall(r" - WARNING - (\d+) lines of this log were lost: No space left on device$", gateway.log(),
                      re.MULTILINE)
    assert lost and all(int(n) > 0 for n in lost), lost
