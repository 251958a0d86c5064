"""The one-hour history in buffer.db, seen with the sqlite3 client: a row per
second per instrument, kept over a restart, with the gap filled by empty
entries."""
import sqlite3
import subprocess
import time

from small_disk import small_disk  # noqa: F401 (a fixture)


def rows(gw, serial):
    """(timestamp, entry is empty) of every stored second of one instrument, in order."""
    out = subprocess.run(
        ["sqlite3", str(gw.dir / "buffer.db"),
         f"SELECT timestamp, value IS NULL OR CAST(value AS TEXT) = 'null' FROM buffer WHERE serial = '{serial}' ORDER BY timestamp;"],
        check=True, capture_output=True, text=True).stdout
    return [(float(t), empty == "1") for t, empty in (line.split("|") for line in out.split())]


def one_a_second(stamps):
    """Entries about a second apart: no second left out, none stored twice."""
    steps = [b - a for a, b in zip(stamps, stamps[1:])]
    return all(0.5 <= step <= 1.5 for step in steps)


def test_history_has_a_row_per_second_and_survives_a_restart_with_the_gap_filled(gateway):
    gateway.start("--simulate", "742:12345,561:23456")
    time.sleep(6)
    assert gateway.stop() == 0
    first = {serial: rows(gateway, serial) for serial in ("12345", "23456")}
    for serial, stored in first.items():
        stamps = [t for t, _ in stored]
        assert len(stamps) >= 4, serial
        assert one_a_second(stamps), (serial, stamps)
        assert sum(not empty for _, empty in stored) >= 3, serial

    time.sleep(4)  # the gateway is away for a few seconds
    gateway.start("--simulate", "742:12345,561:23456")
    time.sleep(3)
    assert gateway.stop() == 0
    for serial, before in first.items():
        after = rows(gateway, serial)
        assert after[:len(before)] == before, serial  # the history of the first run is still there
        stamps = [t for t, _ in after]
        assert stamps[-1] - before[-1][0] > 4, serial
        assert len(after) >= len(before) + 4, serial
        gap = [empty for t, empty in after if before[-1][0] + 0.5 < t < before[-1][0] + 4]
        assert gap and all(gap), serial  # the seconds the gateway was away are empty entries
        assert not after[-1][1] or not after[-2][1], serial  # readings again after the restart


def test_seconds_the_full_disk_refused_are_written_once_it_has_space_and_survive_a_restart(gateway, small_disk):
    gateway.start("--simulate", "742:12345")
    time.sleep(3)
    small_disk.fill()
    time.sleep(8)  # seconds that buffer.db cannot take
    small_disk.free()
    gateway.wait_for_log("Wrote the rows of the history that", timeout=45)
    assert gateway.stop() == 0
    first = rows(gateway, "12345")
    stamps = [t for t, _ in first]
    assert stamps[-1] - stamps[0] > 12
    assert one_a_second(stamps), stamps  # no second lost

    gateway.start("--simulate", "742:12345")
    time.sleep(2)
    assert gateway.stop() == 0
    assert rows(gateway, "12345")[:len(first)] == first


def test_every_second_of_a_full_disk_outlasting_a_retry_is_kept_for_every_instrument(gateway, small_disk):
    # The rows held back are tried again while the disk is still full: that
    # try must leave them as they were for the one that succeeds.
    serials = [str(31001 + i) for i in range(8)]
    gateway.start("--simulate", ",".join(f"742:{serial}" for serial in serials))
    time.sleep(3)
    small_disk.fill()
    time.sleep(40)  # past the first try again, which the full disk refuses
    small_disk.free()
    gateway.wait_for_log("Wrote the rows of the history that", timeout=45)
    assert gateway.stop() == 0
    unnamed = subprocess.run(["sqlite3", str(gateway.dir / "buffer.db"),
                              "SELECT count(*) FROM buffer WHERE serial NOT IN (%s);"
                              % ",".join(f"'{serial}'" for serial in serials)],
                             check=True, capture_output=True, text=True).stdout.strip()
    assert unnamed == "0"
    first = {serial: rows(gateway, serial) for serial in serials}
    for serial, stored in first.items():
        stamps = [t for t, _ in stored]
        assert stamps[-1] - stamps[0] > 45, serial
        assert one_a_second(stamps), (serial, stamps)

    gateway.start("--simulate", ",".join(f"742:{serial}" for serial in serials))
    time.sleep(2)
    assert gateway.stop() == 0
    assert "unreadable rows" not in gateway.log("error.log")
    for serial, stored in first.items():
        assert rows(gateway, serial)[:len(stored)] == stored, serial


def full_hour(gw, serials, gone):
    """An hour of one-second rows in buffer.db for each of serials (its last
    stored reading again and again) and for `gone` instruments no longer
    plugged in (empty seconds), ending a few seconds ago."""
    db = sqlite3.connect(gw.dir / "buffer.db")
    last = dict(db.execute("SELECT serial, value FROM buffer WHERE length(value) > 8 AND timestamp = "
                           "(SELECT max(timestamp) FROM buffer AS b WHERE b.serial = buffer.serial "
                           "AND length(b.value) > 8)").fetchall())
    assert set(last) == set(serials), last.keys()
    end = time.time() - 3
    db.execute("DELETE FROM buffer")
    rows = [(serial, end - i, value) for serial, value in last.items() for i in range(3599, -1, -1)]
    rows += [(f"G{n:04d}", end - i, b"null") for n in range(gone) for i in range(3599, -1, -1)]
    db.executemany("INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)", rows)
    db.commit()
    db.close()


def test_after_a_restart_over_a_full_hour_every_instrument_has_values_as_soon_as_it_is_polled(gateway):
    # The stored hour (here of 60 instruments and of 240 gone meanwhile) must
    # not hold back the first readings of the instruments that connect.
    serials = [str(41001 + i) for i in range(60)]
    scenario = ",".join(f"742:{serial}" for serial in serials)
    gateway.start("--simulate", scenario)
    gateway.wait_until(lambda: len(with_values(gateway, gateway.login())) == len(serials), "values", timeout=30)
    time.sleep(1)
    assert gateway.stop() == 0
    full_hour(gateway, serials, gone=240)

    gateway.start("--simulate", scenario)
    ready = time.monotonic()
    token = gateway.login()
    first = {}
    while len(first) < len(serials) and time.monotonic() < ready + 30:
        for serial in with_values(gateway, token):
            first.setdefault(serial, time.monotonic() - ready)
        time.sleep(0.05)
    assert set(first) == set(serials)
    # Without the stored hour they come within about a second of "ready".
    assert max(first.values()) < 3, first
    # The hour is there behind them.
    reply = gateway.post({"Request": "getResultsHistory", "token": token,
                          "Params": {"period": 3600, "results": ["LAFmax"]}}, timeout=60)
    records = {record["serial"]: record for record in reply["Response"] if "serial" in record}
    for serial in serials:
        assert len(records[serial]["results"][0]["values"]) == 3600, serial
    assert gateway.stop() == 0


def with_values(gw, token):
    reply = gw.post({"Request": "getResults", "token": token})
    return {entry.get("serial") for entry in reply.get("Response", []) if entry.get("results")}
