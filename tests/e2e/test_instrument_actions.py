"""The instrument actions over HTTP with simulated instruments (--simulate): status, live and
historical results and spectra, raw commands, measurement start and stop, and setups."""
import base64
import json
import sqlite3
import time

SETUP_HEADER = b"Ludvue\x1a\x00\x20\x00\x31" + bytes(21)
STATUS_KEYS = ["serial", "type", "deviceName", "firmware", "battery", "memorySize", "memoryFree",
               "measurementStatus", "measurementType", "intPeriod", "pellora", "status"]


def call(gw, token, request, **params):
    command = {"Request": request, "token": token}
    if params:
        command["Params"] = params
    return gw.post(command, timeout=60)


def scenario(gw, instruments):
    gw.write("scenario.json", json.dumps({"instruments": instruments}))
    return "@" + str(gw.dir / "scenario.json")


def replies(gw, serial, command):
    """The simulator's replies to `command` from the instrument `serial`."""
    out, asked = [], False
    for _, who, way, text in gw.wire():
        if who != serial:
            continue
        if way == ">":
            asked = text == command
        elif asked:
            out.append(text)
            asked = False
    return out


def sent(gw, serial):
    return [text for _, who, way, text in gw.wire() if who == serial and way == ">"]


def wait_for_instruments(gw, token, serials):
    """Waits until the instruments are connected."""
    def connected():
        reply = call(gw, token, "getStatus")
        return sorted(entry["serial"] for entry in reply.get("Response", [])) == sorted(serials)
    gw.wait_until(connected, "instruments " + ", ".join(serials))


def wait_for_readings(gw, token, serials):
    """Waits until the latest reading of each instrument holds results."""
    def ready():
        reply = call(gw, token, "getResults")
        entries = {entry["serial"]: entry for entry in reply.get("Response", [])}
        return reply["Status"] == "ok" and all(entries.get(s, {}).get("results") for s in serials)
    gw.wait_until(ready, "readings of " + ", ".join(serials))


def test_status_of_a_742_is_read_from_the_instrument(gateway):
    scenario_arg = scenario(gateway, [{"type": "742", "serial": "12345", "name": "NORTH", "firmware": "2.10.1",
                               "battery": 64, "memory": 1000000, "integrationPeriod": "15m"}])
    gateway.start("--simulate", scenario_arg)
    token = gateway.login()
    assert gateway.post({"Request": "getStatus"})["StatusMessage"] == "Invalid or missing token"
    wait_for_instruments(gateway, token, ["12345"])

    reply = call(gateway, token, "getStatus")
    assert reply["Status"] == "ok", reply
    [status] = reply["Response"]
    assert list(status) == STATUS_KEYS
    free = int(gateway.wait_until(lambda: replies(gateway, "12345", "#7,NF;"), "the free memory on the wire")[-1]
               [len("#7,NF,"):-1])
    assert status == {
        "serial": "12345", "type": "KV 742A", "deviceName": "NORTH", "firmware": "2.10.1", "battery": 64,
        "memorySize": 488.3,  # 1000000 units of 512 bytes, in MB with one decimal
        "memoryFree": round(free / 1000000 * 100),  # half to even, as Python rounds
        "measurementStatus": "start", "measurementType": "1/3 Octave", "intPeriod": 900,
        "pellora": False, "status": "ok"}
    assert call(gateway, token, "getStatus", devices=["99999"])["Response"] == []
    assert gateway.stop() == 0


def test_results_and_spectra_per_instrument_in_the_unit_the_client_asks_for(gateway):
    gateway.start("--simulate", "742:12345,342:23456")
    token = gateway.login()
    wait_for_readings(gateway, token, ["12345", "23456"])

    reply = call(gateway, token, "getResults")
    sound, vibration = reply["Response"]
    assert [sound["serial"], vibration["serial"]] == ["12345", "23456"]
    assert list(sound) == ["serial", "type", "status", "measurement", "measurementMode", "results"]
    assert all(list(result) == ["name", "value", "unit"] for result in sound["results"] + vibration["results"])
    assert {result["unit"] for result in sound["results"]} == {"dB"}
    assert {result["unit"] for result in vibration["results"]} == {"m/s²"}
    assert all(result["value"] < 100 for result in vibration["results"])  # levels above 100 dB, in m/s²

    in_db = call(gateway, token, "getResults", vibrationsDB=True, devices=[23456])["Response"]
    assert [entry["serial"] for entry in in_db] == ["23456"]
    assert {result["unit"] for result in in_db[0]["results"]} == {"dB"}

    averaged = call(gateway, token, "getResults", average=True, results=["LAF"])["Response"][0]
    assert list(averaged)[:6] == ["serial", "type", "status", "measurement", "measurementMode",
                                  "integration period"]
    assert averaged["integration period"] == "1s"
    assert [r["name"] for r in call(gateway, token, "getResults", results=["LAF"])["Response"][0]["results"]] \
        == ["LAF"]

    spectra = call(gateway, token, "getSpectrumResults")["Response"]
    assert [entry["resultType"] for entry in spectra] == ["1/3 Octave", "1/3 Octave"]
    assert {band["unit"] for band in spectra[1]["results"]} == {"m/s²"}
    assert all(len(band["value"]) == 3 for band in spectra[1]["results"])  # X, Y and Z
    assert gateway.stop() == 0


def test_history_gives_a_value_per_second_oldest_first_and_null_for_empty_seconds(gateway):
    # A minute and a half of empty seconds before the gateway starts, as after a pause in its history.
    now = time.time()
    with sqlite3.connect(gateway.dir / "buffer.db") as db:
        db.execute("CREATE TABLE buffer (serial TEXT, timestamp REAL, value BLOB)")
        db.executemany("INSERT INTO buffer VALUES (?, ?, ?)",
                       [("12345", now - 90 + i, "null") for i in range(90)])
    gateway.start("--simulate", "742:12345")
    token = gateway.login()
    wait_for_readings(gateway, token, ["12345"])

    for request in ("getResultsHistory", "getSpectrumHistory"):
        reply = call(gateway, token, request, period=60)
        assert reply["Status"] == "ok", reply
        [record] = reply["Response"]
        assert list(record) == ["serial", "type", "status", "results"]
        assert record["serial"] == "12345"
        assert record["results"], request
        for series in record["results"]:
            assert list(series) == ["name", "values", "unit"]
            assert series["unit"] == "dB"
            values = series["values"]
            assert len(values) == 60, (request, series["name"])
            first = next(i for i, v in enumerate(values) if v is not None)
            assert first > 0 and values[-1] is not None
            assert all(v is None for v in values[:first])
    assert len(call(gateway, token, "getResultsHistory", period="5")["Response"][0]["results"][0]["values"]) == 5
    assert gateway.stop() == 0


def test_raw_command_and_measurement_start_and_stop_reach_the_wire(gateway):
    gateway.start("--simulate", "742:12345")
    token = gateway.login()
    wait_for_instruments(gateway, token, ["12345"])
    reply = call(gateway, token, "sendRawCommand", command="#1,N?;")
    assert reply == {"Request": "sendRawCommand", "Status": "ok",
                     "Response": [{"serial": "12345", "response": "#1,N12345;"}],
                     "Echo": {"Request": "sendRawCommand", "token": "*****", "Params": {"command": "#1,N?;"}}}
    assert call(gateway, token, "sendRawCommand")["StatusMessage"] == 'The "command" parameter is missing'

    for request, command in (("stopMeasurement", "#1,S0;"), ("startMeasurement", "#1,S1;")):
        before = len(sent(gateway, "12345"))
        reply = call(gateway, token, request)
        assert reply == {"Request": request, "Status": "ok", "Echo": {"Request": request, "token": "*****"}}
        gateway.wait_until(lambda: command in sent(gateway, "12345")[before:], command + " on the wire")
        new = sent(gateway, "12345")[before:]
        at = new.index(command)
        assert new[at:at + 2] == [command, command] and new.count(command) == 2, new
    assert gateway.stop() == 0


def test_setups_are_read_written_and_copied(gateway):
    gateway.start("--simulate", "742:12345,742:23456,742:45678,342:34567")
    token = gateway.login()
    wait_for_instruments(gateway, token, ["12345", "23456", "45678", "34567"])

    def setup_of(serial):
        reply = call(gateway, token, "getSetup", device=serial)
        assert reply["Status"] == "ok", reply
        return base64.b64decode(reply["Response"]["setupfile"])

    first, second, third = setup_of("12345"), setup_of(23456), setup_of("45678")
    assert first[:32] == SETUP_HEADER
    assert int.from_bytes(first[64:66], "little") == 742
    assert len({first, second, third}) == 3
    assert call(gateway, token, "getSetup", device="99999")["StatusMessage"] == "Device not found"

    encoded = base64.b64encode(first).decode()
    reply = call(gateway, token, "setSetup", device="45678", file=encoded, overwrite=True)
    assert reply["Status"] == "ok", reply
    assert setup_of("45678") == first
    gateway.wait_until(lambda: "#7,LS,SETTINGS;" in sent(gateway, "45678"), "the load on the wire")
    assert call(gateway, token, "setSetup", device="12345", file=encoded, overwrite=True)["Status"] == "ok"
    assert setup_of("12345") == first

    reply = call(gateway, token, "setSetup", device="34567", file=encoded)
    assert reply["StatusMessage"] == "The setup file is not compatible with the device"
    assert not any(text.startswith("#9,") for text in sent(gateway, "34567"))

    reply = call(gateway, token, "copySetup", sourceDevice="23456", targetDevices=["12345", 34567], overwrite=True)
    assert reply["StatusMessage"] == "The setup file is not compatible with the device"
    assert setup_of("12345") == second
    assert call(gateway, token, "copySetup", sourceDevice="23456", targetDevices=["12345"], overwrite=True) \
        ["Status"] == "ok"
    assert gateway.stop() == 0
