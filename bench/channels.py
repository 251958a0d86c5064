#!/usr/bin/python3
"""Load of the live channels, driven against a running gateway on loopback.

  channels.py GATEWAY_PID BROKER_PORT SECONDS

1. 20 WebSocket clients on one channel of "getResults" every 100 ms: the
   share of the ticks each client got, and the gateway's CPU over the window.
2. 50 MQTT topics of "getResults" every 100 ms to the local broker: the share
   delivered (counted by one subscriber on all topics), and the CPU.
"""
import datetime
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

import websocket

API = "http://127.0.0.1:8000/"
WS = "ws://127.0.0.1:8001/"
TICKS_PER_SECOND = 10
CLOCK = os.sysconf("SC_CLK_TCK")


def post(command):
    request = urllib.request.Request(API, data=json.dumps(command).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read())


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK


def websocket_run(pid, token, seconds):
    clients = []
    for i in range(20):
        ws = websocket.create_connection(WS, timeout=10)
        ws.send(token)
        ws.recv()  # the update check, pushed on admission
        clients.append(ws)
    clients[0].send(json.dumps({"Requests": [{"Request": "getResults", "Interval": 100}], "Channel": "bench"}))
    assert "Configuration applied" in clients[0].recv()
    for ws in clients[1:]:
        ws.send(json.dumps({"Request": "subscribeChannel", "Params": {"channel": "bench"}}))
    time.sleep(2)  # every client subscribed (each waits 1 s after a message)
    counts = [0] * len(clients)
    stop = threading.Event()

    def reader(i, ws):
        ws.settimeout(1)
        while not stop.is_set():
            try:
                text = ws.recv()
            except websocket.WebSocketTimeoutException:
                continue
            if text.startswith('{"Request": "getResults"'):
                counts[i] += 1

    threads = [threading.Thread(target=reader, args=(i, ws)) for i, ws in enumerate(clients)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    counts[:] = [0] * len(clients)
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    cpu1, t1 = cpu_seconds(pid), time.monotonic()
    got = list(counts)
    stop.set()
    for t in threads:
        t.join()
    for ws in clients:
        ws.close()
    expected = (t1 - t0) * TICKS_PER_SECOND
    print(f"websocket: 20 clients, {t1 - t0:.1f} s, expected {expected:.0f} ticks each; "
          f"min {min(got)} ({min(got) / expected:.3f}), max {max(got)}; "
          f"gateway CPU {100 * (cpu1 - cpu0) / (t1 - t0):.1f}% of one core")


def mqtt_run(pid, token, broker_port, seconds):
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-t", "bench/#", "-v"],
                           stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    for i in range(50):
        reply = post({"Request": "addMqttTopic", "token": token,
                      "Params": {"Topic": f"bench/{i}", "Requests": [{"Request": "getResults", "Interval": 100}]}})
        assert reply["Status"] == "ok", reply
    time.sleep(2)
    stamps = []

    def reader():
        for line in sub.stdout:
            # "bench/<i> <payload>": the payload's "timestamp" says which tick it was.
            stamps.append(json.loads(line.split(" ", 1)[1])["timestamp"])

    threading.Thread(target=reader, daemon=True).start()
    cpu0, t0, w0 = cpu_seconds(pid), time.monotonic(), datetime.datetime.now()
    time.sleep(seconds)
    cpu1, t1, w1 = cpu_seconds(pid), time.monotonic(), datetime.datetime.now()
    time.sleep(2)  # what was sent in the window has arrived
    sub.terminate()
    first, last = w0.isoformat(timespec="milliseconds"), w1.isoformat(timespec="milliseconds")
    counted = {"n": sum(1 for stamp in list(stamps) if first <= stamp < last)}
    expected = 50 * (t1 - t0) * TICKS_PER_SECOND
    print(f"mqtt: 50 topics, {t1 - t0:.1f} s, expected {expected:.0f} messages, delivered {counted['n']} "
          "(counted by their timestamps) "
          f"({counted['n'] / expected:.3f}); gateway CPU {100 * (cpu1 - cpu0) / (t1 - t0):.1f}% of one core")


def main():
    pid, broker_port, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    password = json.load(open("installation.json"))["defaultPassword"]
    token = post({"Request": "login", "Params": {"password": password}})["Response"]["token"]
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(3)
    print(f"idle: gateway CPU {100 * (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0):.1f}% of one core")
    websocket_run(pid, token, seconds)
    mqtt_run(pid, token, broker_port, seconds)


if __name__ == "__main__":
    main()
