"""The weather station end to end: the gateway with a simulated station on a
pseudo-terminal, offered to the port search as an FTDI 0403:6001 adapter."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from test_history import one_a_second, rows

SERIAL = "00123"
REPORT = "REPORT NODE DIR SPEED PRESS RH TEMP DEWPOINT PRECIPT PRECIPI PRECIPS WINDSTAT STATUS"
# Each dialogue exchange waits 2 s for the station's answer: about 12 s per set-up.
SETUP_TIME = 90

EXPECTED = {
    "Wind direction": (180, "\u00b0"),
    "Wind speed": (3.35, "m/s"),
    "Pressure": (987.6, "hPa"),
    "Humidity": (45, "%"),
    "Temperature": (-12.5, "\u00b0C"),
    "Dew point": (-20.1, "\u00b0C"),
    "Rain accumulation": (1.5, "mm"),
    "Rain intensity": (0, "mm/h"),
    "Rain flag": (False, ""),
}


def results(gw):
    return gw.post({"Request": "getResults", "Params": {}, "token": gw.token})


def station_entry(gw):
    reply = results(gw)
    if reply["Status"] != "ok":
        return None
    entry = next((entry for entry in reply["Response"] if entry["serial"] == SERIAL), None)
    if entry is not None and entry.get("status") == "error":
        return None  # the station is registered but its first sentence has not come yet
    return entry


def station_gone(gw):
    reply = results(gw)
    return reply["Status"] == "ok" and all(entry["serial"] != SERIAL for entry in reply["Response"])


def station_commands(gw):
    return [text for _, serial, direction, text in gw.wire() if serial == SERIAL and direction == ">"]


def control(gw, line):
    folder = gw.dir / "simulator"
    (folder / "c.new").write_text(line + "\n")
    os.rename(folder / "c.new", folder / "control")


def test_station_is_set_up_read_into_history_and_filed(gateway):
    scenario = {"meteo": {"serial": SERIAL, "faults": [{"kind": "checksum", "skip": 2, "times": 1}]}}
    gateway.write("scenario.json", json.dumps(scenario))
    gateway.start("--simulate", "@scenario.json", wait_for=None)
    gateway.wait_for_log("Quorral is ready!")
    gateway.token = gateway.login()
    # The station is set up beside the start, not before "ready".
    gateway.wait_until(lambda: "Q" in station_commands(gateway), "set-up dialogue", timeout=SETUP_TIME)
    assert station_commands(gateway)[:7] == ["*", "ECHO OFF", "%%", "%%", "SERIAL", REPORT, "Q"]

    entry = gateway.wait_until(lambda: station_entry(gateway), "weather reading")
    assert {k: entry[k] for k in ("type", "status", "measurement", "measurementMode")} == {
        "type": "MAXIMET GMX600", "status": "ok", "measurement": "start", "measurementMode": "meteo"}
    assert {r["name"]: (r["value"], r["unit"]) for r in entry["results"]} == EXPECTED

    # The station's texts stand in the log as they came, their control bytes escaped
    # (lines below warnings reach the file within a quarter second).
    sentence = "Q,180,003.35,0987.6,045.0,-012.5,-020.1,00001.50,000.000,N,0000,0000,\\x033D\\r\\n"
    gateway.wait_for_log(f" - INFO - Parsing meteo string: {sentence}\n")
    log = gateway.log()
    assert re.search(r" - INFO - MAXIMET GMX600 V2\.1\\r\\n$", log, re.M), log
    assert f" - INFO - got from q {sentence}\n" in log

    # The third sentence carries the checksum 3E instead of 3D: skipped, the good reading stays.
    gateway.wait_for_log("Checksum 61 != 62", timeout=30)
    # Seven answers to the dialogue, then ten sentences.
    gateway.wait_until(lambda: len([1 for t in gateway.wire() if t[1] == SERIAL and t[2] == "<"]) >= 17,
                       "further sentences")
    assert {r["name"]: (r["value"], r["unit"]) for r in station_entry(gateway)["results"]} == EXPECTED
    assert gateway.stop() == 0

    stored = rows(gateway, SERIAL)
    assert one_a_second([t for t, _ in stored]), stored
    assert [empty for _, empty in stored].count(True) == 1, stored
    assert len(stored) >= 6

    data = (gateway.dir / "meteo.kvn").read_bytes()
    assert data[:36] == bytes.fromhex("4C7564767565 1A 00 20" + "00" * 9 + "02" + "00" * 13 + "61020000")
    assert len(data) == 645
    header = json.loads(data[36:])
    assert header["Filename"] == "meteo.kvn" and header["FileDateTime"] == header["MeasureStart"]


def test_unplugged_station_leaves_the_registry_and_comes_back_when_plugged_in(gateway):
    gateway.start("--simulate", "742:12345,meteo:" + SERIAL)
    gateway.token = gateway.login()
    gateway.wait_until(lambda: station_entry(gateway), "weather reading", timeout=SETUP_TIME)

    control(gateway, "unplug " + SERIAL)
    gateway.wait_until(lambda: station_gone(gateway), "station removal")
    # Info lines reach the file within a quarter second, not at once.
    gateway.wait_for_log("Meteo disconnected")
    assert "Meteo read error" in gateway.log("error.log")
    assert station_commands(gateway).count("*") == 1

    control(gateway, "replug " + SERIAL)
    gateway.wait_until(lambda: station_commands(gateway).count("Q") == 2, "second set-up", timeout=SETUP_TIME)
    entry = gateway.wait_until(lambda: station_entry(gateway), "station back")
    assert entry["type"] == "MAXIMET GMX600"
    instruments = [e["serial"] for e in results(gateway)["Response"]]
    assert instruments == ["12345", SERIAL]
    assert gateway.stop() == 0


def ended_within(gw, started_by):
    """Seconds from the moment `started_by` was seen to the end of the process."""
    started = started_by()
    gw.proc.wait(timeout=30)
    return time.monotonic() - started


def sigint(gw):
    gw.proc.send_signal(signal.SIGINT)
    return time.monotonic()


def restart(gw):
    document = gw.post({"Request": "getConfig"})["Response"]
    document["app"]["echo"] = not document["app"]["echo"]
    assert gw.post({"Request": "setConfig", "token": gw.token, "Params": document})["Status"] == "ok"
    # Measured from the exit itself: the restart waits 1.5 s before it on purpose.
    deadline = time.monotonic() + 10
    while "Exit requested" not in gw.log():
        assert time.monotonic() < deadline, "no exit requested"
        time.sleep(0.02)
    return time.monotonic()


# A stop must not wait for the station's set-up dialogue (six exchanges of up
# to 2 s each) nor for its reader. Well below the dialogue's 12 s, with room
# for the sanitizers.
STOP_LIMIT = 2


@pytest.mark.parametrize("moment", ["set-up", "reading"])
@pytest.mark.parametrize("how", [sigint, restart], ids=["sigint", "restart"])
def test_the_gateway_ends_promptly_with_a_station_attached(gateway, moment, how):
    gateway.write("scenario.json", json.dumps({"meteo": {"serial": SERIAL}}))
    gateway.start("--simulate", "@scenario.json", env={"PATH": "/nonexistent"})
    gateway.token = gateway.login()
    gateway.wait_for_log("Meteo in setup mode" if moment == "set-up" else "got from q", timeout=SETUP_TIME)
    took = ended_within(gateway, lambda: how(gateway))
    assert gateway.proc.returncode == 0
    assert took <= STOP_LIMIT, took
    if moment == "set-up":
        assert "Meteo set-up ended: the program is ending" in gateway.log()
        assert station_commands(gateway)[-1] == "Q"
    assert "Meteo enter setup mode" not in gateway.log("error.log")
