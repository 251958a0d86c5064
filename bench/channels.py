#!/usr/bin/python3
"""Load of the live channels beside mosquitto, driven against a running
gateway, all on loopback.

  channels.py GATEWAY_PID BROKER_PID BROKER_PORT SECONDS [mqtt|ws|ladder]

Without a last argument, 1., 2. and the MQTT delay of 3. run, on a gateway
polling 50 simulated instruments ("getResults" of all of them is a reply of
about 75 kB); with "mqtt", only the idle figure and the MQTT delay; with
"ws", only 1. and 2. With "ladder", the idle figure and the MQTT publishing
ladder of 3. run, on a gateway polling 8 simulated instruments.

1. Idle: the gateway's CPU while it only polls, before, between and after
   the WebSocket runs (each run is measured against the mean of the windows
   beside it; the polling's own cost drifts).
2. WebSocket: 5, 10 and 20 clients subscribed to one channel of
   "getResults" every 100 ms (then one client alone): the share of the ticks
   each client got, the gateway's CPU per delivered message above polling
   (also that of the thread that delivers, and that of the server's threads
   that carry the channel: its loop and those that run the channel's
   command), and the delay from the instrument's reading to the client (20 clients and
   one). Peer: mosquitto delivering the same reply bytes every 100 ms to as
   many subscribers, its CPU per delivered message.
3. MQTT: the delay, with one topic of "getResults" of all instruments every
   100 ms and one subscriber; then the publishing ladder: periodic
   "getResults" of the gateway's 8 instruments (replies of about 12 kB) every
   100 ms, ten alike requests to a topic (they share one run of the command
   per tick, as the peer sends one payload: what is measured is the
   publishing), more and more of them: the rate the subscriber gets, its
   share of the ticks and the gateway's CPU per published message above
   polling, until a step gets less than 0.99 of its ticks (the gateway is
   then behind its schedule). The sustained rate is that of the last step
   before. Peer: mosquitto_pub publishing the payload the subscriber gets
   from the gateway (one message of such a topic, taken as it arrives) as
   fast as it can to the same broker.

The delay of a message: the instrument's reading is the simulator's time of
its results query ("#2,M?..." in simulator/wire.log); a message carries a
new reading of an instrument when that instrument's record differs from the
one before; the delay is the time from the reading to the message's
arrival. The simulator's clock is placed on this machine's monotonic clock
by raw commands whose arrival the simulator records.
"""
import bisect
import json
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

import paho.mqtt.client as mqtt
import websocket

API = "http://127.0.0.1:8000/"
WS = "ws://127.0.0.1:8001/"
INSTRUMENTS = [str(i) for i in range(1, 51)]
LADDER_INSTRUMENTS = 8  # the ladder's gateway: "getResults" of all of them is about 12 kB
TICKS_PER_SECOND = 10
CLIENT_COUNTS = (5, 10, 20)
CLOCK = os.sysconf("SC_CLK_TCK")
WIRE_LINE = re.compile(r'^(\d+\.\d+) (\S+) > "(.*)"$')


def post(command):
    request = urllib.request.Request(API, data=json.dumps(command).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as reply:
        return reply.read()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK


def thread_cpu_seconds(pid):
    """The CPU of each thread of the process, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[tid] = cpu_seconds(f"{pid}/task/{tid}")
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return out


def thread_names(pid):
    """The name of each thread of the process, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[tid] = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


# The WebSocket server's threads that carry a channel: its loop, which sends,
# and those that run the channel's command.
CHANNEL_THREADS = ("ws-loop", "ws-channel")


class Window:
    """CPU of the given processes and the time, between start() and stop();
    with `threads`, also that of each thread of the first process."""

    def __init__(self, *pids, threads=False):
        self.pids = pids
        self.threads = threads

    def start(self):
        self.cpu0 = [cpu_seconds(pid) for pid in self.pids]
        if self.threads:
            self.threads0 = thread_cpu_seconds(self.pids[0])
        self.t0, self.w0 = time.monotonic(), time.time()

    def stop(self):
        self.cpu = [cpu_seconds(pid) - c for pid, c in zip(self.pids, self.cpu0)]
        if self.threads:
            self.thread_cpu = {tid: cpu - self.threads0.get(tid, 0)
                               for tid, cpu in thread_cpu_seconds(self.pids[0]).items()}
        self.t1, self.w1 = time.monotonic(), time.time()
        self.seconds = self.t1 - self.t0


def changed_records(text, last):
    """The serials whose record in this reply differs from the one before."""
    changed = []
    body = text[:text.rfind("]")]  # the list of records, without what follows it
    for part in body.split('{"serial": "')[1:]:
        serial = part[:part.index('"')]
        if serial in last and last[serial] != part:
            changed.append(serial)
        last[serial] = part
    return changed


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Readings:
    """The instruments' readings on the monotonic clock, from the wire record."""

    def __init__(self, epoch):
        self.epoch = epoch
        self.times = {}
        with open("simulator/wire.log", errors="replace") as wire:
            for line in wire:
                m = WIRE_LINE.match(line)
                if m and m.group(3).startswith("#2,M?"):
                    self.times.setdefault(m.group(2), []).append(float(m.group(1)) + epoch)
        for times in self.times.values():
            times.sort()

    def delays(self, events):
        """Delay of each (serial, arrival) from the latest reading before it."""
        out = []
        for serial, arrival in events:
            times = self.times.get(serial, [])
            at = bisect.bisect_right(times, arrival)
            if at:
                out.append(arrival - times[at - 1])
        return out


def summary(delays):
    if not delays:
        return "no new reading seen"
    ms = [d * 1e3 for d in delays]
    return f"median {statistics.median(ms):.0f} ms, p90 {percentile(ms, 0.9):.0f} ms ({len(ms)} readings)"


def calibrate(token):
    """The simulator's time 0 on the monotonic clock: raw commands to one
    instrument, each received by the simulator between the request's
    start and its answer."""
    spans = []
    for _ in range(20):
        t0 = time.monotonic()
        post({"Request": "sendRawCommand", "token": token, "Params": {"command": "#1,N?;", "devices": ["1"]}})
        spans.append((t0, time.monotonic()))
        time.sleep(0.05)
    time.sleep(1.5)  # the simulator writes its record in batches
    arrivals = []
    with open("simulator/wire.log", errors="replace") as wire:
        for line in wire:
            m = WIRE_LINE.match(line)
            if m and m.group(2) == "1" and m.group(3) == "#1,N?;":
                arrivals.append(float(m.group(1)))
    arrivals = arrivals[-len(spans):]
    low = max(t0 - s for (t0, _), s in zip(spans, arrivals))
    high = min(t1 - s for (_, t1), s in zip(spans, arrivals))
    print(f"simulator clock placed within {max(high - low, 0) * 1e3:.1f} ms")
    return (low + high) / 2


# ---- WebSocket ------------------------------------------------------------------

class FrameReader:
    """The server's messages read straight off the socket: a message of
    75 kB comes in a few reads, not a Python call per frame, so that the
    time of its arrival is the client's own as little as possible."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = bytearray()
        self.parts = []

    def next(self, deadline):
        """(arrival, data) of the next text or binary message; None at the deadline."""
        while True:
            message = self._take()
            if message is not None:
                return time.monotonic(), message
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                got = self.sock.recv(1 << 20)
            except TimeoutError:
                return None
            if not got:
                raise ConnectionError("the gateway closed the connection")
            self.buffer += got

    def _pong(self, payload):
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask + masked)

    def _take(self):
        while len(self.buffer) >= 2:
            fin, opcode, length, at = self.buffer[0] & 0x80, self.buffer[0] & 0x0F, self.buffer[1] & 0x7F, 2
            if length == 126:
                length, at = int.from_bytes(self.buffer[2:4], "big"), 4
            elif length == 127:
                length, at = int.from_bytes(self.buffer[2:10], "big"), 10
            if len(self.buffer) < at + length:
                return None
            payload = bytes(self.buffer[at:at + length])
            del self.buffer[:at + length]
            if opcode == 9:
                self._pong(payload)  # the server takes a client that does not answer for gone
            if opcode >= 8:
                continue  # control frames
            self.parts.append(payload)
            if fin:
                message, self.parts = b"".join(self.parts), []
                return message
        return None


def ws_client(index, token, define, start, end, out):
    ws = websocket.create_connection(WS, timeout=10)
    reader = FrameReader(ws.sock)
    ws.send(token)
    reader.next(time.monotonic() + 10)  # the update check, pushed on admission
    if define:
        ws.send(json.dumps({"Requests": [{"Request": "getResults", "Interval": 100}], "Channel": "bench"}))
    else:
        ws.send(json.dumps({"Request": "subscribeChannel", "Params": {"channel": "bench"}}))
    last, events, count, sample = {}, [], 0, None
    while True:
        got = reader.next(end)
        if got is None:
            break
        arrival, data = got
        if not data.startswith(b'{"Request": "getResults"'):
            continue
        changed = changed_records(data.decode(), last)
        if start <= arrival < end:
            count += 1
            events += [(serial, arrival) for serial in changed]
        sample = data.decode()
    ws.close()
    out.put((index, count, events, sample if index == 0 else None))


def websocket_run(gateway, token, clients, seconds):
    out = multiprocessing.Queue()
    start = time.monotonic() + 3 + 0.1 * clients
    end = start + seconds
    processes = [multiprocessing.Process(target=ws_client, args=(0, token, True, start, end, out))]
    processes[0].start()
    time.sleep(1.5)  # the channel exists before the others subscribe
    for i in range(1, clients):
        processes.append(multiprocessing.Process(target=ws_client, args=(i, token, False, start, end, out)))
        processes[-1].start()
    time.sleep(max(0, start - time.monotonic()))
    window = Window(gateway, threads=True)
    window.start()
    time.sleep(max(0, end - time.monotonic()))
    window.stop()
    results = [out.get(timeout=60) for _ in processes]
    for p in processes:
        p.join()
    counts = [count for _, count, _, _ in results]
    events = [event for _, _, client_events, _ in results for event in client_events]
    sample = next(s for i, _, _, s in results if i == 0)
    return window, counts, events, sample


def delete_channel(token):
    ws = websocket.create_connection(WS, timeout=10)
    ws.send(token)
    ws.recv()
    ws.send(json.dumps({"Request": "deleteChannel", "Params": {"channel": "bench"}}))
    ws.recv()
    ws.close()


# ---- mosquitto ------------------------------------------------------------------

def subscriber_lines(broker_port, topic, path):
    """mosquitto_sub writing the arrival time (Unix time) of every message."""
    return subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-t", topic, "-F", "%U"],
                            stdout=open(path, "w"))


def arrivals_within(path, window):
    with open(path) as lines:
        return sum(1 for line in lines if line.strip() and window.w0 <= float(line) < window.w1)


def slowest_second(path, window):
    """The fewest arrivals in one whole second of the window."""
    counts = [0] * int(window.seconds)
    with open(path) as lines:
        for line in lines:
            if line.strip() and window.w0 <= float(line) < window.w0 + len(counts):
                counts[int(float(line) - window.w0)] += 1
    return min(counts, default=0)


GATEWAY_DROPS = re.compile(r"MQTT broker too slow: (\d+) messages were dropped")


def gateway_drops(log_offset):
    """Messages the gateway logged as dropped at its bound since the offset of
    its log; and the new offset."""
    with open("logs/debug.log", errors="replace") as log:
        log.seek(log_offset)
        text = log.read()
        return sum(int(n) for n in GATEWAY_DROPS.findall(text)), log.tell()


def publisher(broker_port):
    client = mqtt.Client()
    client.connect("127.0.0.1", broker_port)
    client.loop_start()
    return client


def mosquitto_fanout(broker, broker_port, payload, seconds, work, clients):
    """mosquitto delivering `payload` every 100 ms to `clients` subscribers."""
    subs = [subscriber_lines(broker_port, "peer/fanout", f"{work}/fanout{i}.txt") for i in range(clients)]
    time.sleep(1)
    client = publisher(broker_port)
    stop = threading.Event()

    def publish():
        begin, n = time.monotonic(), 0
        while not stop.is_set():
            client.publish("peer/fanout", payload, qos=0)
            n += 1
            time.sleep(max(0, begin + n / TICKS_PER_SECOND - time.monotonic()))

    thread = threading.Thread(target=publish)
    thread.start()
    time.sleep(1)
    window = Window(broker)
    window.start()
    time.sleep(seconds)
    window.stop()
    time.sleep(1)
    stop.set()
    thread.join()
    client.loop_stop()
    client.disconnect()
    for sub in subs:
        sub.terminate()
        sub.wait()
    delivered = sum(arrivals_within(f"{work}/fanout{i}.txt", window) for i in range(clients))
    return window, delivered


def mosquitto_pub_rate(broker_port, payload, work, count=100000, runs=3):
    """mosquitto_pub sending `payload` `count` times as fast as it can: the
    rate at which the subscriber gets them, the median of `runs` runs."""
    with open(f"{work}/payload.json", "wb") as f:
        f.write(payload)
    rates, shares = [], []
    for run in range(runs):
        path = f"{work}/pub{run}.txt"
        sub = subscriber_lines(broker_port, "peer/pub", path)
        time.sleep(1)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker_port), "-t", "peer/pub", "-f",
                        f"{work}/payload.json", "--repeat", str(count), "--repeat-delay", "0"], check=True)
        time.sleep(2)
        sub.terminate()
        sub.wait()
        times = [float(line) for line in open(path) if line.strip()]
        rates.append(len(times) / (times[-1] - times[0]))
        shares.append(len(times) / count)
    return statistics.median(rates), statistics.median(shares)


# ---- MQTT -----------------------------------------------------------------------

class StoreFull(Exception):
    """The topic store holds no more topics (its bound of bytes)."""


def add_topic(token, topic, devices=None, senders=1):
    """A topic of `senders` periodic "getResults" (of `devices`) every 100 ms."""
    request = {"Request": "getResults", "Interval": 100}
    if devices:
        request["Params"] = {"devices": devices}
    reply = json.loads(post({"Request": "addMqttTopic", "token": token,
                             "Params": {"Topic": topic, "Requests": [request] * senders}}))
    if reply["Status"] == "error" and "mqttConfig.json larger than" in reply["StatusMessage"]:
        raise StoreFull(reply["StatusMessage"])
    assert reply["Status"] == "ok", reply


def mqtt_delay(token, broker_port, seconds):
    """One topic of "getResults" of all instruments, one subscriber."""
    events, last, lock = [], {}, threading.Lock()
    window = {"start": float("inf"), "end": float("inf")}

    def on_message(_client, _userdata, message):
        arrival = time.monotonic()
        changed = changed_records(message.payload.decode(), last)
        if window["start"] <= arrival < window["end"]:
            with lock:
                events.extend((serial, arrival) for serial in changed)

    client = mqtt.Client()
    client.on_message = on_message
    client.connect("127.0.0.1", broker_port)
    client.subscribe("bench/all")
    client.loop_start()
    add_topic(token, "bench/all")
    time.sleep(2)
    window["start"] = time.monotonic()
    window["end"] = window["start"] + seconds
    time.sleep(seconds + 0.5)
    client.loop_stop()
    client.disconnect()
    reply = json.loads(post({"Request": "deleteMqttTopic", "token": token, "Params": {"topic": "bench/all"}}))
    assert reply["Status"] == "ok", reply
    return events


def gateway_payload(token, broker_port, topic="bench/sample"):
    """The bytes of one message of a topic of "getResults" as the subscriber gets them."""
    got, arrived = [], threading.Event()

    def on_message(_client, _userdata, message):
        got.append(message.payload)
        arrived.set()

    client = mqtt.Client()
    client.on_message = on_message
    client.connect("127.0.0.1", broker_port)
    client.subscribe(topic)
    client.loop_start()
    time.sleep(0.5)
    add_topic(token, topic)
    assert arrived.wait(10), "no message of the gateway"
    client.loop_stop()
    client.disconnect()
    reply = json.loads(post({"Request": "deleteMqttTopic", "token": token, "Params": {"topic": topic}}))
    assert reply["Status"] == "ok", reply
    return got[0]


def mqtt_ladder(gateway, token, broker_port, idle_rate, seconds, work):
    """More and more periodic "getResults" every 100 ms, ten alike to a topic."""
    sub = subscriber_lines(broker_port, "bench/small/#", f"{work}/ladder.txt")
    time.sleep(1)
    senders, sustained = 0, None
    for wanted in (500, 1000, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5600, 6300, 7000, 8000, 9000, 10000,
                   11200, 12500, 14000, 16000):
        try:
            while senders < wanted:
                add_topic(token, f"bench/small/{senders}", None, 10)
                senders += 10
        except StoreFull as full:
            print(f"  the topic store is full at {senders} senders ({full}): the last step", flush=True)
            wanted = None
        time.sleep(3)
        _, log_offset = gateway_drops(0)
        window = Window(gateway)
        window.start()
        time.sleep(seconds)
        window.stop()
        time.sleep(1.5)  # a second for the gateway's line of drops
        delivered = arrivals_within(f"{work}/ladder.txt", window)
        dropped, _ = gateway_drops(log_offset)
        rate = delivered / window.seconds
        share = rate / (senders * TICKS_PER_SECOND)
        above = window.cpu[0] - idle_rate * window.seconds
        print(f"  {senders:5} senders: {rate:8.0f} msg/s delivered ({share:.3f} of the ticks), gateway "
              f"{window.cpu[0] / window.seconds:.2f} cores, {above / max(delivered, 1) * 1e6:.0f} µs CPU per "
              f"message above polling; slowest second {slowest_second(f'{work}/ladder.txt', window)}, "
              f"{dropped} dropped by the gateway; load {os.getloadavg()[0]:.1f}", flush=True)
        if share < 0.99:
            break  # behind its schedule: the next steps would start behind too
        sustained = (rate, window.cpu[0] / window.seconds, above / max(delivered, 1), wanted is None)
        if wanted is None:
            break
    sub.terminate()
    sub.wait()
    return sustained


def idle_window(gateway, seconds=10):
    """The gateway's CPU, and its threads', while it only polls."""
    idle = Window(gateway, threads=True)
    idle.start()
    time.sleep(seconds)
    idle.stop()
    return idle


def idle_cpu(gateway, seconds=10):
    """The gateway's CPU (cores) while it only polls."""
    idle = idle_window(gateway, seconds)
    return idle.cpu[0] / idle.seconds


def main():
    gateway, broker, broker_port, seconds = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                             float(sys.argv[4]))
    part = sys.argv[5] if len(sys.argv) > 5 else ""
    work = os.environ.get("TMPDIR", "/tmp")
    password = json.load(open("installation.json"))["defaultPassword"]
    token = json.loads(post({"Request": "login", "Params": {"password": password}}))["Response"]["token"]
    if part == "ladder":
        idle_rate = idle_cpu(gateway)
        print(f"idle: the gateway polling {LADDER_INSTRUMENTS} instruments takes {100 * idle_rate:.1f}% of one core",
              flush=True)
        mqtt_publishing(gateway, broker_port, token, idle_rate, seconds, work)
        return
    epoch = calibrate(token)
    idle_rate = idle_cpu(gateway)
    if part != "mqtt":
        idle_rate = websocket_part(gateway, broker, broker_port, token, epoch, idle_rate, seconds, work)
    else:
        print(f"idle: the gateway polling {len(INSTRUMENTS)} instruments takes {100 * idle_rate:.1f}% of one core",
              flush=True)
    if part == "ws":
        return
    mqtt_events = mqtt_delay(token, broker_port, seconds / 2)
    time.sleep(2)
    print(f"mqtt: delay from the reading to the client, one topic of all instruments, one subscriber: "
          f"{summary(Readings(epoch).delays(mqtt_events))}", flush=True)


def websocket_part(gateway, broker, broker_port, token, epoch, first_idle, seconds, work):
    """The WebSocket runs and their peer; returns the polling's CPU. The
    polling's own CPU drifts by about as much as a few clients cost: each run
    stands between two idle windows, and its CPU above polling is that of the
    run less the mean of the two, for the process and for each thread."""
    idles = [idle_window(gateway)]
    runs = {}
    for clients in CLIENT_COUNTS:
        runs[clients] = websocket_run(gateway, token, clients, seconds)
        idles.append(idle_window(gateway))  # the channel has no subscriber left: no tick runs
    _, _, one_events, _ = websocket_run(gateway, token, 1, seconds / 2)
    delete_channel(token)
    rates = [idle.cpu[0] / idle.seconds for idle in idles]
    print(f"idle: the gateway polling {len(INSTRUMENTS)} instruments takes "
          + ", ".join(f"{100 * rate:.1f}%" for rate in rates) + " of one core before, between and after the runs "
          f"({100 * first_idle:.1f}% at the start)", flush=True)
    for at, clients in enumerate(CLIENT_COUNTS):
        window, counts, ws_events, sample = runs[clients]
        before, after = idles[at], idles[at + 1]
        idle_rate = (rates[at] + rates[at + 1]) / 2
        expected = window.seconds * TICKS_PER_SECOND
        delivered = sum(counts)
        ws_cpu = (window.cpu[0] - idle_rate * window.seconds) / delivered
        print(f"websocket: {clients} clients, {window.seconds:.1f} s, reply of {len(sample)} bytes: "
              f"min {min(counts)} of {expected:.0f} ticks ({min(counts) / expected:.3f}), max {max(counts)}; "
              f"gateway {100 * window.cpu[0] / window.seconds:.1f}% of one core, "
              f"{ws_cpu * 1e6:.0f} µs CPU per delivered message above polling", flush=True)

        # The same from the thread that delivers the messages alone (the one
        # whose CPU grew most above its idle share; with few clients it is
        # not the busiest one): a check on the figure above, which the
        # polling's drift blurs.
        def idle_share(tid):
            return (before.thread_cpu.get(tid, 0) / before.seconds + after.thread_cpu.get(tid, 0) / after.seconds) / 2

        loop = max(window.thread_cpu, key=lambda tid: window.thread_cpu[tid] - idle_share(tid) * window.seconds)
        loop_cpu = window.thread_cpu[loop] - idle_share(loop) * window.seconds
        print(f"  the thread that delivers them: {100 * window.thread_cpu[loop] / window.seconds:.1f}% of one core "
              f"({100 * idle_share(loop):.1f}% while the gateway only polls), "
              f"{loop_cpu / delivered * 1e6:.0f} µs CPU per delivered message", flush=True)
        names = thread_names(gateway)
        channel_tids = [tid for tid in window.thread_cpu if names.get(tid) in CHANNEL_THREADS]
        channel_cpu = sum(window.thread_cpu[tid] - idle_share(tid) * window.seconds for tid in channel_tids)
        print(f"  the server's threads of the channel ({' and '.join(CHANNEL_THREADS)}, {len(channel_tids)}): "
              f"{channel_cpu / delivered * 1e6:.0f} µs CPU per delivered message", flush=True)
        fanout, fanout_delivered = mosquitto_fanout(broker, broker_port, sample.encode(), seconds, work, clients)
        fanout_cpu = fanout.cpu[0] / max(fanout_delivered, 1)
        print(f"  mosquitto, the same {len(sample)} bytes every 100 ms to {clients} subscribers: {fanout_delivered} "
              f"of {clients * fanout.seconds * TICKS_PER_SECOND:.0f} delivered, {fanout_cpu * 1e6:.0f} µs CPU per "
              f"delivered message; gateway / mosquitto {ws_cpu / fanout_cpu:.2f} (the delivering thread alone "
              f"{loop_cpu / delivered / fanout_cpu:.2f}, the channel's threads "
              f"{channel_cpu / delivered / fanout_cpu:.2f})", flush=True)
    time.sleep(2)  # the simulator's record of the last readings
    readings = Readings(epoch)
    most = CLIENT_COUNTS[-1]
    print(f"  delay from the reading to the client, {most} clients: {summary(readings.delays(runs[most][2]))}; "
          f"one client: {summary(readings.delays(one_events))}", flush=True)
    return sum(rates) / len(rates)


def mqtt_publishing(gateway, broker_port, token, idle_rate, seconds, work):
    """The ladder beside mosquitto_pub sending the same payload."""
    payload = gateway_payload(token, broker_port)
    pub_rate, pub_share = mosquitto_pub_rate(broker_port, payload, work)
    print(f"mqtt: mosquitto_pub, {len(payload)} bytes as fast as it goes: {pub_rate:.0f} msg/s reach the "
          f"subscriber ({pub_share:.3f} of those sent; median of 3 runs)", flush=True)
    print(f"mqtt: periodic \"getResults\" of {LADDER_INSTRUMENTS} instruments ({len(payload)} bytes) every 100 ms, "
          f"{seconds:.0f} s each:", flush=True)
    sustained = mqtt_ladder(gateway, token, broker_port, idle_rate, seconds, work)

    if sustained:
        rate, cores, per_message, store_full = sustained
        print(f"mqtt sustained: {rate:.0f} msg/s ({cores:.2f} cores, {per_message * 1e6:.0f} µs CPU per message "
              f"above polling); mosquitto_pub {pub_rate:.0f} msg/s; ratio {rate / pub_rate:.2f}"
              + (" (at most: the topic store was full)" if store_full else ""))
    else:
        print("mqtt: no step delivered 0.99 of its messages")


if __name__ == "__main__":
    main()
