"""The application services seen from outside: logs, settings, data directory."""
import json
import re
import signal
import shutil
import socket

import pytest

from conftest import plain_temp_dir


LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - ")


def test_fresh_start_writes_the_logs_and_stops_cleanly(gateway):
    gateway.start()
    first = gateway.log().splitlines()[0]
    assert re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - Logger initiallized\.$", first)
    # No settings file yet: the built-in settings, with the error line, and nothing written.
    assert "ERROR - Error loading config [Errno 2] No such file or directory: " in gateway.log("error.log")
    assert not (gateway.dir / "config.json").exists()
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
