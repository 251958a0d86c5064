"""Start-up, the address broadcast, the single running copy and the orderly exit, seen from outside."""
import json
import re
import signal
import sqlite3
import socket
import subprocess
import time

import pytest

from conftest import TEST_ADDRESS, TEST_INTERFACE

DISCOVERY_KEYS = ["service", "address", "interface", "addresses", "port", "url", "timestamp", "flask_port",
                  "websocket_port", "serial", "platform", "version"]


def test_the_gateway_announces_its_api_every_five_seconds(gateway, test_network, discovery):
    gateway.start()
    version = gateway.post({"Request": "getVersion"})["Response"]["version"]
    received = discovery.receive(TEST_ADDRESS, 3, timeout=25)

    for _, payload in received:
        # Pure ASCII in the reply form (", " and ": "), no line end.
        text = payload.decode("ascii")
        record = json.loads(text)
        assert text == json.dumps(record)
        assert list(record) == DISCOVERY_KEYS
        assert record["service"] == "Quorral"
        assert record["interface"] == TEST_INTERFACE
        assert record["addresses"] == [TEST_ADDRESS]
        assert record["port"] == 8000
        assert record["url"] == f"http://{TEST_ADDRESS}:8000"
        assert abs(record["timestamp"] - time.time()) < 30
        # The web UI is on port 80, which its address leaves out; the WebSocket server is on its port.
        assert record["flask_port"] is None and record["websocket_port"] == 8001
        assert re.fullmatch(r"[0-9a-f]{2}(:[0-9a-f]{2}){5}", record["serial"])
        assert record["platform"] == "Linux"
        assert record["version"] == version

    # A pause of 5 s follows each cycle.
    gaps = [b[0] - a[0] for a, b in zip(received, received[1:])]
    assert all(4 < gap < 8 for gap in gaps), gaps

    # The announced address reaches the API.
    url = json.loads(received[-1][1])["url"]
    assert gateway.post({"Request": "getVersion"}, host=TEST_ADDRESS)["Response"]["version"] == version
    assert url.endswith(":8000")
    debug = gateway.log()
    assert f"INFO - Found interface {TEST_INTERFACE}: {TEST_ADDRESS} (broadcast: 10.99.0.255)" in debug
    assert f"INFO -   - Broadcasting on {TEST_INTERFACE}: {TEST_ADDRESS} -> 10.99.0.255" in debug
    assert gateway.stop() == 0


def test_a_gateway_serial_is_announced_in_place_of_the_hardware_address(gateway, test_network, discovery):
    gateway.start(env={"GX580_SERIAL": "ABC123"})
    (_, payload), = discovery.receive(TEST_ADDRESS, 1, timeout=15)
    assert json.loads(payload)["serial"] == "ABC123"
    assert "INFO - Using GX580 serial for broadcast: ABC123" in gateway.log()
    assert gateway.stop() == 0


def test_a_second_copy_ends_at_once_and_leaves_the_first_running(gateway, gateways):
    gateway.start()
    second = gateways()
    started = time.monotonic()
    run = subprocess.run([str(second.exe)], cwd=second.dir, capture_output=True, text=True, timeout=20)
    assert run.returncode != 0
    assert time.monotonic() - started < 5
    assert "Another instance of Quorral is already running" in run.stderr
    assert "Quorral is starting..." not in run.stdout
    # It touched nothing: no logs of its own, none added to the first copy's.
    assert not (second.dir / "logs").exists()
    assert gateway.log().count("Logger initiallized.") == 1

    assert gateway.proc.poll() is None
    assert gateway.post({"Request": "getVersion"})["Status"] == "ok"
    assert gateway.stop() == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stop_signal_disconnects_every_instrument_and_ends_the_gateway(gateway, sig):
    serials = ["12345", "12346"]
    gateway.start("--simulate", ",".join(f"742:{serial}" for serial in serials))
    for serial in serials:
        gateway.wait_for_log(f"Starting loop for device {serial}")
    started = time.monotonic()
    assert gateway.stop(sig, timeout=10) == 0
    assert time.monotonic() - started < 5

    debug = gateway.log()
    exiting = debug.index("WARNING - Exiting Quorral")
    assert debug.index("INFO - Exit requested") < debug.index("INFO - Address broadcaster stopped") < exiting
    for serial in serials:
        assert debug.index(f"serial: {serial}  Device object is beeing destroyed") > exiting
        assert f"INFO - Device {serial} loop stopped" in debug
    assert "Disconnecting at exit failed" not in debug
    # The instruments recorded into the store that start-up opened.
    with sqlite3.connect(gateway.dir / "buffer.db") as db:
        stored = {serial for serial, in db.execute("select distinct serial from buffer")}
    assert stored == set(serials)


def test_a_stop_signal_during_start_up_is_not_lost(gateway):
    # The signal comes while the manager still starts (it waits 1.5 s
    # before it is ready): start-up ends there and the exit follows.
    gateway.start(wait_for="Quorral is starting...")
    gateway.proc.send_signal(signal.SIGINT)
    assert gateway.proc.wait(timeout=20) == 0
    debug = gateway.log()
    assert "Start-up ends early: the exit was asked for" in debug and "Quorral is ready!" not in debug
    assert "WARNING - Exiting Quorral" in debug


def test_a_failed_start_up_stops_what_had_started_and_ends_with_status_1(gateway):
    # The WebSocket port is looked for after the API server has started:
    # from a taken 65535 upwards there is none.
    gateway.write("config.json", json.dumps({"app": {"wsPort": 65535}}))
    with socket.create_server(("0.0.0.0", 65535)):
        gateway.start("--simulate", "742:12345", wait_for=None)
        assert gateway.proc.wait(timeout=20) == 1
    debug = gateway.log()
    assert "ERROR - Start-up failed:" in debug
    assert "Quorral is ready!" not in debug
    # An instrument that the first scan had started is stopped too.
    if "Starting loop for device 12345" in debug:
        assert "INFO - Device 12345 loop stopped" in debug
