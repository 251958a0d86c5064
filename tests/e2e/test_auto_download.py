"""The automatic download seen from outside: simulated instruments mirrored into
the local store, the catalogue database.db read with sqlite3, the store
commands and the "downloadFileStatus" messages on the WebSocket channel "UI"."""
import base64
import json
import os
import random
import signal
import sqlite3
import time
import urllib.request
from pathlib import Path

import pytest
import websocket

from small_disk import small_disk  # noqa: F401 (a fixture)
from test_instruments import control

WS_PORT = 8001

SCHEMA = [
    "CREATE TABLE file (id INTEGER PRIMARY KEY AUTOINCREMENT, onDevicePath TEXT NOT NULL, "
    "date_created TEXT NOT NULL, device_serial TEXT NOT NULL, deviceType TEXT NOT NULL, "
    "afdPath TEXT UNIQUE NOT NULL, onDeviceSize INTEGER NOT NULL, status TEXT NOT NULL, dateDownloaded TEXT, "
    "fileAddressOnDevice INTEGER NOT NULL, fileDiskOnDevice INTEGER NOT NULL)",
    "CREATE TABLE syncdate (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL UNIQUE, "
    "lastSyncDate TEXT, lastAutoFileDownloadedDate TEXT)",
    "CREATE TABLE userRequestedFile (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "device_serial TEXT NOT NULL, path TEXT NOT NULL)",
]


def content(seed, size):
    return random.Random(seed).randbytes(size)


def sim_file(path, created, data):
    return {"path": path, "created": created, "content": {"base64": base64.b64encode(data).decode()}}


def settings(gw, **auto):
    block = {"enabled": True, "filters": {"fileTypes": [], "devices": [], "startDate": ""}}
    block.update(auto)
    gw.write("config.json", json.dumps({"app": {"autoDownload": block}}))


def start(gw, instruments, link="none"):
    gw.write("scenario.json", json.dumps({"link": link, "instruments": instruments}))
    gw.start("--simulate", "@scenario.json")


def rows(gw, where="1"):
    with sqlite3.connect(gw.dir / "database.db", timeout=10) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute(f"SELECT * FROM file WHERE {where} ORDER BY id")]


def rows_if_any(gw, where="1"):
    """The rows, or none while the catalogue is not there yet (never made by this read)."""
    try:
        with sqlite3.connect(f"file:{gw.dir / 'database.db'}?mode=ro", uri=True, timeout=10) as db:
            db.row_factory = sqlite3.Row
            return [dict(r) for r in db.execute(f"SELECT * FROM file WHERE {where} ORDER BY id")]
    except sqlite3.OperationalError:
        return []


def call(gw, request, **params):
    command = {"Request": request, "token": gw.login()}
    if params:
        command["Params"] = params
    return gw.post(command, timeout=60)


def ui_client(gw):
    """A WebSocket client subscribed to the channel "UI"."""
    ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=30)
    ws.send(gw.login())
    ws.send(json.dumps({"Requests": [], "Channel": "UI"}))
    while json.loads(ws.recv()).get("Channel") != "UI":
        pass
    return ws


def status_messages(ws, until, timeout=120):
    """(arrival time, message) of every "downloadFileStatus" message until `until(message)`."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = json.loads(ws.recv())
        if message.get("Request") != "downloadFileStatus":
            continue
        seen.append((time.monotonic(), message))
        if until(message):
            return seen
    raise AssertionError(f"no final message within {timeout}s: {seen}")


def test_two_instruments_are_mirrored_byte_for_byte_with_filters(gateway):
    files = {
        "12345": [("/L001/M001.WAV", "2024-05-06 07:08:08", content(1, 70000)),
                  ("/L001/M002.KVL", "2024-05-06 07:08:10", content(2, 3000)),
                  ("/ROOT.KVL", "2024-06-01 00:00:00", content(3, 140000)),
                  ("/OLD.KVL", "2023-12-31 23:59:58", content(4, 100)),
                  ("/NOTE.TXT", "2024-06-02 10:00:00", content(5, 50))],
        "23456": [("/DATA/A.KVL", "2024-02-01 12:00:00", content(6, 200000)),
                  ("/DATA/B.WAV", "2024-02-01 12:00:02", content(7, 10))],
    }
    settings(gateway, filters={"fileTypes": ["kvl", "WAV"], "devices": [], "startDate": "2024-01-01"})
    start(gateway, [{"type": "742", "serial": serial, "files": [sim_file(*f) for f in listed]}
                    for serial, listed in files.items()])
    expected = {(serial, path): (created, data) for serial, listed in files.items()
                for path, created, data in listed if not path.endswith(".TXT") and not created.startswith("2023")}

    def mirrored():
        done = {(r["device_serial"], r["onDevicePath"]) for r in rows(gateway, "status = 'downloaded'")}
        return set(expected) <= done

    gateway.wait_until(mirrored, "every file mirrored", timeout=60)
    root = gateway.dir / "afd"
    ours = [r for r in rows(gateway) if (r["device_serial"], r["onDevicePath"]) in expected]
    assert len(ours) == len(expected)
    for row in ours:
        created, data = expected[(row["device_serial"], row["onDevicePath"])]
        folder, name = row["onDevicePath"].rsplit("/", 1)
        stem, ext = name.split(".")
        local = root / row["device_serial"] / folder.strip("/") / f"{stem}_{created.replace(' ', '_').replace(':', '-')}.{ext}"
        assert Path(row["afdPath"]) == local
        assert local.read_bytes() == data
        assert (row["status"], row["date_created"], row["onDeviceSize"]) == ("downloaded", created, len(data))
    # Filtered out by type and by start date.
    assert not rows(gateway, "onDevicePath IN ('/NOTE.TXT', '/OLD.KVL')")
    assert all(r["onDevicePath"].endswith((".KVL", ".WAV")) for r in rows(gateway))

    with sqlite3.connect(gateway.dir / "database.db") as db:
        tables = [sql for (sql,) in db.execute("SELECT sql FROM sqlite_master WHERE type = 'table' "
                                               "AND name != 'sqlite_sequence' ORDER BY rowid")]
        synced = dict(db.execute("SELECT device_serial, lastSyncDate FROM syncdate"))
    assert tables == SCHEMA
    assert sorted(synced) == ["12345", "23456"]

    listing = {entry["serial"]: entry for entry in call(gateway, "getFileListFromServer")["Response"]}
    assert {"/L001/M001.WAV", "/L001/M002.KVL", "/ROOT.KVL"} <= {f["path"] for f in listing["12345"]["files"]}
    narrowed = call(gateway, "getFileListFromServer", types=["M001.WAV"])["Response"]
    assert [f["path"] for e in narrowed if e["serial"] == "12345" for f in e["files"]
            if f["status"] in ("downloaded", "deleted")] == ["/L001/M001.WAV"]


def test_progress_messages_on_the_ui_channel_are_throttled(gateway):
    data = content(11, 600000)
    settings(gateway, enabled=False)
    start(gateway, [{"type": "742", "serial": "12345", "files": [sim_file("/BIG.KVL", "2024-03-01 10:00:00", data)]}],
          link={"profile": "usb-full-speed", "bytesPerSecond": 60000})
    gateway.wait_for_log("Starting WebSocket server without SSL")
    ws = ui_client(gateway)
    assert call(gateway, "setAfdConfig", enabled=True)["Status"] == "ok"
    seen = status_messages(ws, lambda m: m["Response"]["status"] == "downloaded")
    downloading = [t for t, m in seen if m["Response"]["status"] == "downloading"]
    assert len(downloading) >= 2
    assert all(b - a > 3.5 for a, b in zip(downloading, downloading[1:]))
    final = seen[-1][1]
    assert list(final["Response"]) == ["serial", "path", "size", "dateCreated", "afdPath", "status", "dateDownloaded"]
    assert list(final) == ["Request", "Response"]
    assert Path(final["Response"]["afdPath"]).read_bytes() == data
    first = seen[0][1]["Response"]
    assert list(first) == ["serial", "path", "size", "dateCreated", "afdPath", "status", "downloadedSize"]


def test_unplug_mid_file_leaves_it_disconnected_and_a_replug_completes_it(gateway):
    data = content(21, 400000)
    settings(gateway)
    start(gateway, [{"type": "742", "serial": "12345", "files": [sim_file("/A.KVL", "2024-03-01 10:00:00", data)]}],
          link={"profile": "usb-full-speed", "bytesPerSecond": 60000})
    part = gateway.wait_until(lambda: [p for p in (gateway.dir / "afd").rglob("*.part") if p.stat().st_size > 100000],
                      "a partial copy")[0]
    control(gateway, "unplug 12345")
    gateway.wait_until(lambda: [r for r in rows(gateway) if r["status"] == "disconnected"], "a disconnected row")
    assert part.stat().st_size < len(data)
    control(gateway, "replug 12345")
    gateway.wait_until(lambda: rows(gateway, "status = 'downloaded'"), "the completed copy", timeout=120)
    assert Path(rows(gateway)[0]["afdPath"]).read_bytes() == data


def test_kill_during_a_download_leaves_no_unfinished_row_and_no_false_copy(gateway):
    data = content(31, 400000)
    settings(gateway)
    instruments = [{"type": "742", "serial": "12345", "files": [sim_file("/A.KVL", "2024-03-01 10:00:00", data)]}]
    start(gateway, instruments, link={"profile": "usb-full-speed", "bytesPerSecond": 60000})
    gateway.wait_until(lambda: rows(gateway, "status = 'downloading'"), "a download under way")
    gateway.proc.send_signal(signal.SIGKILL)
    gateway.proc.wait()
    assert not rows(gateway, "status = 'downloaded'")
    # Restarted without the instrument: nothing is left "downloading" or "current".
    gateway.write("scenario.json", json.dumps({"instruments": []}))
    gateway.start("--simulate", "@scenario.json")
    assert [r["status"] for r in rows(gateway)] == ["disconnected"]
    gateway.stop()
    start(gateway, instruments, link={"profile": "usb-full-speed", "bytesPerSecond": 60000})
    gateway.wait_until(lambda: rows(gateway, "status = 'downloaded'"), "the resumed copy", timeout=120)
    assert Path(rows(gateway)[0]["afdPath"]).read_bytes() == data


def prefilled_store(gw):
    """A catalogue and store of instrument 12345, made before the start."""
    root = gw.dir / "afd" / "12345" / "A"
    root.mkdir(parents=True)
    stored = root / "B_2024-01-01_00-00-00.KVL"
    stored.write_bytes(content(41, 3000))
    other = gw.dir / "afd" / "12345" / "C_2024-01-02_00-00-00.WAV"
    other.write_bytes(content(42, 2000))
    with sqlite3.connect(gw.dir / "database.db") as db:
        for sql in SCHEMA:
            db.execute(sql)
        insert = ("INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, "
                  "status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)")
        db.execute(insert, ("/A/B.KVL", "2024-01-01 00:00:00", "12345", "KV 742", str(stored), 3000, "downloaded",
                            "2024-01-01 00:00:00.000000", 5))
        db.execute(insert, ("/C.WAV", "2024-01-02 00:00:00", "12345", "KV 742", str(other), 2000, "downloaded",
                            "2024-01-03 10:11:12.123456", 6))
        db.execute(insert, ("/D.KVL", "2024-01-04 00:00:00", "12345", "KV 742", str(other) + "x", 99, "failed",
                            None, 7))
        db.execute("INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) VALUES (?, ?, ?)",
                   ("12345", "2024-01-05 01:02:03.500000", "2024-01-02 00:00:00"))
    return stored, other


def test_store_commands_without_an_instrument(gateway):
    stored, other = prefilled_store(gateway)
    settings(gateway, enabled=False)
    gateway.write("scenario.json", json.dumps({"instruments": []}))
    gateway.start("--simulate", "@scenario.json")
    gateway.wait_for_log("Starting WebSocket server without SSL")

    listing = call(gateway, "getFileListFromServer")
    assert listing["Status"] == "ok"
    assert listing["Response"] == [{
        "serial": "12345", "type": "KV 742",
        "files": [
            {"path": "/A/B.KVL", "size": 3000, "dateCreated": "2024-01-01 00:00:00",
             "dateDownloaded": "2024-01-01 00:00:00", "afdPath": str(stored), "status": "downloaded"},
            {"path": "/C.WAV", "size": 2000, "dateCreated": "2024-01-02 00:00:00",
             "dateDownloaded": "2024-01-03 10:11:12", "afdPath": str(other), "status": "downloaded"},
            {"path": "/D.KVL", "size": 99, "dateCreated": "2024-01-04 00:00:00", "status": "failed"}],
        "afdSyncDate": "2024-01-05 01:02:03.500000"}]

    refused = call(gateway, "setAfdConfig", storageLimit=1, storageLimitUnit="kb", enabled=True)
    assert refused["StatusMessage"] == ("The selected size limit 1 kb is smaller than the size of the downloaded "
                                        "files 5000 bytes. Please remove files first to change the limit.")
    assert "autoDownload" not in json.loads((gateway.dir / "config.json").read_text())["app"] or \
        json.loads((gateway.dir / "config.json").read_text())["app"]["autoDownload"]["enabled"] is False
    for params, text in [({"storageLimit": "5", "storageLimitUnit": "gb"}, 'The "storageLimit" parameter must be a number'),
                         ({"path": "relative/afd"}, "Invalid path"),
                         ({"path": "/proc/afd"}, "Invalid path")]:
        assert call(gateway, "setAfdConfig", **params)["StatusMessage"] == text
    accepted = call(gateway, "setAfdConfig", storageLimit=2.0, storageLimitUnit="mb", enableStorageClearing=True)
    assert accepted["Status"] == "ok"
    storage = json.loads((gateway.dir / "config.json").read_text())["app"]["autoDownload"]["storageClearing"]["storage"]
    assert storage == {"value": 2.0, "unit": "mb", "enabled": True}

    assert call(gateway, "downloadToServer", device="12345", value="/A/B.KVL")["StatusMessage"] == "Device not found"
    # A stored copy is served without the instrument, whole even with an offset.
    fetch = {"Request": "downloadFile", "token": gateway.login(),
             "Params": {"device": 12345, "mode": "byPath", "value": "/A/B.KVL", "offset": 1000}}
    request = urllib.request.Request("http://127.0.0.1:8000/", data=json.dumps(fetch).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as reply:
        assert 'filename="B.KVL"' in reply.headers["Content-Disposition"]
        assert reply.read() == stored.read_bytes()
    fetch["Params"]["forceDownload"] = True
    assert gateway.post(fetch, timeout=60)["StatusMessage"] == "Device not found"
    assert call(gateway, "deleteFromServer", value=str(stored))["StatusMessage"] == 'The "device" parameter is missing'

    ws = ui_client(gateway)
    assert call(gateway, "deleteFromServer", device=12345, value=str(stored))["Status"] == "ok"
    message = status_messages(ws, lambda m: True)[0][1]
    assert message == {"Request": "downloadFileStatus", "Response": {
        "serial": "12345", "path": "/A/B.KVL", "size": 3000, "dateCreated": "2024-01-01 00:00:00",
        "afdPath": str(stored), "status": "deleted"}}
    assert not stored.exists()
    assert [r["status"] for r in rows(gateway, "onDevicePath = '/A/B.KVL'")] == ["deleted"]
    assert call(gateway, "deleteFromServer", device="12345", value=str(stored))["StatusMessage"] == "File not found"
    # Only catalogued copies can be named.
    assert call(gateway, "deleteFromServer", device="12345", value=str(gateway.dir / "config.json"))[
        "StatusMessage"] == "File not found"
    assert (gateway.dir / "config.json").exists()


def test_a_damaged_catalogue_is_moved_aside(gateway):
    gateway.write("database.db", "this is not a database" * 100)
    gateway.write("scenario.json", json.dumps({"instruments": []}))
    gateway.start("--simulate", "@scenario.json")
    gateway.wait_for_log("is damaged", name="error.log")
    assert list(gateway.dir.glob("database.db.damaged-*"))
    assert rows(gateway) == []


def test_settings_of_the_wrong_type_are_refused_and_repaired_at_load(gateway):
    # A document that an older version let "setAfdConfig" store.
    gateway.write("config.json", json.dumps({"app": {"autoDownload": {
        "enabled": "yes", "deleteAfterDownload": 1, "filters": []}}}))
    gateway.start()
    for path in ("enabled", "deleteAfterDownload", "filters"):
        assert (f"The stored setting app.autoDownload.{path} has the wrong kind or is out of range; "
                "using the built-in value") in gateway.log("warning.log")
    document = gateway.post({"Request": "getConfig"})["Response"]
    block = document["app"]["autoDownload"]
    assert (block["enabled"], block["deleteAfterDownload"]) == (False, False)
    assert block["filters"] == {"fileTypes": [], "devices": [], "startDate": ""}

    saved = (gateway.dir / "config.json").read_text()
    for params, path in [({"enabled": "yes"}, "enabled"),
                         ({"deleteAfterDownload": 1}, "deleteAfterDownload"),
                         ({"filters": []}, "filters"),
                         ({"filters": {"devices": "12345"}}, "filters.devices"),
                         ({"enabled": True, "storageTimeLimit": -5, "storageTimeUnit": "days"},
                          "storageClearing.date.value")]:
        reply = call(gateway, "setAfdConfig", **params)
        assert reply["StatusMessage"] == f"Invalid configuration: app.autoDownload.{path}", params
    assert (gateway.dir / "config.json").read_text() == saved
    assert gateway.post({"Request": "getConfig"})["Response"] == document

    # The settings page sends the whole document back: it is taken.
    assert call(gateway, "setAfdConfig", enabled=True, filters={"fileTypes": ["KVL"], "devices": [],
                                                                 "startDate": ""})["Status"] == "ok"
    document = gateway.post({"Request": "getConfig"})["Response"]
    document["ui"]["darkMode"] = True
    reply = gateway.post({"Request": "setConfig", "token": gateway.login(), "Params": document})
    assert reply["Status"] == "ok", reply
    assert json.loads((gateway.dir / "config.json").read_text()) == document


def stamp(created):
    return created.replace(" ", "_").replace(":", "-")


def test_hostile_names_land_inside_the_store_and_never_reach_a_command(gateway):
    created = "2024-03-01 10:00:00"
    raw = {  # names as the instrument lists them -> the copy below <root>/12345
        ("../..", "a/b.KVL"): (content(51, 3000), f"__/__/a_b_{stamp(created)}.KVL"),
        ("../A.KVL",): (content(52, 2000), f"_{stamp(created)}."),  # the stem ends at the first "."
        ("X;Y.KVL",): (content(53, 1000), f"X;Y_{stamp(created)}.KVL"),
        ("A,B.KVL",): (content(54, 1000), f"A,B_{stamp(created)}.KVL"),
        ("C/D.KVL",): (content(55, 500), f"C_D_{stamp(created)}.KVL"),
        ("N.KVL",): (content(56, 700), f"N_{stamp(created)}.KVL"),
    }
    # /C/D.KVL is older than the window, so it is never downloaded: only the
    # root file named "C/D.KVL" is, and deleting that one must not delete it.
    files = [{"path": list(names), "created": created, "content": {"base64": base64.b64encode(data).decode()}}
             for names, (data, _) in raw.items()]
    files.append(sim_file("/C/D.KVL", "2023-01-01 00:00:00", content(57, 400)))
    settings(gateway, deleteAfterDownload=True, filters={"fileTypes": [], "devices": [], "startDate": "2024-01-01"})
    # Setups on another disk: the working disk holds only these files.
    start(gateway, [{"type": "742", "serial": "12345", "setupDisk": 1, "files": files}])

    gateway.wait_until(lambda: len(rows(gateway, "status = 'downloaded'")) == len(raw), "every file mirrored", timeout=60)
    root = gateway.dir / "afd"
    by_path = {r["onDevicePath"]: r for r in rows(gateway, "status = 'downloaded'")}
    assert set(by_path) == {"/" + "/".join(names) for names in raw}
    for names, (data, local) in raw.items():
        row = by_path["/" + "/".join(names)]
        assert Path(row["afdPath"]) == root / "12345" / local
        assert Path(row["afdPath"]).read_bytes() == data
    # Nothing was written outside the store.
    copies = {p for p in gateway.dir.rglob(f"*{stamp(created)}*")}
    assert copies and all(p.resolve().is_relative_to(root.resolve()) for p in copies)

    # The plain file is deleted after its download; a name that would change
    # the command, or that a path cannot name, is never sent, nor is the file
    # being recorded (the instrument measures from its registration on).
    gateway.wait_until(lambda: any(t == '#D,e,N.KVL;' for _, _, d, t in gateway.wire() if d == ">"), "the delete")
    deletes = [t for _, _, d, t in gateway.wire() if d == ">" and t.startswith("#D,e")]
    assert deletes == ["#D,e,N.KVL;"]
    gateway.wait_for_log("not allowed in an instrument command", name="error.log")
    # Both files listed as /C/D.KVL are still on the instrument.
    listed = call(gateway, "getFileList", devices=["12345"])["Response"][0]["files"]
    assert [f["name"] for f in listed].count("/C/D.KVL") == 2


def test_the_file_being_recorded_stays_current_until_the_recording_ends(gateway):
    settings(gateway, filters={"fileTypes": ["KVL"], "devices": [], "startDate": ""})
    start(gateway, [{"type": "742", "serial": "12345", "files": [], "measuring": True,
                     "recording": {"loggerBytesPerSecond": 4000}}])

    def current():
        found = rows(gateway, "status = 'current' AND dateDownloaded IS NOT NULL")
        return found and Path(found[0]["afdPath"]).exists() and found[0]
    first = gateway.wait_until(current, "a current row with its copy", timeout=60)
    assert first["onDevicePath"].endswith(".KVL")
    assert Path(first["afdPath"]).stat().st_size == first["onDeviceSize"] > 0

    assert call(gateway, "stopMeasurement", devices=["12345"])["Status"] == "ok"
    done = gateway.wait_until(lambda: rows(gateway, "status = 'downloaded'"), "the completed copy", timeout=150)
    [row] = done
    assert (row["id"], row["afdPath"]) == (first["id"], first["afdPath"])
    assert row["onDeviceSize"] > first["onDeviceSize"]
    fetch = {"Request": "downloadFile", "token": gateway.login(),
             "Params": {"device": "12345", "mode": "byPath", "value": row["onDevicePath"], "forceDownload": True}}
    request = urllib.request.Request("http://127.0.0.1:8000/", data=json.dumps(fetch).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as reply:
        on_instrument = reply.read()
    assert len(on_instrument) == row["onDeviceSize"]
    assert Path(row["afdPath"]).read_bytes() == on_instrument
    # The instrument was asked by the file's address; the answers' last field told the state.
    states = [t for _, _, d, t in gateway.wire() if d == "<" and t.startswith("#D,R,")]
    assert states[0].endswith(",0;") and states[-1].endswith(",1;")


def test_a_file_that_failed_before_its_row_is_taken_up_by_the_next_pass(gateway):
    older, newer = content(61, 3000), content(62, 3000)
    # WAV files: the logger file the instrument records from its registration on stays out.
    settings(gateway, filters={"fileTypes": ["WAV"], "devices": [], "startDate": ""})
    # The first state query is answered with garbage: the older file fails
    # before it has a row, the newer one is mirrored in the same pass.
    start(gateway, [{"type": "742", "serial": "12345",
                     "files": [sim_file("/OLDER.WAV", "2024-03-01 10:00:00", older),
                               sim_file("/NEWER.WAV", "2024-03-02 10:00:00", newer)],
                     "faults": [{"kind": "replace", "command": "#D,R", "text": "#1,?;", "times": 1}]}])
    gateway.wait_until(lambda: rows(gateway, "status = 'downloaded'"), "the newer file", timeout=60)
    assert [r["onDevicePath"] for r in rows(gateway)] == ["/NEWER.WAV"]
    gateway.wait_for_log("Auto downloader failed for device: 12345", name="error.log")
    gateway.wait_until(lambda: len(rows(gateway, "status = 'downloaded'")) == 2, "the older file", timeout=150)
    stored = {r["onDevicePath"]: Path(r["afdPath"]).read_bytes() for r in rows(gateway)}
    assert stored == {"/OLDER.WAV": older, "/NEWER.WAV": newer}


@pytest.mark.parametrize("refusal", ["full-disk", "read-only-store"])
def test_a_disk_that_takes_nothing_at_start_pauses_the_automatic_download_until_it_does(gateway, small_disk,
                                                                                          refusal):
    data = content(71, 20000)
    store = gateway.dir / "medium" / "afd" if refusal == "read-only-store" else gateway.dir / "afd"
    settings(gateway, path=str(store))
    gateway.write("scenario.json", json.dumps({"instruments": [
        {"type": "742", "serial": "12345", "setupDisk": 1,
         "files": [sim_file("/A.KVL", "2024-03-01 10:00:00", data)]}]}))
    if refusal == "full-disk":
        small_disk.fill()
    else:
        medium = small_disk.read_only_folder("medium")
    # On a full disk the log takes nothing either: the API tells when the gateway is up.
    gateway.start("--simulate", "@scenario.json", wait_for=None)

    def answers():
        try:
            return gateway.post({"Request": "getVersion"}, timeout=2)["Status"] == "ok"
        except OSError:
            return False
    gateway.wait_until(answers, "the API", timeout=60)
    token = gateway.login()

    def polled():
        reply = gateway.post({"Request": "getResults", "token": token})
        return any(entry["serial"] == "12345" and entry.get("results") for entry in reply.get("Response", []))
    gateway.wait_until(polled, "readings of the instrument")
    paused = call(gateway, "getFileListFromServer")
    cause = {"full-disk": "database or disk is full",
             "read-only-store": f"filesystem error: cannot create directories: Read-only file system [{store}]"}
    assert (paused["Status"], paused["StatusMessage"]) == (
        "error", f"Automatic download is paused: the local store cannot be opened ({cause[refusal]})")
    assert not rows_if_any(gateway)

    # Within 30 s of the disk taking files again the store opens and the
    # instrument is mirrored.
    if refusal == "full-disk":
        small_disk.free()
    else:
        small_disk.writable(medium)
    [row] = gateway.wait_until(lambda: rows_if_any(gateway, "status = 'downloaded'"), "the mirrored file", timeout=60)
    assert Path(row["afdPath"]).read_bytes() == data
    assert Path(row["afdPath"]).is_relative_to(store)
    assert call(gateway, "getFileListFromServer")["Status"] == "ok"
    assert gateway.stop() == 0
    assert "INFO - The local store (catalogue " + str(gateway.dir / "database.db") + \
        ") is open; automatic download resumes" in gateway.log()


def test_deleting_a_stopped_transfer_deletes_its_unfinished_part(gateway):
    copy = gateway.dir / "afd" / "12345" / "A_2024-03-01_10-00-00.KVL"
    part = Path(str(copy) + ".part")
    part.parent.mkdir(parents=True)
    part.write_bytes(content(81, 700))
    with sqlite3.connect(gateway.dir / "database.db") as db:
        for sql in SCHEMA:
            db.execute(sql)
        db.execute("INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, "
                   "status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                   ("/A.KVL", "2024-03-01 10:00:00", "12345", "KV 742", str(copy), 2000, "downloading", None, 5))
    settings(gateway, enabled=False)
    gateway.write("scenario.json", json.dumps({"instruments": []}))
    gateway.start("--simulate", "@scenario.json")
    assert [r["status"] for r in rows(gateway)] == ["disconnected"]
    assert call(gateway, "deleteFromServer", device="12345", value=str(copy))["Status"] == "ok"
    assert not part.exists() and not copy.exists()
    assert [r["status"] for r in rows(gateway)] == ["deleted"]
    assert gateway.stop() == 0
    assert f"INFO - Afd removed file: {part}" in gateway.log()
    assert "Afd file not found" not in gateway.log("warning.log")


def named_threads(gw):
    """The names of the gateway's threads."""
    names = []
    for task in (Path("/proc") / str(gw.proc.pid) / "task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass
    return names


def test_unplugging_and_replugging_leaves_one_mirroring_thread_per_instrument(gateway):
    # Direct instruments only: a docking station plugged in again is the
    # station's own concern, and its docked instruments come through addDevice
    # as these do.
    serials = ["101", "102", "103", "104"]
    settings(gateway)
    files = [sim_file(f"/F{i}.KVL", f"2024-03-0{i + 1} 10:00:00", content(80 + i, 2000)) for i in range(3)]
    gateway.write("scenario.json", json.dumps({
        "instruments": [{"type": "742", "serial": s, "setupDisk": 1, "files": files} for s in serials]}))
    gateway.start("--simulate", "@scenario.json")
    everyone = serials

    def registrations():
        debug = gateway.log()
        return {s: (debug.count(f"Starting loop for device {s}"),
                    debug.count(f"Auto downloader initialized for device: {s}")) for s in everyone}

    def registered(times):
        return all(afd >= times for _, afd in registrations().values())

    gateway.wait_until(lambda: registered(1), "every instrument registered", timeout=60)
    gateway.wait_until(lambda: len(rows(gateway, "status = 'downloaded'")) == 3 * len(everyone), "the first passes",
                       timeout=60)
    time.sleep(2)
    descriptors_once = len(os.listdir(f"/proc/{gateway.proc.pid}/fd"))

    cycles = 4
    for cycle in range(cycles):
        control(gateway, *[f"unplug {s}" for s in serials])
        time.sleep(1)
        control(gateway, *[f"replug {s}" for s in serials])
        try:
            gateway.wait_until(lambda: registered(cycle + 2), f"every instrument back after cycle {cycle + 1}",
                               timeout=90)
        except AssertionError as e:
            raise AssertionError(f"{e}; (polled, mirrored) per instrument: {registrations()}") from None

    # Passes per minute as with the instruments plugged once: one per pause
    # of 60 s, from the one thread of each.
    def passes():
        debug = gateway.log()
        return {s: debug.count(f"Auto downloader finished sync for device: {s}") for s in everyone}
    counted = passes()
    time.sleep(62)
    assert all(after - counted[s] <= 2 for s, after in passes().items()), (counted, passes())

    names = named_threads(gateway)
    assert sorted(n for n in names if n.startswith("afd ")) == sorted(f"afd {s}" for s in everyone)
    assert sorted(n for n in names if n.startswith("afd-old ")) == sorted(f"afd-old {s}" for s in everyone)
    assert len(os.listdir(f"/proc/{gateway.proc.pid}/fd")) <= descriptors_once + 2
    started = time.monotonic()
    assert gateway.stop() == 0
    assert time.monotonic() - started < 5
