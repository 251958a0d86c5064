"""Instruments found, polled, lost and found again, through the simulator's USB
(--simulate), seen from outside: the gateway's logs and the simulator's record
of what crossed each link (simulator/wire.log)."""
import json
import os
import re
import signal
import time

WIRE = re.compile(r'^(\d+\.\d+) (\S+) (>|<) "(.*)"')
POLL_568 = ["#1,S?;", "#3,A?;", "#1,M?;", "#2,", "#2,a,", "#1;"]


def wire(gw):
    path = gw.dir / "simulator" / "wire.log"
    return path.read_text().splitlines() if path.exists() else []


def commands(gw, serial):
    """(time, command) of every command the simulated device received."""
    out = []
    for line in wire(gw):
        m = WIRE.match(line)
        if m and m.group(2) == serial and m.group(3) == ">":
            out.append((float(m.group(1)), m.group(4)))
    return out


def wait_until(check, what, gw, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        if gw.proc.poll() is not None:
            raise AssertionError(f"gateway ended ({gw.proc.returncode}) while waiting for {what}")
        time.sleep(0.1)
    raise AssertionError(f"no {what} within {timeout}s:\n" + "\n".join(wire(gw)[-40:]))


def control(gw, *lines):
    """Hands commands to the simulator (written whole, then renamed into place)."""
    folder = gw.dir / "simulator"

    def answers():
        # The simulator takes the file away first, then answers each line.
        try:
            return (folder / "control.log").read_text().splitlines()
        except FileNotFoundError:
            return []

    before = len(answers())
    temporary = folder / "control.new"
    temporary.write_text("".join(line + "\n" for line in lines))
    os.replace(temporary, folder / "control")
    wait_until(lambda: len(answers()) >= before + len(lines), "answers to the control file", gw)
    assert answers()[before:before + len(lines)] == ["ok " + line for line in lines], answers()


def polls(gw, serial):
    """Start times of the poll cycles (each begins with the status query)."""
    return [t for t, c in commands(gw, serial) if c == "#1,S?;"]


def read_cycles(gw, station, serial):
    """The byte counts the station answered to the read requests for a docked `serial`, one
    list per complete exchange (from one free-space question to the next)."""
    exchanges, current, asked = [], None, False
    for line in wire(gw):
        m = WIRE.match(line)
        if not m or m.group(2) != station:
            continue
        text = m.group(4)
        if m.group(3) == ">":
            asked = text.startswith(f"#@0,R,{serial},")
            if text == f"#@0,W,{serial},?;":
                if current is not None:
                    exchanges.append(current)
                current = []
        elif asked:
            asked = False
            count = re.match(rf"#R,{serial},(\d+);", text)
            if current is not None and count:
                current.append(int(count.group(1)))
    return exchanges


def after_exit(gw, name="warning.log"):
    text = gw.log(name)
    return text[text.rindex("Exiting Quorral"):]


def test_an_unknown_type_is_identified_started_and_polled_once_a_second(gateway):
    gateway.start("--simulate", "568:23456")
    wait_until(lambda: len(polls(gateway, "23456")) >= 4, "four poll cycles", gateway)
    sent = [c for _, c in commands(gateway, "23456")]
    assert sent[:7] == ["#1,U?;", "#7,US;", "#1,N?;", "#1,N?;", "#1,N?;", "#1,S1;", "#1,S1;"]
    # The automatic download reads the serial and the file list beside the polls.
    cycles = [c for c in sent[7:] if not c.startswith("#D,") and c != "#1,N?;"][:3 * len(POLL_568)]
    for i, expected in enumerate(POLL_568 * 3):
        assert cycles[i].startswith(expected) and (expected != "#2," or not cycles[i].startswith("#2,a,")), cycles
    starts = polls(gateway, "23456")
    assert all(later - earlier >= 0.9 for earlier, later in zip(starts, starts[1:])), starts
    assert "WARNING - Unsupported device type: 568, using base helper" in gateway.log("warning.log")
    assert "INFO - Adding device" in gateway.log()
    assert gateway.stop() == 0
    assert "type: 568 serial: 23456  Device object is beeing destroyed" in after_exit(gateway)


def test_a_742_from_the_environment_polls_with_its_extra_queries(gateway):
    gateway.start(env={"QUORRAL_SIMULATE": "742:12345"})
    wait_until(lambda: len(polls(gateway, "12345")) >= 2, "two poll cycles", gateway)
    sent = [c for _, c in commands(gateway, "12345")]
    first = sent.index("#1,S?;")
    cycle = sent[first:sent.index("#1,S?;", first + 1)]
    for query in ("#1,r?;", "#1,y?;", "#1,Z?;", "#7,LR;", "#1;"):
        assert query in cycle, cycle
    assert "INFO - helper_class: KV742ConnectionHelper" in gateway.log()
    assert gateway.stop() == 0


def test_a_docking_station_registers_both_docked_instruments(gateway):
    gateway.write("scenario.json", json.dumps({"docks": [{"serial": "555", "subtype": "10", "slots": [
        {"type": "742", "serial": "111"}, {"type": "568", "serial": "222"}]}]}))
    gateway.start("--simulate", "@scenario.json")
    for serial in ("111", "222"):
        gateway.wait_for_log("Starting loop for device " + serial, timeout=60)
    wait_until(lambda: len(polls(gateway, "111")) >= 2 and len(polls(gateway, "222")) >= 2,
               "polls of both docked instruments", gateway)
    debug = gateway.log()
    assert "INFO - Docked device type 742 subtype 1" in debug
    assert "INFO - Docked device type 568 subtype 1" in debug
    assert "INFO - Adding device" not in debug  # the station itself is no instrument
    # Everything went through the station's framing.
    station = [c for _, c in commands(gateway, "555")]
    assert "#@0,7,UL;" in station and "#@0,R,111,2048;" in station and "#@0,W,222,?;" in station
    # Healthy instruments get the framing alone: an exchange's read ends with
    # the one cycle that reports nothing, and no request drains before the next.
    for serial in ("111", "222"):
        exchanges = read_cycles(gateway, "555", serial)
        assert any(exchanges)
        for counts in exchanges:
            assert counts == [] or (counts[-1] == 0 and 0 not in counts[:-1]), (serial, counts)

    control(gateway, "undock 111")
    gateway.wait_for_log("Docked device remove 111", timeout=30)
    gateway.wait_for_log("type: 742 serial: 111  Device object is beeing destroyed", name="warning.log")
    control(gateway, "dock 111")
    wait_until(lambda: gateway.log().count("Starting loop for device 111") == 2, "111 back", gateway, 60)
    assert gateway.stop() == 0
    left = after_exit(gateway)
    assert "serial: 111  Device object is beeing destroyed" in left
    assert "serial: 222  Device object is beeing destroyed" in left


def test_an_unplugged_instrument_leaves_and_comes_back_when_plugged_in_again(gateway):
    gateway.start("--simulate", "568:23456,742:12345")
    wait_until(lambda: len(polls(gateway, "23456")) >= 2, "polls", gateway)
    control(gateway, "unplug 23456")
    gateway.wait_for_log("device loop disconnected", name="error.log")
    gateway.wait_for_log("type: 568 serial: 23456  Device object is beeing destroyed", name="warning.log")
    gateway.wait_for_log("Device 23456 loop stopped")
    gateway.wait_for_log("USB device disconnected: model id - (")
    unplugged_at = len(commands(gateway, "23456"))
    time.sleep(1.5)
    assert len(commands(gateway, "23456")) == unplugged_at  # nobody talks to it any more

    control(gateway, "replug 23456")
    wait_until(lambda: gateway.log().count("Starting loop for device 23456") == 2, "the instrument back", gateway)
    wait_until(lambda: len(polls(gateway, "23456")) >= 4, "polls again", gateway)
    assert gateway.stop() == 0
    # Registered once again: disconnected once at exit, beside the other instrument.
    left = after_exit(gateway)
    assert left.count("serial: 23456  Device object is beeing destroyed") == 1
    assert left.count("serial: 12345  Device object is beeing destroyed") == 1


def test_an_instrument_unplugged_at_exit_is_no_longer_registered(gateway):
    gateway.start("--simulate", "568:23456")
    wait_until(lambda: len(polls(gateway, "23456")) >= 1, "a poll", gateway)
    control(gateway, "unplug 23456")
    gateway.wait_for_log("USB device disconnected: model id - (")
    assert gateway.stop(signal.SIGINT) == 0
    assert "beeing destroyed" not in after_exit(gateway)


def test_a_scenario_that_cannot_be_read_stops_the_start(gateway):
    gateway.start("--simulate", "742", wait_for=None)
    assert gateway.proc.wait(timeout=20) == 2
    assert "--simulate:" in gateway.stdout()


def test_an_instrument_that_never_gives_its_serial_does_not_hold_up_the_exit(gateway):
    gateway.write("scenario.json", json.dumps({"instruments": [
        {"type": "742", "serial": "777", "faults": [{"kind": "silence", "command": "#1,N", "times": -1}]},
        {"type": "742", "serial": "12345"},
    ]}))
    gateway.start("--simulate", "@scenario.json")
    # The silent one holds the first scan in its serial loop; the exit still comes.
    started = time.monotonic()
    assert gateway.stop(timeout=30) == 0
    assert time.monotonic() - started < 20


def _threads_and_descriptors(gw):
    pid = gw.proc.pid
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def _settled_counts(gw, samples=6):
    """Threads and descriptors once the short-lived ones (identification,
    removal) are gone: the smallest of a few samples."""
    seen = []
    for _ in range(samples):
        time.sleep(0.5)
        seen.append(_threads_and_descriptors(gw))
    return min(t for t, _ in seen), min(f for _, f in seen)


def test_unplug_cycles_leave_no_threads_or_descriptors_behind(gateway):
    direct = ["301", "302", "303", "304"]
    docked = ["311", "312"]
    gateway.write("scenario.json", json.dumps({
        "instruments": [{"type": "742", "serial": s} for s in direct],
        "docks": [{"serial": "310", "subtype": "10", "slots": [{"type": "742", "serial": s} for s in docked]}]}))
    gateway.start("--simulate", "@scenario.json")

    def all_polled():
        counts = {s: len(polls(gateway, s)) for s in direct + docked}
        wait_until(lambda: all(len(polls(gateway, s)) >= counts[s] + 2 for s in counts),
                   "polls of every instrument", gateway, timeout=60)

    def cycle(number):
        control(gateway, *[f"unplug {s}" for s in direct + ["310"]])
        wait_until(lambda: gateway.log().count("USB device disconnected: model id - (") >= 5 * number,
                   "the removals", gateway, timeout=30)
        control(gateway, *[f"replug {s}" for s in direct + ["310"]])
        wait_until(lambda: all(gateway.log().count("Starting loop for device " + s) >= number + 1
                               for s in direct + docked), "every instrument back", gateway, timeout=60)
        all_polled()

    all_polled()
    cycle(1)
    once = _settled_counts(gateway)
    for number in range(2, 9):
        cycle(number)
    after = _settled_counts(gateway)
    assert after[0] <= once[0], (once, after)
    assert after[1] <= once[1], (once, after)
    assert gateway.stop() == 0


def test_the_threads_of_instruments_and_docking_stations_are_named(gateway):
    gateway.write("scenario.json", json.dumps({
        "instruments": [{"type": "742", "serial": "12345"}],
        "docks": [{"serial": "555", "subtype": "10", "slots": [{"type": "568", "serial": "222"}]}]}))
    gateway.start("--simulate", "@scenario.json")
    wait_until(lambda: len(polls(gateway, "12345")) >= 1 and len(polls(gateway, "222")) >= 1, "polls", gateway, 60)
    task = f"/proc/{gateway.proc.pid}/task"

    def names():
        found = set()
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/comm") as comm:
                    found.add(comm.read().strip())
            except OSError:
                pass
        return found
    assert {"poll 742:12345", "poll 568:222", "dock 555", "usb-monitor"} <= names(), names()
    assert gateway.stop() == 0


def thread_names(gw):
    task = f"/proc/{gw.proc.pid}/task"
    names = []
    for tid in os.listdir(task):
        try:
            with open(f"{task}/{tid}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass  # ended meanwhile
    return names


def test_a_replug_storm_of_a_docking_station_leaves_each_instrument_registered_once(gateway):
    docked = ["51", "52", "53", "54"]
    gateway.write("scenario.json", json.dumps({"docks": [{"serial": "50", "subtype": "10", "slots": [
        {"type": "742", "serial": s} for s in docked]}]}))
    gateway.start("--simulate", "@scenario.json")
    wait_until(lambda: all(len(polls(gateway, s)) >= 1 for s in docked), "polls of every docked instrument",
               gateway, timeout=90)
    # The station leaves and comes back, and an instrument leaves its slot
    # and comes back, at every moment of their identification.
    for round in range(150):
        serial = docked[round % len(docked)]
        control(gateway, "unplug 50", "replug 50")
        time.sleep((round % 5) * 0.05)
        control(gateway, f"undock {serial}", f"dock {serial}")
    token = gateway.login()

    def settled():
        reply = gateway.post({"Request": "getStatus", "token": token}, timeout=60)
        serials = sorted(entry["serial"] for entry in reply.get("Response", []))
        names = thread_names(gateway)
        polling = sorted(n for n in names if n.startswith("poll "))
        stations = [n for n in names if n.startswith("dock")]
        return (serials, polling, stations) == (docked, [f"poll 742:{s}" for s in docked], ["dock 50"])
    gateway.wait_until(settled, "each instrument once, with its threads", timeout=120)
    for serial in docked:
        polled = len(polls(gateway, serial))
        wait_until(lambda: len(polls(gateway, serial)) >= polled + 2, f"polls of {serial}", gateway)
    started = time.monotonic()
    assert gateway.stop(timeout=60) == 0
    assert time.monotonic() - started < 8
