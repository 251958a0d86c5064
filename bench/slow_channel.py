#!/usr/bin/python3
"""The ticks of a healthy channel beside a slow one, against a running
gateway on loopback (bench/slow_channel.sh starts it).

  slow_channel.py BROKER_PORT SECONDS

The gateway polls two simulated instruments: 11111, and 22222, which
answers every command late. Once 22222 is registered (its status comes
back), four windows of SECONDS each:

1. WebSocket, client B alone: its channel "fast" runs "getResults" of 11111
   every 500 ms.
2. WebSocket, B beside client A, whose channel "slow" runs "getStatus" of
   22222 every 1000 ms (each reply waits for the late answers).
3. MQTT: the topic "fast" (the same command) alone, counted by one
   subscriber.
4. MQTT: "fast" beside the topic "slow" (the same slow command).

For each window: the ticks of "fast" that arrived, the ticks due, and the
longest gap between two of them (from the window's start to the first, and
from the last to its end, count as gaps too); beside them the replies of
"slow".
"""
import json
import sys
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt
import websocket

API = "http://127.0.0.1:8000/"
WS = "ws://127.0.0.1:8001/"
HEALTHY, SLOW = "11111", "22222"
FAST = {"Request": "getResults", "Params": {"devices": [HEALTHY]}, "Interval": 500}
SLOW_STATUS = {"Request": "getStatus", "Params": {"devices": [SLOW]}, "Interval": 1000}


def post(command, timeout=120):
    request = urllib.request.Request(API, data=json.dumps(command).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return json.loads(reply.read())


def login():
    password = json.load(open("installation.json"))["defaultPassword"]
    return post({"Request": "login", "Params": {"password": password}})["Response"]["token"]


class Arrivals:
    """Arrival times of the messages of each channel."""

    def __init__(self):
        self.lock = threading.Lock()
        self.times = {}

    def add(self, channel):
        with self.lock:
            self.times.setdefault(channel, []).append(time.monotonic())

    def between(self, channel, start, end):
        with self.lock:
            return [t for t in self.times.get(channel, []) if start <= t < end]


def ws_client(token, channel, entry, arrivals):
    ws = websocket.create_connection(WS, timeout=300)
    ws.send(token)
    ws.recv()  # the update check
    ws.send(json.dumps({"Requests": [entry], "Channel": channel}))
    assert json.loads(ws.recv())["Status"] == "ok"

    def read():
        try:
            while text := ws.recv():
                if json.loads(text).get("Request") == entry["Request"]:
                    arrivals.add(channel)
        except (websocket.WebSocketException, OSError):
            pass

    threading.Thread(target=read, daemon=True).start()
    return ws


def window(label, arrivals, seconds, period=0.5):
    start = time.monotonic()
    time.sleep(seconds)
    end = time.monotonic()
    fast = arrivals.between("fast", start, end)
    slow = arrivals.between("slow", start, end)
    edges = [start] + fast + [end]
    worst = max(b - a for a, b in zip(edges, edges[1:]))
    print(f"  {label:34} fast: {len(fast):4} of {int(seconds / period)} ticks, worst gap {worst:6.2f} s;"
          f" slow: {len(slow)} replies", flush=True)


def main():
    broker_port, seconds = int(sys.argv[1]), float(sys.argv[2])
    token = login()
    started = time.monotonic()
    while not post({"Request": "getStatus", "token": token, "Params": {"devices": [SLOW]}})["Response"]:
        time.sleep(1)
    print(f"the slow instrument is registered after {time.monotonic() - started:.0f} s", flush=True)

    print("WebSocket:")
    arrivals = Arrivals()
    fast = ws_client(token, "fast", FAST, arrivals)
    window("the fast channel alone", arrivals, seconds)
    slow = ws_client(token, "slow", SLOW_STATUS, arrivals)
    window("the fast channel beside the slow", arrivals, seconds)
    fast.close()
    slow.close()

    print("MQTT:")
    arrivals = Arrivals()
    subscriber = mqtt.Client()
    subscriber.on_message = lambda client, data, message: arrivals.add(message.topic)
    subscriber.connect("127.0.0.1", broker_port)
    subscriber.subscribe([("fast", 0), ("slow", 0)])
    subscriber.loop_start()
    time.sleep(1)
    post({"Request": "addMqttTopic", "token": token, "Params": {"Topic": "fast", "Requests": [FAST]}})
    window("the fast topic alone", arrivals, seconds)
    post({"Request": "addMqttTopic", "token": token, "Params": {"Topic": "slow", "Requests": [SLOW_STATUS]}})
    window("the fast topic beside the slow", arrivals, seconds)
    for topic in ("fast", "slow"):
        post({"Request": "deleteMqttTopic", "token": token, "Params": {"topic": topic}}, timeout=300)
    subscriber.loop_stop()


if __name__ == "__main__":
    main()
