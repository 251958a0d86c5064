"""Faulty instruments seen from outside, through the simulator's faults: none
hides, fails or outlives the others, and what a faulty one gives is never
passed off as good data."""
import json
import pytest
import time

from test_instruments import commands, control, polls, wait_until


def scenario(gw, instruments):
    gw.write("scenario.json", json.dumps({"instruments": instruments}))
    gw.start("--simulate", "@scenario.json")


def ask(gw, name, params=None, timeout=10):
    """The entries of an action's reply by serial, and the reply."""
    command = {"Request": name, "token": gw.login()}
    if params is not None:
        command["Params"] = params
    reply = gw.post(command, timeout=timeout)
    assert "Response" in reply, reply
    return {entry["serial"]: entry for entry in reply["Response"]}, reply


def test_an_instrument_that_never_gives_its_serial_hides_no_other_and_is_tried_again(gateway):
    healthy = [str(s) for s in range(201, 206)]
    scenario(gateway, [{"type": "742", "serial": "777",
                        "faults": [{"kind": "question", "command": "#1,N?;", "times": -1}]}] +
             [{"type": "742", "serial": s} for s in healthy])
    # The others are polled long before the first one is given up.
    for serial in healthy:
        wait_until(lambda: len(polls(gateway, serial)) >= 1, f"polls of {serial}", gateway, timeout=10)
    assert "creating device  no serial within 15 s" not in gateway.log("error.log")
    gateway.wait_for_log("creating device  no serial within 15 s", name="error.log", timeout=30)
    asked = len(commands(gateway, "777"))
    # Any arrival tries it again.
    control(gateway, "unplug 201")
    gateway.wait_for_log("USB device disconnected: model id - (")
    control(gateway, "replug 201")
    wait_until(lambda: any(c == "#1,U?;" for _, c in commands(gateway, "777")[asked:]), "a new try", gateway)
    assert "777" not in ask(gateway, "getStatus")[0]


def test_an_instrument_unplugged_while_it_is_identified_ends_only_its_own_identification(gateway):
    scenario(gateway, [{"type": "742", "serial": "111", "faults": [{"kind": "unplug", "command": "#1,N?;"}]},
                       {"type": "742", "serial": "222"}, {"type": "742", "serial": "333"}])
    for serial in ("222", "333"):
        wait_until(lambda: len(polls(gateway, serial)) >= 1, f"polls of {serial}", gateway, timeout=10)
    gateway.wait_for_log("creating device  the device went away", name="error.log")
    assert "First USB scan failed" not in gateway.log("error.log")
    control(gateway, "replug 111")
    wait_until(lambda: len(polls(gateway, "111")) >= 1, "polls of 111", gateway)


def test_a_silent_instrument_gets_its_own_error_entry_and_holds_no_reply_long(gateway):
    # 555 goes silent after its first polls (and the file-list read of the
    # automatic download at its registration); 666 never answers the spectrum read.
    scenario(gateway, [{"type": "742", "serial": "555", "faults": [{"kind": "silence", "skip": 44, "times": -1}]},
                       {"type": "742", "serial": "666", "faults": [{"kind": "silence", "command": "#3", "times": -1}]},
                       {"type": "742", "serial": "444"}])
    wait_until(lambda: "Poll of device 555 failed" in gateway.log("warning.log"), "555 silent", gateway)
    started = time.monotonic()
    entries, status = ask(gateway, "getStatus", timeout=60)
    took = time.monotonic() - started
    assert status["Status"] == "ok"
    assert entries["444"]["status"] == "ok" and entries["666"]["status"] == "ok"
    assert entries["555"]["status"] == "error" and entries["555"]["message"]
    # One silent instrument's own link time-outs, not a sum across instruments.
    assert took < 20, took

    spectra = ask(gateway, "getSpectrumResults")[0]
    assert spectra["444"]["results"]
    assert spectra["666"]["status"] == "error" and spectra["666"]["message"]

    # Its last values are not served as current: its status says the poll failed.
    results = ask(gateway, "getResults", {"results": ["LAFmax"]})[0]
    assert results["555"]["status"] == "disconnected"
    assert results["555"]["results"] == []
    assert results["444"]["status"] == "ok"


def test_a_results_reply_cut_short_gives_no_values(gateway):
    scenario(gateway, [{"type": "742", "serial": "888", "faults": [{"kind": "cut", "command": "#2,", "bytes": 12,
                                                                    "times": -1}]},
                       {"type": "742", "serial": "444"}])
    wait_until(lambda: len(polls(gateway, "888")) >= 3, "polls", gateway)
    gateway.wait_for_log("Incomplete reply without its closing \";\" left out: #2,", name="warning.log")
    results = ask(gateway, "getResults")[0]
    assert results["888"]["results"] == []
    assert results["444"]["results"]


def test_a_removal_reported_late_leaves_the_instrument_plugged_in_again_alone(gateway):
    gateway.start("--simulate", "742:12345,568:23456")
    wait_until(lambda: len(polls(gateway, "23456")) >= 2, "polls", gateway)
    # Out and in twice within half a second: each removal is reported 3 s later.
    control(gateway, "unplug 23456")
    time.sleep(0.1)
    control(gateway, "replug 23456")
    time.sleep(0.2)
    control(gateway, "unplug 23456")
    time.sleep(0.1)
    control(gateway, "replug 23456")
    wait_until(lambda: gateway.log().count("USB device disconnected: model id - (") == 2, "both removals", gateway)
    time.sleep(3)
    # The instrument taken at the first arrival is on the device plugged in
    # last: the second, late removal does not tear it down.
    assert gateway.log("warning.log").count("serial: 23456  Device object is beeing destroyed") == 1
    assert gateway.log().count("Starting loop for device 23456") == 2
    polled = len(polls(gateway, "23456"))
    wait_until(lambda: len(polls(gateway, "23456")) >= polled + 2, "polls again", gateway)


@pytest.mark.parametrize("short", ["#3", "#D,r"])
def test_a_docked_instrument_whose_counted_replies_come_short_holds_up_neither_its_station_nor_the_exit(
        gateway, short):
    # 111's spectrum (or folder) replies lack their last byte: each such read
    # fails once the station has nothing more, like a direct read that times out.
    gateway.write("scenario.json", json.dumps({"docks": [{"serial": "555", "subtype": "10", "slots": [
        {"type": "742", "serial": "111", "faults": [{"kind": "shortPayload", "command": short, "times": -1}]},
        {"type": "568", "serial": "222"}]}]}))
    gateway.start("--simulate", "@scenario.json")
    gateway.wait_for_log("Starting loop for device 111", timeout=60)
    if short == "#D,r":
        started = time.monotonic()
        listing = gateway.post({"Request": "getFileList", "token": gateway.login(),
                                "Params": {"devices": ["111"]}}, timeout=60)
        assert time.monotonic() - started < 30
        assert listing["Status"] == "error" or listing["Response"][0]["status"] == "error", listing
    # The other docked instrument is identified and polled, and so is 111.
    gateway.wait_for_log("Starting loop for device 222", timeout=60)
    wait_until(lambda: len(polls(gateway, "222")) >= 3 and len(polls(gateway, "111")) >= 3,
               "polls of both docked instruments", gateway, timeout=60)
    if short == "#3":
        assert "Exception in method '_read_spectrum'" in gateway.log("error.log")
    started = time.monotonic()
    assert gateway.stop(timeout=30) == 0
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("kind,command", [("extraPayload", ""), ("invalidUtf8", "#1,S")],
                         ids=["extra-bytes-on-every-reply", "invalid-utf8-status"])
def test_a_docked_instrument_whose_replies_are_spoilt_hides_neither_its_neighbour_nor_holds_the_exit(
        gateway, kind, command):
    # 111 adds bytes to every reply (it is never identified), or its status
    # replies are not UTF-8 (it is registered, and every poll fails).
    gateway.write("scenario.json", json.dumps({"docks": [{"serial": "555", "subtype": "10", "slots": [
        {"type": "742", "serial": "111", "faults": [{"kind": kind, "command": command, "times": -1}]},
        {"type": "742", "serial": "222"}]}]}))
    gateway.start("--simulate", "@scenario.json")
    token = gateway.login()

    def neighbour_served():
        started = time.monotonic()
        status = gateway.post({"Request": "getStatus", "token": token}, timeout=60)
        results = gateway.post({"Request": "getResults", "token": token}, timeout=60)
        assert time.monotonic() - started < 3, "the station was held"
        listed = [e["serial"] for e in status["Response"]]
        return "222" in listed and any(e["serial"] == "222" and e["results"] for e in results["Response"])
    gateway.wait_until(neighbour_served, "the neighbour's status and results", timeout=15)
    for _ in range(3):
        assert neighbour_served()
    # The faulty one keeps failing meanwhile.
    if command:
        assert "Poll of device 111 failed: no answer to the status query" in gateway.log("warning.log")
    else:
        assert "Creating docked device with serial 111 failed" in gateway.log("error.log")
    started = time.monotonic()
    assert gateway.stop(timeout=30) == 0
    assert time.monotonic() - started < 5


def test_a_failed_rolling_time_query_is_asked_again_and_its_errors_are_written_once(gateway):
    # 12345's first rolling-time query gets no answer: that second's reading
    # has no rolling times, the next poll asks again and has them.
    scenario(gateway, [{"type": "742", "serial": "12345",
                        "faults": [{"kind": "silence", "command": "#7,LR;", "times": 1}]}])
    gateway.wait_for_log("Exception in method 'get_rolling_times'", name="error.log", timeout=30)
    asked = len([c for _, c in commands(gateway, "12345") if c == "#7,LR;"])
    wait_until(lambda: len([c for _, c in commands(gateway, "12345") if c == "#7,LR;"]) >= asked + 2,
               "the rolling-time query asked again", gateway)

    def rolling_names():
        results = ask(gateway, "getResults")[0]["12345"]["results"]
        return [r["name"] for r in results if "15m" in r["name"] or "1m" in r["name"]]
    wait_until(rolling_names, "rolling results", gateway)
    # Every history request parses the second without rolling times again:
    # its errors are in the log once.
    for _ in range(3):
        assert ask(gateway, "getResultsHistory", {"period": 60})[1]["Status"] == "ok"
    errors = [line.split(" - ERROR - ")[1] for line in gateway.log("error.log").splitlines()
              if "no rolling time num" in line]
    assert sorted(errors) == ["Error creating measurement value no rolling time num 0",
                              "Error creating measurement value no rolling time num 1"], errors
    assert gateway.log("error.log").count("Exception in method 'get_rolling_times'") == 1


def test_instruments_whose_folders_are_slow_or_silent_are_listed_side_by_side(gateway):
    # 601 and 602 answer each folder read a second late, 603 not at all:
    # "getFileList" of all takes about as long as the slowest, not the sum.
    slow = [{"kind": "delay", "command": "#D,r", "times": -1, "delayMs": 1000}]
    scenario(gateway, [{"type": "742", "serial": "601", "faults": slow},
                       {"type": "742", "serial": "602", "faults": slow},
                       {"type": "742", "serial": "603", "faults": [{"kind": "silence", "command": "#D,r",
                                                                    "times": -1}]}])
    for serial in ("601", "602", "603"):
        wait_until(lambda: len(polls(gateway, serial)) >= 1, f"polls of {serial}", gateway, timeout=60)

    def listed(devices):
        started = time.monotonic()
        reply = gateway.post({"Request": "getFileList", "token": gateway.login(), "Params": {"devices": devices}},
                             timeout=120)
        return time.monotonic() - started, reply

    alone = {serial: listed([serial])[0] for serial in ("601", "602", "603")}
    assert min(alone.values()) > 1, alone
    together, reply = listed([])
    # One after the other it took their sum.
    assert together < 0.7 * sum(alone.values()), (alone, together)
    # Put together in order: the silent instrument's failure ends the reply, as before.
    assert reply["Status"] == "error", reply


def test_a_raw_command_that_gets_no_answer_fails_with_its_link_time_out(gateway):
    # A USB instrument that never answers: the read's own time-out failure,
    # after one read. Behind a docking station reads bring "nothing", and
    # two of them end the exchange with "no readsingle data".
    gateway.write("scenario.json", json.dumps({
        "instruments": [{"type": "742", "serial": "701",
                         "faults": [{"kind": "silence", "command": "#7,UN;", "times": -1}]}],
        "docks": [{"serial": "710", "subtype": "10", "slots": [
            {"type": "742", "serial": "711", "faults": [{"kind": "silence", "command": "#7,UN;", "times": -1}]}]}]}))
    gateway.start("--simulate", "@scenario.json")
    for serial in ("701", "711"):
        wait_until(lambda: len(polls(gateway, serial)) >= 1, f"polls of {serial}", gateway, timeout=60)
    messages = {}
    for serial in ("701", "711"):
        started = time.monotonic()
        entries, reply = ask(gateway, "sendRawCommand", {"command": "#7,UN;", "devices": [serial]}, timeout=60)
        messages[serial] = (entries[serial]["message"], time.monotonic() - started)
    assert messages["701"][0] == "LIBUSB_ERROR_TIMEOUT"
    assert messages["701"][1] < 9  # one read of 5 s, not two
    assert messages["711"][0] == "no readsingle data"
