"""A slow instrument behind one channel (or MQTT topic) holds up no other:
one instrument answers its battery query 3 s late, so that its status
takes that long (its link held meanwhile); a channel asking its status every
second keeps falling behind, while a channel reading the results of both
from the store keeps its 500 ms period."""
import datetime
import json
import subprocess
import threading
import time

import websocket

from test_mqtt import broker, configure  # noqa: F401 (a fixture)
from test_websocket import WS_PORT, update_check

HEALTHY, SLOW = "11111", "22222"
FAST = {"Request": "getResults", "Params": {"devices": [HEALTHY, SLOW]}, "Interval": 500}
SLOW_STATUS = {"Request": "getStatus", "Params": {"devices": [SLOW]}, "Interval": 1000}
WATCHED = 8  # seconds
# Far above the period and its jitter under a loaded machine; a tick held up
# by the other channel's command would leave gaps of the slow replies' length
# and more (the slow channel catches up back to back).
WORST_GAP = 1.5


def start(gateway):
    gateway.write("scenario.json", json.dumps({"instruments": [
        {"type": "742", "serial": HEALTHY},
        {"type": "742", "serial": SLOW,
         "faults": [{"kind": "delay", "command": "#7,BS;", "delayMs": 3000, "times": -1}]}]}))
    gateway.start("--simulate", "@scenario.json")
    token = gateway.login()
    gateway.wait_until(lambda: gateway.post({"Request": "getStatus", "token": token, "Params": {"devices": [SLOW]}},
                                            timeout=30).get("Response"), "the slow instrument")
    gateway.wait_until(lambda: len(gateway.post({"Request": "getResults", "token": token,
                                                 "Params": {"devices": [HEALTHY, SLOW]}})["Response"]) == 2,
                       "readings of both instruments")


def subscribed(gateway, channel, entry):
    ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=30)
    ws.send(gateway.login())
    update_check(ws)
    ws.send(json.dumps({"Requests": [entry], "Channel": channel}))
    assert json.loads(ws.recv())["Status"] == "ok"
    return ws


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def test_a_slow_channel_holds_up_no_other_websocket_channel(gateway):
    start(gateway)
    slow = subscribed(gateway, "slow", SLOW_STATUS)
    fast = subscribed(gateway, "fast", FAST)
    slow_replies = []

    def read_slow():
        try:
            while text := slow.recv():
                slow_replies.append((time.monotonic(), json.loads(text)))
        except (websocket.WebSocketException, OSError):
            pass

    reader = threading.Thread(target=read_slow, daemon=True)
    reader.start()
    arrivals = []
    end = time.monotonic() + WATCHED
    while time.monotonic() < end:
        reply = json.loads(fast.recv())
        arrivals.append(time.monotonic())
        assert (reply["Request"], reply["Status"]) == ("getResults", "ok"), reply
        assert sorted(entry["serial"] for entry in reply["Response"]) == [HEALTHY, SLOW], reply
    slow.close()
    fast.close()
    reader.join(10)
    assert max(gaps(arrivals)) < WORST_GAP, gaps(arrivals)
    assert len(arrivals) >= WATCHED / 0.5 * 0.75, len(arrivals)
    # The slow channel did run, one late status after the other.
    statuses = [reply for _, reply in slow_replies if reply.get("Request") == "getStatus"]
    assert statuses and all(r["Response"][0]["serial"] == SLOW for r in statuses), slow_replies
    assert len(statuses) < WATCHED / 1.0, len(statuses)


def test_a_slow_topic_holds_up_no_other_topic(gateway, broker):  # noqa: F811
    mq = broker()
    configure(gateway, port=mq.port)
    start(gateway)
    token = gateway.login()
    for topic, entry in (("slow", SLOW_STATUS), ("fast", FAST)):
        reply = gateway.post({"Request": "addMqttTopic", "token": token,
                              "Params": {"Topic": topic, "Requests": [entry]}})
        assert reply["Status"] == "ok", reply
    count = int(WATCHED / 0.5)
    out = subprocess.run(mq.sub_args("#") + ["-v", "-C", str(count * 2), "-W", str(WATCHED + 10)],
                         capture_output=True, text=True, timeout=WATCHED + 20).stdout.splitlines()
    payloads = {"fast": [], "slow": []}
    for line in out:
        topic, text = line.split(" ", 1)
        payloads[topic].append(json.loads(text))
    # When each reply was taken, as the gateway stamps it.
    stamps = [datetime.datetime.fromisoformat(p["timestamp"]).timestamp() for p in payloads["fast"]]
    assert len(stamps) >= count, (len(payloads["fast"]), len(payloads["slow"]))
    assert all(p["Status"] == "ok" and len(p["Response"]) == 2 for p in payloads["fast"]), payloads["fast"]
    assert max(gaps(stamps[:count])) < WORST_GAP, gaps(stamps)
    assert payloads["slow"] and all(p["Response"][0]["serial"] == SLOW for p in payloads["slow"])
