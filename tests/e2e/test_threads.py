"""The threads of a busy gateway: direct and docked instruments, a weather station, WebSocket and
MQTT clients, a cloud link to a fake service, automatic download and a file download under way.
Every thread is named (for `top -H` and stack dumps), and a stop signal still ends the gateway
promptly."""
import json
import os
import signal
import subprocess
import time

import websocket

from test_auto_download import WS_PORT
from test_cloud_link import CloudServer, install_cloud, pki  # noqa: F401 (a fixture)
from test_file_actions import instrument
from test_mqtt import broker  # noqa: F401 (a fixture)

BIG = [("/BIG.KVL", b"\x01" * 3_000_000)]


def thread_names(pid):
    """{thread id: name} of every thread of the process."""
    task = f"/proc/{pid}/task"
    names = {}
    for tid in os.listdir(task):
        try:
            with open(f"{task}/{tid}/comm") as comm:
                names[tid] = comm.read().strip()
        except OSError:
            pass  # ended meanwhile
    return names


def test_every_thread_of_a_busy_gateway_is_named_and_a_stop_ends_them_all(gateway, pki, broker):  # noqa: F811
    cloud = CloudServer(pki, "cloud")
    mq = broker()
    try:
        install_cloud(gateway, pki, cloud.port)
        gateway.write("config.json", json.dumps({"app": {
            "autoDownload": {"enabled": True, "filters": {"fileTypes": [], "devices": [], "startDate": ""}},
            "mqtt": {"enabled": True, "username": "", "port": mq.port, "host": "127.0.0.1", "ssl": False}}}))
        gateway.write("scenario.json", json.dumps({
            "link": "usb-full-speed",
            "instruments": [instrument("12345", files=BIG, measuring=True,
                                       recording={"loggerBytesPerSecond": 20000})],
            "docks": [{"serial": "555", "subtype": "10", "slots": [{"type": "742", "serial": "222"}]}],
            "meteo": {"serial": "00123"}}))
        gateway.start("--simulate", "@scenario.json")
        conn = cloud.accept()
        assert conn.ask(b"#1,N?;", 10) == b"#1,N12345;"
        gateway.wait_for_log(f"mqtt publisher created on 127.0.0.1:{mq.port} with result 0")
        token = gateway.login()
        reply = gateway.post({"Request": "addMqttTopic", "token": token, "Params": {
            "Topic": "gw/version", "Requests": [{"Request": "getVersion", "Interval": 500}]}})
        assert reply["Status"] == "ok", reply
        assert mq.receive("gw/version", 1)

        ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=30)
        ws.send(token)
        ws.send(json.dumps({"Requests": [{"Request": "getVersion", "Interval": 500}], "Channel": "version"}))
        assert ws.recv()

        # A file being recorded is followed until the measurement stops: a download under way.
        body = json.dumps({"Request": "downloadFile", "token": token,
                           "Params": {"device": "12345", "mode": "current", "value": "KVL"}})
        out = gateway.dir / "current.bin"
        client = subprocess.Popen(["curl", "-sS", "-o", str(out), "-H", "Content-Type: application/json",
                                   "--data-binary", body, "http://127.0.0.1:8000/"])
        gateway.wait_until(lambda: out.exists() and out.stat().st_size > 0, "the first bytes of the recording")
        # Automatic download mirrors the instruments meanwhile.
        gateway.wait_until(lambda: "afd 12345" in thread_names(gateway.proc.pid).values()
                           and "afd 222" in thread_names(gateway.proc.pid).values(), "the mirroring threads")
        gateway.wait_until(lambda: "meteo 00123" in thread_names(gateway.proc.pid).values(), "the weather station")

        names = thread_names(gateway.proc.pid)
        unnamed = [tid for tid, name in names.items() if name == "quorral" and int(tid) != gateway.proc.pid]
        assert not unnamed, " | ".join(sorted(names.values()))
        expected = {"poll 742:12345", "poll 742:222", "dock 555", "meteo 00123", "cloud 12345", "afd 12345",
                    "afd-settings", "mqtt", "mqtt-channel", "broadcast", "ws-loop", "ws-channel", "api-loop",
                    "file reply", "store"}
        assert expected <= set(names.values()), sorted(names.values())

        started = time.monotonic()
        assert gateway.stop(signal.SIGINT) == 0
        assert time.monotonic() - started < 8
        client.wait(timeout=20)
        ws.close()
    finally:
        cloud.close()
