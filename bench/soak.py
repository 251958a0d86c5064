#!/usr/bin/python3
"""The soak: a long run of the release gateway at many simulated instruments
with clients and faults, reported minute by minute, then checked for loss.
Run by bench/soak.sh (inside a private network and mount namespace, the
installation on a tmpfs of its own):

  soak.py INSTALL MINUTES INSTRUMENTS BROKER_PORT REPORT_DIR

Load: INSTRUMENTS simulated instruments, about a quarter of them docked
(stations of four slots), ten of the direct ones measuring (their files grow);
automatic download on (every instrument holds three files of known bytes);
five WebSocket clients of a channel of "getResults" every second, one MQTT
subscriber of a topic of the same (the fast channels); beside them a slow
instrument (one more, left out of the checks) whose firmware query answers
1.5 s late, asked every 2 s by a WebSocket channel and an MQTT topic of their
own (the slow channels, "sendRawCommand"); an API client asking "getStatus"
(of the INSTRUMENTS) and "getResults" every second and "getResultsHistory"
(of every instrument, as the command answers, the last 600 s of "LAeq")
every minute.

Faults, on a schedule that repeats (minute of the first, period):
  unplug      3, 5   four direct instruments and one station unplugged, one
                     docked instrument undocked, all back after 20 s
  abandoned   4, 10  five "downloadFile" of files being recorded ("current"),
                     their clients gone after a second
  frozen      5, 10  clients that never read: three WebSocket subscribers,
                     three API and three web UI clients with half a request,
                     held for four minutes
  broker      7, 15  mosquitto stopped for 30 s
  early-restart 6, 20  a restart (new MQTT settings), and a second one asked
                     as soon as the new gateway's API answers, before it is
                     ready
  unread      8, 10  clients that ask and never read: three API clients of
                     a long "getResultsHistory", three WebSocket clients of
                     twenty "getResults", held for four minutes
  kill        9, 20  kill -9 and a restart at once
  disk       11, 25  the installation's disk full for 70 s
  replaced   13, 20  the program file replaced (a copy moved over it), then
                     a restart

Each minute: RSS beside the heap in use (the gateway's own minute line
"heap: in use … MiB" in the log, from mallinfo2) and their ratio, threads,
descriptors, the gateways running from the data folder, CPU, the sizes of
buffer.db, database.db, the store folder and the logs, new error lines, the
API's latency (median and worst, history requests apart), its requests that
failed and those that got no answer at all, the channel messages of the
minute and the worst gap between two ticks of the fast channels (outside
restarts, and the broker's stops for MQTT), the slow channels' messages.
Every restart is followed every 0.1 s for the gateways running at once, and
every stop timed (the old process's end after a restart's request; the last
stop from SIGINT). At the end the measurements are stopped and, after a settling
time of three minutes, checked: every second of each instrument's history in
buffer.db (outside its unplugged times and the restarts), every known file's
copy against its bytes, the last recording of each instrument mirrored whole
(ten of them against the bytes the instrument gives), every channel tick
(outside the restarts, and the broker's stops for MQTT); the minute from
which each figure levelled off; the error lines by kind; and the time the
gateway takes to end. Last, the moments' outcomes and the aims of the run,
each "met" or "NOT MET": nothing lost, no request without an answer, no tick
gap over 1.5 s on a fast channel, one gateway per data folder at every
sample, every stop within 10 s, and the resident size within 1.3x the heap
in use past the first half hour (past the first half of a shorter run).
"""
import base64
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import paho.mqtt.client as mqtt
import websocket

API_PORT, WS_PORT, UI_PORT = 8000, 8001, 80
API = f"http://127.0.0.1:{API_PORT}/"
CLOCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
SETTLE_SECONDS = 180
WS_CLIENTS = 5
MEASURING = 10
FILES = [("/DATA/L0001.KVL", 6144), ("/DATA/L0002.KVL", 4096), ("/REPORTS/R0001.TXT", 2048)]

# first minute, period (minutes), fault
SCHEDULE = [(3, 5, "unplug"), (4, 10, "abandoned"), (5, 10, "frozen"), (6, 20, "early-restart"), (7, 15, "broker"),
            (8, 10, "unread"), (9, 20, "kill"), (11, 25, "disk"), (13, 20, "replaced")]

# The slow instrument and what its channel asks: a command that waits for it.
SLOW_SERIAL = "490000"
SLOW_COMMAND = "#1,W?;"
SLOW_DELAY_MS = 1500
SLOW_REQUEST = {"Request": "sendRawCommand", "Params": {"command": SLOW_COMMAND, "devices": [SLOW_SERIAL]},
                "Interval": 2000}
FAST_REQUEST = {"Request": "getResults", "Interval": 1000}
# Bounds of the verdict: the worst gap between two ticks of a fast channel,
# the time a stop may take (a restart from its request to the old process's
# end, the last stop from SIGINT), the resident size against the heap in use
# past the first half hour.
TICK_GAP_LIMIT = 1.5
STOP_LIMIT = 10.0
RESIDENT_PER_HEAP_LIMIT = 1.3
RATIO_FROM_MINUTE = 30


def log(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


def content(serial, path, size):
    return random.Random(f"{serial}{path}").randbytes(size)


# ---- The installation ---------------------------------------------------------------------------

def alive(pid, proc=None):
    """Whether the process runs (a child of ours is reaped once it ended).
    One that is no child of ours has ended once its last thread has: before
    that, its files (the single-instance lock, the ports) are still held."""
    if proc is not None and proc.pid == pid:
        return proc.poll() is None
    try:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                return True
        return len(os.listdir(f"/proc/{pid}/task")) > 1
    except (FileNotFoundError, ProcessLookupError):
        return False


class Scenario:
    """The instruments: direct ones, then stations of four docked ones, and
    one slow instrument apart (its firmware query answers 1.5 s late) that
    only the slow channel and topic ask; the checks leave it out."""

    def __init__(self, count):
        docked = count // 4 // 4 * 4
        self.direct = [str(400000 + i) for i in range(count - docked)]
        self.docks = [(str(500000 + d), [str(510000 + d * 10 + s) for s in range(4)]) for d in range(docked // 4)]
        self.docked = [serial for _, slots in self.docks for serial in slots]
        self.all = self.direct + self.docked
        self.measuring = self.direct[:MEASURING]
        self.slow = SLOW_SERIAL

    def instrument(self, serial, measuring=False):
        files = [{"path": path, "created": f"2025-06-01 08:0{i}:00",
                  "content": {"base64": base64.b64encode(content(serial, path, size)).decode()}}
                 for i, (path, size) in enumerate(FILES)]
        # Every instrument records (files grow while it measures): slowly,
        # but for the ten measuring from the start, at the model's own rate.
        entry = {"type": "742", "serial": serial, "files": files}
        if measuring:
            entry["measuring"] = True
        else:
            entry["recording"] = {"loggerBytesPerSecond": 128}
        return entry

    def json(self):
        slow = {"type": "742", "serial": self.slow, "files": [],
                "faults": [{"kind": "delay", "command": SLOW_COMMAND, "skip": 3, "times": -1,
                            "delayMs": SLOW_DELAY_MS}]}
        return {
            "seed": 7,
            "instruments": [self.instrument(s, s in self.measuring) for s in self.direct] + [slow],
            "docks": [{"serial": station, "subtype": "10", "slots": [self.instrument(s) for s in slots]}
                      for station, slots in self.docks],
        }


class Gateway:
    """The gateway of the installation: started by the soak, or come back
    through its restart helper (then no child of ours, known by its id)."""

    def __init__(self, install):
        self.dir = Path(install)
        self.proc = None
        self.pid = None
        self.out = open(self.dir / "stdout.txt", "ab")
        self.token = None
        self.starts = []  # (time asked, time ready)

    def log_size(self, name="debug.log"):
        try:
            return (self.dir / "logs" / name).stat().st_size
        except FileNotFoundError:
            return 0

    def wait_ready(self, offset, deadline, pid):
        """True once "Quorral is ready!" is in the log after `offset`; False
        when the process `pid` ended first or the deadline passed."""
        while time.monotonic() < deadline:
            if not alive(pid, self.proc):
                return False
            if self.log_size() < offset:  # the log was rotated
                offset = 0
            try:
                with open(self.dir / "logs" / "debug.log", "rb") as f:
                    f.seek(offset)
                    if b"Quorral is ready!" in f.read():
                        return True
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        return False

    def launch(self):
        """Starts the gateway and returns at once (with the log's offset)."""
        offset = self.log_size()
        self.proc = subprocess.Popen(["./quorral", "--simulate", "@scenario.json"], cwd=self.dir, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        self.token = None
        return offset

    def start(self, timeout=180):
        asked = time.time()
        offset = self.launch()
        if not self.wait_ready(offset, time.monotonic() + timeout, self.pid):
            if not self.alive():
                raise RuntimeError(f"the gateway ended ({self.proc.returncode}) before it was ready")
            raise RuntimeError("the gateway did not get ready")
        self.starts.append((asked, time.time()))

    def alive(self):
        return alive(self.pid, self.proc)

    def copies(self):
        """Ids of the running processes of this installation's program, the
        one its file was replaced under included. A child that a gateway has
        forked and that has not yet run its own program (the restart helper
        starting) is no gateway of its own."""
        program = str(self.dir / "quorral")
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    exe = os.readlink(f"/proc/{entry}/exe")
                    parent = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError, IndexError):
                    continue
                if exe.removesuffix(" (deleted)") == program:
                    parents[int(entry)] = parent
        return [pid for pid, parent in parents.items() if parent not in parents]

    def wait_gone(self, pid, timeout):
        """Seconds until `pid` ended, None when it still runs after `timeout`."""
        t0 = time.monotonic()
        while time.monotonic() - t0 < timeout:
            if not alive(pid, self.proc):
                return time.monotonic() - t0
            time.sleep(0.02)
        return None

    def ready_since(self, offset):
        """Whether "Quorral is ready!" is in the log after `offset`."""
        if self.log_size() < offset:
            offset = 0
        try:
            with open(self.dir / "logs" / "debug.log", "rb") as f:
                f.seek(offset)
                return b"Quorral is ready!" in f.read()
        except FileNotFoundError:
            return False

    def successor(self, old_pid, asked, deadline, watch=None):
        """After a restart was asked: waits for the old process to end and
        another copy to run, which becomes the gateway (it may not be ready
        yet). Returns (seconds from `asked` until the old one ended or None,
        the log's offset when it ended, the new id or None)."""
        stopped, offset = None, 0
        while time.monotonic() < deadline:
            if watch:
                watch()
            if stopped is None and not alive(old_pid, self.proc):
                # Whatever the log holds from here on is the new copy's.
                stopped, offset = time.time() - asked, self.log_size()
            if stopped is not None:
                others = [pid for pid in self.copies() if pid != old_pid]
                if others:
                    self.proc, self.pid, self.token = None, others[0], None
                    return stopped, offset, others[0]
            time.sleep(0.02)
        return stopped, offset, None

    def kill9(self):
        os.kill(self.pid, signal.SIGKILL)
        self.wait_gone(self.pid, 30)

    def stop(self, timeout=60):
        """SIGINT; the seconds it took to end, or None when it had to be killed."""
        os.kill(self.pid, signal.SIGINT)
        took = self.wait_gone(self.pid, timeout)
        if took is None:
            os.kill(self.pid, signal.SIGKILL)
            self.wait_gone(self.pid, 30)
        return took

    def control(self, *lines):
        folder = self.dir / "simulator"
        temporary = folder / "control.new"
        temporary.write_text("".join(line + "\n" for line in lines))
        os.replace(temporary, folder / "control")

    def post(self, command, timeout=30):
        request = urllib.request.Request(API, data=json.dumps(command).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return json.loads(reply.read())

    def login(self):
        if self.token is None:
            password = json.loads((self.dir / "installation.json").read_text())["defaultPassword"]
            reply = self.post({"Request": "login", "Params": {"password": password}})
            self.token = reply["Response"]["token"]
        return self.token

    def call(self, request, timeout=30, **params):
        command = {"Request": request, "token": self.login()}
        if params:
            command["Params"] = params
        reply = self.post(command, timeout)
        if reply.get("StatusMessage") == "Invalid or missing token":
            self.token = None
        return reply


class Broker:
    def __init__(self, folder, port):
        self.conf = Path(folder) / "mosquitto.conf"
        self.conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


# ---- Clients ------------------------------------------------------------------------------------

class Outages:
    """Windows of wall-clock time that the loss checks leave out."""

    def __init__(self):
        self.lock = threading.Lock()
        self.windows = []  # (start, end, kind, serials or None for all)

    def add(self, start, end, kind, serials=None):
        with self.lock:
            self.windows.append((start, end, kind, set(serials) if serials else None))

    def covers(self, t, kinds, serial=None):
        with self.lock:
            return any(a <= t <= b and k in kinds and (s is None or serial in s) for a, b, k, s in self.windows)


class ApiClient(threading.Thread):
    """Asks every second; records each answer's time by minute, and the
    requests that got no answer at all (no reply within 30 s, or the
    connection dropped)."""

    def __init__(self, gateway, scenario, stop):
        super().__init__(daemon=True)
        self.gateway, self.scenario, self.stopping = gateway, scenario, stop
        self.lock = threading.Lock()
        self.samples = []  # (wall time, kind, seconds, ok, answered)

    def ask(self, kind, request, **params):
        t0 = time.time()
        ok = answered = True
        try:
            reply = self.gateway.call(request, timeout=30, **params)
            ok = reply.get("Status") == "ok"
        except (OSError, urllib.error.URLError, ValueError, KeyError):
            ok = answered = False
        with self.lock:
            self.samples.append((t0, kind, time.time() - t0, ok, answered))

    def run(self):
        n = 0
        while not self.stopping.is_set():
            t0 = time.monotonic()
            # The slow instrument is the slow channel's alone.
            self.ask("getStatus", "getStatus", devices=self.scenario.all)
            self.ask("getResults", "getResults")
            if n % 60 == 0:
                self.ask("history", "getResultsHistory", results=["LAeq"], period=600)
            n += 1
            self.stopping.wait(max(0.0, 1.0 - (time.monotonic() - t0)))

    def take(self, since, until):
        with self.lock:
            return [s for s in self.samples if since <= s[0] < until]


class Arrivals:
    def __init__(self):
        self.lock = threading.Lock()
        self.times = []

    def add(self, t):
        with self.lock:
            self.times.append(t)

    def between(self, a, b):
        with self.lock:
            return [t for t in self.times if a <= t < b]


class WsSubscriber(threading.Thread):
    """A client of a channel ("soak", of the fast request, unless told
    otherwise); the one with `define` defines it. Comes back after the
    gateway's restarts."""

    def __init__(self, gateway, define, stop, channel="soak", request=FAST_REQUEST):
        super().__init__(daemon=True)
        self.gateway, self.define, self.stopping = gateway, define, stop
        self.channel, self.request = channel, request
        self.arrivals = Arrivals()
        self.reconnects = 0

    def run(self):
        head = '{"Request": "%s"' % self.request["Request"]
        while not self.stopping.is_set():
            try:
                ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=5)
                ws.send(self.gateway.login())
                ws.recv()  # the update check, pushed on admission
                if self.define:
                    ws.send(json.dumps({"Requests": [self.request], "Channel": self.channel}))
                else:
                    ws.send(json.dumps({"Request": "subscribeChannel", "Params": {"channel": self.channel}}))
                while not self.stopping.is_set():
                    data = ws.recv()
                    if isinstance(data, str) and data.startswith(head):
                        self.arrivals.add(time.time())
            except Exception:  # the gateway went away or is starting: come back
                self.reconnects += 1
                self.gateway.token = None
                self.stopping.wait(1)


class MqttSubscriber:
    """Subscribes the fast topic "soak/all" and the slow one "soak/slow"."""

    def __init__(self, port):
        self.arrivals = Arrivals()
        self.slow = Arrivals()
        self.client = mqtt.Client()
        self.client.on_message = lambda _c, _u, message: (
            self.slow if message.topic == "soak/slow" else self.arrivals).add(time.time())
        self.client.on_connect = lambda client, *_: client.subscribe([("soak/all", 0), ("soak/slow", 0)])
        self.client.reconnect_delay_set(1, 2)
        self.client.connect_async("127.0.0.1", port)
        self.client.loop_start()

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


# The frozen clients come from loopback addresses of their own, as other
# hosts would: the servers bound what one address may hold.
FROZEN_ADDRESSES = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def bound_connection(address, port, receive_buffer=None):
    s = socket.socket()
    s.settimeout(5)
    if receive_buffer:  # before the connection, so that the window is small from the start
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return s


# The clients that never read come from addresses of their own again.
UNREAD_ADDRESSES = ["127.0.0.5", "127.0.0.6", "127.0.0.7"]


def unread_clients(gateway):
    """Clients that ask and never read what comes back: API clients with a
    whole request for a long history (some megabytes) and WebSocket clients
    that send twenty "getResults" of every instrument, with small receive
    buffers; held open until closed."""
    held = []
    token = gateway.login()
    body = json.dumps({"Request": "getResultsHistory", "token": token,
                       "Params": {"results": ["LAeq", "LAF"], "period": 1200}}).encode()
    for address in UNREAD_ADDRESSES:
        try:
            s = bound_connection(address, API_PORT, 4096)
            s.sendall(b"POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                      + body)
            held.append(s)
        except OSError:
            pass
        try:
            ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=5,
                                             socket=bound_connection(address, WS_PORT, 4096))
            ws.send(token)
            ws.recv()
            for _ in range(20):
                ws.send(json.dumps({"Request": "getResults"}))
            held.append(ws)
        except Exception:
            pass
    return held


def closing_later(held, seconds):
    def close():
        for h in held:
            try:
                h.close()
            except Exception:
                pass
    threading.Timer(seconds, close).start()


def frozen_clients():
    """Connections that never read: they are held open until closed."""
    held = []
    for address in FROZEN_ADDRESSES:
        try:
            held.append(websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=5,
                                                    socket=bound_connection(address, WS_PORT)))
        except Exception:
            pass
    for port, head in ((API_PORT, b"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{\"Req"),
                       (UI_PORT, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")):
        for address in FROZEN_ADDRESSES:
            try:
                s = bound_connection(address, port)
                s.sendall(head)
                held.append(s)
            except OSError:
                pass
    return held


def frozen_subscribers(gateway):
    """WebSocket subscribers of the channel that read nothing after admission."""
    held = []
    for address in FROZEN_ADDRESSES:
        try:
            ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=5,
                                             socket=bound_connection(address, WS_PORT))
            ws.send(gateway.login())
            ws.recv()
            ws.send(json.dumps({"Request": "subscribeChannel", "Params": {"channel": "soak"}}))
            ws.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            held.append(ws)
        except Exception:
            pass
    return held


def abandoned_downloads(gateway, serials):
    """"downloadFile" of the files being recorded, the clients gone after a second."""
    token = gateway.login()
    for serial in serials:
        body = json.dumps({"Request": "downloadFile", "token": token,
                           "Params": {"device": serial, "mode": "current", "value": "KVL"}}).encode()
        try:
            s = socket.create_connection(("127.0.0.1", API_PORT), timeout=5)
            s.sendall(b"POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                      + body)
            threading.Timer(1.0, s.close).start()
        except OSError:
            pass


# ---- Figures ------------------------------------------------------------------------------------

def proc_figures(pid):
    status = {}
    try:
        for line in open(f"/proc/{pid}/status"):
            key, _, value = line.partition(":")
            status[key] = value.split()
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError):
        return None
    return {"rss": int(status["VmRSS"][0]) * 1024, "threads": int(status["Threads"][0]), "fds": fds,
            "cpu": (int(fields[11]) + int(fields[12])) / CLOCK}


def folder_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except FileNotFoundError:
                pass
    return total


def file_bytes(install, *names):
    total = 0
    for name in names:
        try:
            total += (install / name).stat().st_size
        except FileNotFoundError:
            pass
    return total


def line_count(path):
    try:
        with open(path, "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except FileNotFoundError:
        return 0


HEAP_LINE = re.compile(rb"heap: in use ([\d.]+) MiB, free ([\d.]+) MiB, resident ([\d.]+) MiB; "
                       rb"the trim gave back ([\d.]+) MiB in (\d+) ms")


def line_time(text, at):
    """The time stamp of the log line that holds `at` ("2026-12-27 13:47:31,553 - …"),
    in seconds since the epoch; 0 when the line has none."""
    start = text.rfind(b"\n", 0, at) + 1
    try:
        stamp = time.strptime(text[start:start + 19].decode(), "%Y-%m-%d %H:%M:%S")
        return time.mktime(stamp) + int(text[start + 20:start + 23]) / 1000
    except (ValueError, UnicodeDecodeError):
        return 0.0


def process_start(pid):
    """When the process began, in seconds since the epoch; None once it is gone."""
    try:
        ticks = int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[19])
        boot = next(int(line.split()[1]) for line in open("/proc/stat") if line.startswith("btime"))
    except (FileNotFoundError, ProcessLookupError, StopIteration):
        return None
    return boot + ticks / CLOCK


class HeapLog(threading.Thread):
    """The gateway's minute line of its heap ("heap: in use … MiB, …"),
    followed through the log's rotations: read every two seconds, since the
    busy log may rotate more often than once a minute."""

    def __init__(self, logs, stop):
        super().__init__(daemon=True)
        self.logs = Path(logs)
        self.stopping = stop
        self.lock = threading.Lock()
        self.inode = None
        self.offset = 0
        self.last = None  # (in use, free, resident, given back, trim ms, written at)
        self.trims_ms = []

    def run(self):
        while not self.stopping.wait(2):
            with self.lock:
                self.read()

    def latest(self):
        with self.lock:
            return self.last, list(self.trims_ms)

    def _scan(self, path, offset):
        """Reads `path` from `offset` to its last whole line; returns where that ends."""
        try:
            with open(path, "rb") as f:
                f.seek(offset)
                rest = b""
                while True:
                    chunk = f.read(1 << 22)
                    if not chunk:
                        break
                    text = rest + chunk
                    cut = text.rfind(b"\n") + 1
                    for m in HEAP_LINE.finditer(text, 0, cut):
                        self.last = tuple(float(g) for g in m.groups()) + (line_time(text, m.start()),)
                        self.trims_ms.append(self.last[4])
                    rest = text[cut:]
                return f.tell() - len(rest)
        except FileNotFoundError:
            return offset

    def read(self):
        path = self.logs / "debug.log"
        try:
            status = path.stat()
        except FileNotFoundError:
            return self.last
        if self.inode is not None and status.st_ino != self.inode:
            self._scan(self.logs / "debug.log.1", self.offset)  # the rest of the file rotated away
            self.offset = 0
        elif status.st_size < self.offset:
            self.offset = 0
        self.inode = status.st_ino
        self.offset = self._scan(path, self.offset)
        return self.last


def worst_gap(times, since, until, covered):
    """The longest time between two arrivals (or a window's edge) that ends
    within [since, until) and is not covered by a window left out."""
    times = sorted(times)
    if times and times[-1] < until:
        times.append(until)  # a channel that stalled shows its stall by the window's end
    worst = 0.0
    for x, y in zip(times, times[1:]):
        if since <= y <= until and not (covered(x) or covered(y) or covered((x + y) / 2)):
            worst = max(worst, y - x)
    return worst


def latency_text(samples, kinds):
    times = [s[2] for s in samples if s[1] in kinds]
    if not times:
        return "-"
    return f"{statistics.median(times) * 1e3:.0f}/{max(times) * 1e3:.0f}"


def levelled_off(values, tolerance):
    """The first minute from which every value stays within `tolerance` of the last one."""
    if not values:
        return None
    last = values[-1]
    minute = len(values)
    for i in range(len(values) - 1, -1, -1):
        if abs(values[i] - last) > tolerance(last):
            break
        minute = i + 1
    return minute


# ---- The run ------------------------------------------------------------------------------------

class Soak:
    def __init__(self, install, minutes, count, broker_port, report):
        self.install = Path(install)
        self.minutes = minutes
        self.scenario = Scenario(count)
        self.report = Path(report)
        self.report.mkdir(parents=True, exist_ok=True)
        self.outages = Outages()
        self.stopping = threading.Event()
        self.broker_port = broker_port
        self.rows = []
        self.events = []
        self.held = []
        self.values_after_start = []
        self.crashes = []
        self.stops = []  # (what, seconds until the process ended, or None)
        self.moments = []  # (what, outcome) of the restarts asked
        self.most_copies = 0  # running gateways of the data folder at once, watched during restarts
        self.unasked = 0  # gateways that ran without a start or restart asked here
        self.heap = HeapLog(self.install / "logs", self.stopping)

    def setup(self):
        (self.install / "scenario.json").write_text(json.dumps(self.scenario.json()))
        (self.install / "config.json").write_text(json.dumps({"app": {
            "mqtt": {"enabled": True, "username": "", "port": self.broker_port, "host": "127.0.0.1", "ssl": False},
            "autoDownload": {"enabled": True, "filters": {"fileTypes": [], "devices": [], "startDate": ""}},
        }}))
        # The simulator's wire record would grow by some 200 kB a second.
        (self.install / "simulator").mkdir(exist_ok=True)
        wire = self.install / "simulator" / "wire.log"
        if not wire.is_symlink():
            wire.unlink(missing_ok=True)
            wire.symlink_to("/dev/null")
        self.broker = Broker(self.install.parent, self.broker_port)
        self.gateway = Gateway(self.install)
        self.start_gateway("start")
        self.wait_values("start")
        self.gateway.call("addMqttTopic", Topic="soak/all", Requests=[FAST_REQUEST])
        self.gateway.call("addMqttTopic", Topic="soak/slow", Requests=[SLOW_REQUEST])

    def wait_values(self, why, timeout=120):
        """Seconds from "ready" until every instrument has values in "getResults"."""
        ready = self.gateway.starts[-1][1]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                reply = self.gateway.call("getResults", timeout=30)
                have = sum(1 for entry in reply.get("Response", []) if entry.get("results"))
                if have >= len(self.scenario.all):
                    took = time.time() - ready
                    self.values_after_start.append((why, took))
                    log(f"{why}: values of all {have} instruments {took:.1f} s after \"ready\"")
                    return
            except (OSError, urllib.error.URLError, ValueError, KeyError):
                pass
            time.sleep(0.2)
        log(f"{why}: not every instrument had values within {timeout} s")
        self.values_after_start.append((why, None))

    def event(self, text):
        self.events.append((time.time(), text))
        log(text)

    # ---- faults ----

    def fault(self, kind, cycle):
        now = time.time()
        if kind == "unplug":
            rng = random.Random(cycle)
            direct = rng.sample(self.scenario.direct[MEASURING:], 4)
            station, slots = self.scenario.docks[cycle % len(self.scenario.docks)] if self.scenario.docks else (None, [])
            undocked = self.scenario.docks[(cycle + 1) % len(self.scenario.docks)][1][0] if self.scenario.docks else None
            lines = [f"unplug {s}" for s in direct] + ([f"unplug {station}"] if station else []) + (
                [f"undock {undocked}"] if undocked else [])
            self.gateway.control(*lines)
            serials = direct + slots + ([undocked] if undocked else [])
            self.outages.add(now - 2, now + 20 + 40, "unplug", serials)
            self.event(f"unplug {' '.join(direct)} station {station}, undock {undocked}")

            def back():
                self.gateway.control(*[f"replug {s}" for s in direct] + ([f"replug {station}"] if station else []) + (
                    [f"dock {undocked}"] if undocked else []))
                self.event("replugged")
            threading.Timer(20, back).start()
        elif kind == "abandoned":
            abandoned_downloads(self.gateway, self.scenario.measuring[:5])
            self.event("five abandoned downloads of files being recorded")
        elif kind == "frozen":
            held = frozen_clients() + frozen_subscribers(self.gateway)
            self.held.extend(held)
            self.event(f"{len(held)} frozen clients, held four minutes")

            def release():
                for h in held:
                    try:
                        h.close()
                    except Exception:
                        pass
            threading.Timer(240, release).start()
        elif kind == "broker":
            self.broker.stop()
            self.outages.add(now - 1, now + 30 + 15, "broker")
            self.event("broker stopped")

            def again():
                self.broker.start()
                self.event("broker started")
            threading.Timer(30, again).start()
        elif kind == "kill":
            self.gateway.kill9()
            self.event("kill -9")
            self.start_gateway("after kill -9")
            self.outages.add(now - 3, self.gateway.starts[-1][1] + 10, "restart")
            self.event(f"restarted, ready {self.gateway.starts[-1][1] - now:.1f} s after the kill")
            threading.Thread(target=self.wait_values, args=("restart",), daemon=True).start()
        elif kind == "unread":
            held = unread_clients(self.gateway)
            self.held.extend(held)
            closing_later(held, 240)
            self.event(f"{len(held)} clients that never read what they asked for, held four minutes")
        elif kind == "early-restart":
            self.restart("early restart", during_start=True)
        elif kind == "replaced":
            program = self.install / "quorral"
            shutil.copy2(program, self.install / "quorral.new")
            os.replace(self.install / "quorral.new", program)
            self.event("the program file replaced")
            self.restart("restart after the program file was replaced", replaced=True)
        elif kind == "disk":
            filler = self.install / "filler"
            block = b"\0" * (1 << 20)
            with open(filler, "wb", buffering=0) as f:
                for size in (1 << 20, 4096):
                    try:
                        while True:
                            f.write(block[:size])
                    except OSError:
                        pass
            self.event(f"disk full ({os.statvfs(self.install).f_bavail} blocks left)")

            def free_it():
                filler.unlink(missing_ok=True)
                self.event("disk freed")
            threading.Timer(70, free_it).start()

    # ---- restarts ----

    def watch_copies(self):
        self.most_copies = max(self.most_copies, len(self.gateway.copies()))

    def ask_restart(self):
        """New MQTT settings (the same as before) restart the gateway; returns
        the time asked, or None when the request got no "ok"."""
        asked = time.time()
        try:
            reply = self.gateway.call("setMqttConfig", timeout=10, host="127.0.0.1", port=self.broker_port,
                                      enabled=True, ssl=False, username="")
        except (OSError, urllib.error.URLError, ValueError):
            return None
        return asked if reply.get("Status") == "ok" else None

    def api_answers(self):
        try:
            return self.gateway.post({"Request": "getVersion"}, timeout=1).get("Status") == "ok"
        except (OSError, urllib.error.URLError, ValueError):
            return False

    def restart(self, what, during_start=False, replaced=False):
        """Asks a restart and follows it: the old process must end within
        STOP_LIMIT and one new one come back. With `during_start`, a second
        restart is asked as soon as the new one's API answers and before it
        is ready."""
        old = self.gateway.pid
        asked = self.ask_restart()
        if asked is None:
            self.moments.append((what, "the restart was not accepted"))
            self.event(f"{what}: the restart was not accepted")
            return
        first_asked = asked
        deadline = time.monotonic() + 90
        outcome = []
        stopped, offset, new = self.gateway.successor(old, asked, deadline, self.watch_copies)
        if during_start and new:
            self.stops.append((what + " (the first)", stopped))
            early = None
            while time.monotonic() < deadline and alive(new) and not self.gateway.ready_since(offset):
                self.watch_copies()
                if self.api_answers() and not self.gateway.ready_since(offset):
                    early = self.ask_restart()
                    break
                time.sleep(0.05)
            if early is not None:
                outcome.append("a second restart asked during the start-up")
                old, asked = new, early
                stopped, offset, new = self.gateway.successor(old, asked, deadline, self.watch_copies)
            else:
                outcome.append("the start-up was missed (no restart asked before \"ready\")")
        self.stops.append((what, stopped))
        back = new is not None and self.gateway.wait_ready(offset, deadline, new)
        if back:
            self.gateway.starts.append((asked, time.time()))
            outcome.append(f"the old process ended {stopped:.1f} s after the request, the new one was ready "
                           f"{self.gateway.starts[-1][1] - asked:.1f} s after it")
            if replaced:
                exe = os.readlink(f"/proc/{self.gateway.pid}/exe")
                outcome.append("it runs the new file" if not exe.endswith(" (deleted)") else "it runs the old file")
            # The new gateway must stay: a restart asked once is run once.
            settled = time.monotonic() + 5
            while time.monotonic() < settled and alive(self.gateway.pid):
                self.watch_copies()
                time.sleep(0.1)
            if not alive(self.gateway.pid):
                self.unasked += 1
                gone = time.time()
                _, offset, again = self.gateway.successor(self.gateway.pid, gone, time.monotonic() + 60,
                                                          self.watch_copies)
                came = again is not None and self.gateway.wait_ready(offset, time.monotonic() + 60, again)
                outcome.append("then it ended once more by itself" + (" and came back" if came else ""))
                if came:
                    self.gateway.starts.append((gone, time.time()))
                else:
                    self.recover()
        else:
            outcome.append("the old process did not end" if stopped is None else "no gateway came back")
            self.recover()
        self.outages.add(first_asked - 3, self.gateway.starts[-1][1] + 10, "restart")
        self.moments.append((what, "; ".join(outcome)))
        self.event(f"{what}: " + "; ".join(outcome))
        threading.Thread(target=self.wait_values, args=(what,), daemon=True).start()

    def recover(self):
        """After a restart that went wrong: every copy ends, and the soak
        starts the gateway itself."""
        for pid in self.gateway.copies():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in self.gateway.copies():
            self.gateway.wait_gone(pid, 30)
        self.start_gateway("after a restart that went wrong")

    def start_gateway(self, why):
        """Starts the gateway. One that ends before it is ready while another
        copy of the data folder runs (one that nobody here started: its lock
        turned ours away) leaves that copy as the gateway."""
        for attempt in range(3):
            try:
                self.gateway.start()
                return
            except RuntimeError as e:
                others = self.gateway.copies()
                if not others:
                    self.event(f"{why}: the gateway did not start ({e}); once more")
                    time.sleep(5)
                    continue
                self.unasked += 1
                self.event(f"{why}: the gateway did not start ({e}): copy {others[0]}, started by nobody here, runs")
                asked = time.time()
                self.gateway.proc, self.gateway.pid, self.gateway.token = None, others[0], None
                deadline = time.monotonic() + 90
                while time.monotonic() < deadline and not self.api_answers():
                    time.sleep(0.1)
                self.gateway.starts.append((asked, time.time()))
                return
        raise RuntimeError(f"{why}: the gateway does not start")

    def due(self, minute):
        out = []
        for first, period, kind in SCHEDULE:
            if minute >= first and (minute - first) % period == 0:
                out.append((kind, (minute - first) // period))
        return out

    # ---- the minutes ----

    def sample(self, minute, since, until, last):
        if not self.gateway.alive():
            others = self.gateway.copies()
            if others:
                # Come back by itself (a restart nobody here asked for).
                self.gateway.proc, self.gateway.pid, self.gateway.token = None, others[0], None
                self.event(f"the gateway runs again as {others[0]} without a restart asked")
            else:
                code = self.gateway.proc.returncode if self.gateway.proc else None
                self.crashes.append((time.time(), code))
                self.event(f"the gateway ended by itself (status {code}); started again")
                now = time.time()
                self.start_gateway("after it ended by itself")
                self.outages.add(now - 60, self.gateway.starts[-1][1] + 10, "restart")
        copies = len(self.gateway.copies())
        figures = proc_figures(self.gateway.pid) or {"rss": 0, "threads": 0, "fds": 0, "cpu": last["cpu"]}
        if figures["cpu"] < last["cpu"]:  # a restart: its CPU counts from its start
            last = dict(last, cpu=0)
        heap, _ = self.heap.latest()
        # Only a line of the process measured: after a restart the last line
        # is the old process's until the new one writes its own.
        began = process_start(self.gateway.pid)
        if heap and (began is None or heap[5] < began):
            heap = None
        samples = self.api.take(since, until)
        errors = line_count(self.install / "logs" / "error.log")
        restarting = lambda t: self.outages.covers(t, ("restart",))  # noqa: E731
        broker_or_restart = lambda t: self.outages.covers(t, ("restart", "broker"))  # noqa: E731
        row = {
            "minute": minute,
            "rss_mib": figures["rss"] / 2**20,
            # The heap in use by the gateway's last minute line, and the resident size beside it.
            "heap_mib": heap[0] if heap else None,
            "rss_per_heap": figures["rss"] / 2**20 / heap[0] if heap and heap[0] > 0 else None,
            "trim_ms": heap[4] if heap else None,
            "threads": figures["threads"],
            "fds": figures["fds"],
            "gateways": copies,
            "cpu_pct": 100 * (figures["cpu"] - last["cpu"]) / max(1e-9, until - since),
            "buffer_mib": file_bytes(self.install, "buffer.db", "buffer.db-wal", "buffer.db-journal") / 2**20,
            "catalogue_mib": file_bytes(self.install, "database.db", "database.db-journal", "database.db-wal") / 2**20,
            "store_mib": folder_bytes(self.install / "afd") / 2**20,
            "logs_mib": folder_bytes(self.install / "logs") / 2**20,
            "errors": max(0, errors - last["errors"]),
            "api": latency_text(samples, ("getStatus", "getResults")),
            "history": latency_text(samples, ("history",)),
            "failed": sum(1 for s in samples if not s[3]),
            "unanswered": sum(1 for s in samples if not s[4] and not restarting(s[0])),
            "slow": sum(1 for s in samples if s[1] != "history" and s[2] > 1.0 and not restarting(s[0])),
            "ws": min(len(w.arrivals.between(since, until)) for w in self.ws),
            "mqtt": len(self.mqtt.arrivals.between(since, until)),
            "gap_ws": max(worst_gap(w.arrivals.between(since - 10, until), since, until, restarting) for w in self.ws),
            "gap_mqtt": worst_gap(self.mqtt.arrivals.between(since - 10, until), since, until, broker_or_restart),
            "slow_ticks": len(self.slow_ws.arrivals.between(since, until)),
            "slow_mqtt": len(self.mqtt.slow.between(since, until)),
        }
        self.rows.append(row)
        heap_text = (f"heap {row['heap_mib']:6.1f} MiB ({row['rss_per_heap']:.2f}x, trim {row['trim_ms']:.0f} ms)"
                     if row["rss_per_heap"] else "heap -")
        log(f"min {minute:3d}  rss {row['rss_mib']:6.1f} MiB  {heap_text}  thr {row['threads']:3d}  "
            f"fds {row['fds']:4d}  gateways {copies}  cpu {row['cpu_pct']:5.1f}%  buffer {row['buffer_mib']:6.1f}  "
            f"catalogue {row['catalogue_mib']:5.2f}  store {row['store_mib']:6.1f}  logs {row['logs_mib']:5.1f} MiB  "
            f"errors +{row['errors']}  api ms {row['api']} (history {row['history']}) failed {row['failed']} "
            f"unanswered {row['unanswered']} slow {row['slow']}  ticks ws {row['ws']} mqtt {row['mqtt']} "
            f"(worst gap {row['gap_ws']:.1f}/{row['gap_mqtt']:.1f} s), slow channel {row['slow_ticks']}/"
            f"{row['slow_mqtt']}")
        return {"cpu": figures["cpu"], "errors": errors}

    def run(self):
        log(f"soak: {len(self.scenario.all)} instruments ({len(self.scenario.docked)} docked in "
            f"{len(self.scenario.docks)} stations), {self.minutes} minutes")
        self.setup()
        self.api = ApiClient(self.gateway, self.scenario, self.stopping)
        self.api.start()
        self.heap.start()
        self.ws = [WsSubscriber(self.gateway, i == 0, self.stopping) for i in range(WS_CLIENTS)]
        self.slow_ws = WsSubscriber(self.gateway, True, self.stopping, channel="slow", request=SLOW_REQUEST)
        self.ws[0].start()
        self.slow_ws.start()
        time.sleep(2)
        for w in self.ws[1:]:
            w.start()
        self.mqtt = MqttSubscriber(self.broker_port)
        time.sleep(5)
        self.t0 = time.time()
        last = {"cpu": (proc_figures(self.gateway.pid) or {"cpu": 0})["cpu"],
                "errors": line_count(self.install / "logs" / "error.log")}
        for minute in range(1, self.minutes + 1):
            start = self.t0 + (minute - 1) * 60
            for kind, cycle in self.due(minute - 1):
                self.fault(kind, cycle)
            time.sleep(max(0.0, start + 60 - time.time()))
            last = self.sample(minute, start, start + 60, last)
        self.t1 = time.time()
        # The files being recorded end: each must then be mirrored whole.
        try:
            reply = self.gateway.call("stopMeasurement", timeout=120)
            self.event(f"measurements stopped: {reply.get('Status')}")
        except (OSError, urllib.error.URLError, ValueError) as e:
            self.event(f"measurements not stopped: {e}")
        log(f"faults over; settling {SETTLE_SECONDS} s before the checks")
        time.sleep(SETTLE_SECONDS)
        self.checks()

    # ---- the checks ----

    def checks(self):
        mirrored = self.check_mirroring()
        ticks = self.check_ticks()
        self.stopping.set()
        self.mqtt.stop()
        exit_seconds = self.gateway.stop()
        self.stops.append(("the last stop (SIGINT)", exit_seconds))
        self.broker.stop()
        history = self.check_history()
        self.summary(mirrored, ticks, history, exit_seconds)

    def check_mirroring(self):
        """The known files against their bytes; the last recording of each
        instrument (complete once the measurements stopped) against its size
        and, for ten of them, against the bytes the instrument gives now."""
        rows = {}
        recordings = {}
        known = {path for path, _ in FILES}
        with sqlite3.connect(f"file:{self.install / 'database.db'}?mode=ro", uri=True, timeout=30) as db:
            for serial, path, status, afd, size, created in db.execute(
                    "SELECT device_serial, onDevicePath, status, afdPath, onDeviceSize, date_created FROM file "
                    "ORDER BY id"):
                if serial == self.scenario.slow:
                    continue
                rows.setdefault((serial, path), []).append((status, afd))
                if path not in known and not path.upper().startswith("/SETUP"):
                    if serial not in recordings or created >= recordings[serial][4]:
                        recordings[serial] = (path, status, afd, size, created)
        missing, different = [], []
        for serial in self.scenario.all:
            for path, size in FILES:
                copies = [afd for status, afd in rows.get((serial, path), []) if status == "downloaded"]
                if not copies:
                    missing.append(f"{serial}{path}")
                    continue
                try:
                    copy = Path(copies[-1]).read_bytes()
                except OSError:
                    copy = b""
                if copy != content(serial, path, size):
                    different.append(f"{serial}{path}")
        unfinished, short, compared, unequal = [], [], 0, []
        for serial, (path, status, afd, size, _) in sorted(recordings.items()):
            if status != "downloaded":
                unfinished.append(f"{serial}{path} ({status})")
                continue
            try:
                copy = Path(afd).read_bytes()
            except OSError:
                copy = b""
            if len(copy) != size:
                short.append(f"{serial}{path} ({len(copy)} of {size} bytes)")
            elif compared < 10:
                compared += 1
                if self.instrument_bytes(serial, path) != copy:
                    unequal.append(f"{serial}{path}")
        statuses = {}
        for entries in rows.values():
            for status, _ in entries:
                statuses[status] = statuses.get(status, 0) + 1
        return {"files": len(self.scenario.all) * len(FILES), "missing": missing, "different": different,
                "statuses": statuses, "recordings": len(recordings), "unfinished": unfinished, "short": short,
                "compared": compared, "unequal": unequal}

    def instrument_bytes(self, serial, path):
        command = {"Request": "downloadFile", "token": self.gateway.login(),
                   "Params": {"device": serial, "mode": "byPath", "value": path, "forceDownload": True}}
        request = urllib.request.Request(API, data=json.dumps(command).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=120) as reply:
                return reply.read()
        except (OSError, urllib.error.URLError):
            return None

    def check_ticks(self):
        """Seconds without a message, per client, outside the windows left out."""
        a, b = self.t0 + 30, self.t1

        def lost(arrivals, kinds):
            times = sorted(arrivals.between(a - 5, b + 5))
            gaps, longest = 0, 0.0
            for x, y in zip([a] + times, times + [b]):
                gap = y - x
                if gap > 2.5:
                    middle = (x + y) / 2
                    if not (self.outages.covers(x, kinds) or self.outages.covers(y, kinds)
                            or self.outages.covers(middle, kinds)):
                        gaps += int(gap) - 1
                        longest = max(longest, gap)
            return gaps, longest

        ws = [lost(w.arrivals, ("restart",)) for w in self.ws]
        mqtt_lost = lost(self.mqtt.arrivals, ("restart", "broker"))
        return {"ws": ws, "mqtt": mqtt_lost, "reconnects": [w.reconnects for w in self.ws]}

    def check_history(self):
        """Every second of each instrument in buffer.db over the last hour of
        the run: a gap of more than 1.5 s between two rows of an instrument
        misses its seconds, unless the instrument was unplugged or the
        gateway restarting then."""
        a = max(self.t0 + 60, self.t1 - 3540)
        b = self.t1
        times, husks, nulls = {}, 0, 0
        with sqlite3.connect(f"file:{self.install / 'buffer.db'}?mode=ro", uri=True, timeout=30) as db:
            for serial, timestamp, value in db.execute(
                    "SELECT serial, timestamp, value FROM buffer WHERE timestamp >= ? AND timestamp < ?", (a - 5, b + 5)):
                if not serial or value is not None and len(value) == 0:
                    husks += 1
                    continue
                if value is None:
                    nulls += 1
                times.setdefault(serial, []).append(timestamp)
        missing, doubles = {}, 0
        for serial in self.scenario.all:
            kept = sorted(times.get(serial, []))
            gone = 0
            for x, y in zip([a] + kept, kept + [b]):
                if y - x < 0.5 and x != a:
                    doubles += 1
                if y - x > 1.5 and not any(self.outages.covers(t, ("restart", "unplug"), serial)
                                           for t in (x, y, (x + y) / 2)):
                    gone += round(y - x) - 1
            if gone:
                missing[serial] = gone
        return {"from": a, "to": b, "missing": missing, "husks": husks, "nulls": nulls, "doubles": doubles}

    def error_kinds(self):
        """The error lines of the run by their text, digits left out."""
        kinds = {}
        try:
            for line in open(self.install / "logs" / "error.log", errors="replace"):
                text = "".join("#" if c.isdigit() else c for c in line.partition(" - ERROR - ")[2].strip())[:120]
                kinds[text] = kinds.get(text, 0) + 1
        except FileNotFoundError:
            pass
        return sorted(kinds.items(), key=lambda kv: -kv[1])

    def summary(self, mirrored, ticks, history, exit_seconds):
        (self.report / "minutes.json").write_text(json.dumps(self.rows, indent=1))
        (self.report / "events.json").write_text(json.dumps(self.events, indent=1))
        log("---- summary")
        log(f"start-ups: " + ", ".join(f"{why} {took:.1f} s" if took is not None else f"{why} never"
                                       for why, took in self.values_after_start) + " from \"ready\" to values for all")
        lost_seconds = sum(history["missing"].values())
        worst = sorted(history["missing"].items(), key=lambda kv: -kv[1])[:5]
        log(f"history {time.strftime('%H:%M:%S', time.localtime(history['from']))}-"
            f"{time.strftime('%H:%M:%S', time.localtime(history['to']))}: {lost_seconds} seconds missing in "
            f"{len(history['missing'])} of {len(self.scenario.all)} instruments"
            + (" (most: " + ", ".join(f"{s} {n}" for s, n in worst) + ")" if worst else "")
            + f"; {history['nulls']} seconds without a reading, {history['husks']} empty rows, "
              f"{history['doubles']} rows less than 0.5 s after the one before")
        log(f"mirroring: {mirrored['files'] - len(mirrored['missing'])} of {mirrored['files']} known files mirrored, "
            f"{len(mirrored['different'])} differ from the instrument's bytes; catalogue rows {mirrored['statuses']}"
            + (f"; not mirrored e.g. {', '.join(mirrored['missing'][:5])}" if mirrored["missing"] else ""))
        log(f"recordings (the last file of each instrument, complete once its measurement stopped): "
            f"{mirrored['recordings'] - len(mirrored['unfinished']) - len(mirrored['short'])} of "
            f"{mirrored['recordings']} mirrored whole; {len(mirrored['unequal'])} of {mirrored['compared']} compared "
            f"differ from the instrument's bytes"
            + (f"; not finished e.g. {', '.join(mirrored['unfinished'][:5])}" if mirrored["unfinished"] else "")
            + (f"; short e.g. {', '.join(mirrored['short'][:5])}" if mirrored["short"] else ""))
        log("channel ticks lost (seconds, longest gap): WebSocket "
            + ", ".join(f"{n} ({g:.1f} s)" for n, g in ticks["ws"])
            + f"; MQTT {ticks['mqtt'][0]} ({ticks['mqtt'][1]:.1f} s); WebSocket reconnects {ticks['reconnects']}")
        slow = sum(r["slow"] for r in self.rows)
        worst_api = max((float(r["api"].split("/")[1]) for r in self.rows if r["api"] != "-"), default=0)
        log(f"API: {slow} answers over 1 s outside the restarts and history requests; worst {worst_api:.0f} ms")
        for t, kind, seconds, ok, _ in self.api.samples:
            if kind != "history" and seconds > 1.0 and not self.outages.covers(t, ("restart",)):
                log(f"  slow: {kind} at {time.strftime('%H:%M:%S', time.localtime(t))} took {seconds:.1f} s"
                    + ("" if ok else " and failed"))
        for text, n in self.error_kinds()[:10]:
            log(f"  error.log {n:6d} x {text}")
        for key, tolerance, unit in (("rss_mib", lambda v: max(2.0, 0.05 * v), "MiB"),
                                     ("threads", lambda v: 2, ""), ("fds", lambda v: 4, ""),
                                     ("buffer_mib", lambda v: max(1.0, 0.05 * v), "MiB")):
            values = [r[key] for r in self.rows]
            if not values:
                continue
            minute = levelled_off(values, tolerance)
            tail = values[-min(15, len(values)):]
            slope = (tail[-1] - tail[0]) / max(1, len(tail) - 1)
            log(f"{key}: first {values[0]:.1f}, last {values[-1]:.1f}, max {max(values):.1f} {unit}; "
                f"within tolerance of the last from minute {minute}; last {len(tail)} minutes {slope:+.2f} {unit}/min")
        log(f"exit: {'%.1f s' % exit_seconds if exit_seconds is not None else 'did not end within 60 s (killed)'}")
        crashed = sum(1 for line in open(self.install / "stdout.txt", errors="replace")
                      if "Aborted" in line or "terminate called" in line)
        log(f"crashes: {len(self.crashes)} ends the gateway did not ask for {self.crashes}; "
            f"crash lines on its output: {crashed}")
        self.verdict(mirrored, ticks, history, lost_seconds)

    def verdict(self, mirrored, ticks, history, lost_seconds):
        """The new moments, and each of the run's aims with what it showed."""
        log("---- moments and aims")
        for what, outcome in self.moments:
            log(f"moment: {what}: {outcome}")
        rows = self.rows
        worst_ws = max(rows, key=lambda r: r["gap_ws"], default=None)
        worst_mqtt = max(rows, key=lambda r: r["gap_mqtt"], default=None)
        over = [r["minute"] for r in rows if max(r["gap_ws"], r["gap_mqtt"]) > TICK_GAP_LIMIT]
        slow_ws = [r["slow_ticks"] for r in rows]
        slow_mqtt = [r["slow_mqtt"] for r in rows]
        if worst_ws:
            log(f"fast channels beside the slow instrument's: worst gap between two ticks WebSocket "
                f"{worst_ws['gap_ws']:.1f} s (minute {worst_ws['minute']}), MQTT {worst_mqtt['gap_mqtt']:.1f} s "
                f"(minute {worst_mqtt['minute']}), outside restarts and broker stops; minutes with a gap over "
                f"{TICK_GAP_LIMIT} s: {over or 'none'}; the slow channel's messages a minute WebSocket "
                f"{min(slow_ws)}-{max(slow_ws)}, MQTT {min(slow_mqtt)}-{max(slow_mqtt)}")
        unanswered = [(t, kind) for t, kind, _, _, answered in self.api.samples
                      if not answered and not self.outages.covers(t, ("restart",))]
        log(f"requests without an answer (outside restarts): {len(unanswered)}"
            + (" (" + ", ".join(f"{kind} at {time.strftime('%H:%M:%S', time.localtime(t))}"
                                for t, kind in unanswered[:10]) + ")" if unanswered else ""))
        several = [r["minute"] for r in rows if r["gateways"] > 1]
        none = [r["minute"] for r in rows if r["gateways"] == 0]
        log(f"gateways of the data folder: more than one at the minutes {several or 'none'}, none at "
            f"{none or 'none'}; most at once while restarting (every 0.1 s): {self.most_copies}; "
            f"gateways that ran without a start or restart asked: {self.unasked}")
        log("stops: " + ", ".join(f"{what} {'%.1f s' % took if took is not None else 'never'}"
                                  for what, took in self.stops))
        late = [what for what, took in self.stops if took is None or took > STOP_LIMIT]
        start = min(RATIO_FROM_MINUTE, len(rows) // 2)
        ratios = [(r["rss_per_heap"], r["minute"]) for r in rows[start:] if r["rss_per_heap"]]
        worst_ratio = max(ratios, default=(None, None))
        _, trims = self.heap.latest()
        if ratios:
            log(f"memory: resident size against the heap in use from minute {start + 1}: worst "
                f"{worst_ratio[0]:.2f}x (minute {worst_ratio[1]}), last {ratios[-1][0]:.2f}x; heap "
                f"{rows[start]['heap_mib'] or 0:.0f} -> {rows[-1]['heap_mib'] or 0:.0f} MiB, resident "
                f"{rows[start]['rss_mib']:.0f} -> {rows[-1]['rss_mib']:.0f} MiB; trims {len(trims)}, "
                f"median {statistics.median(trims) if trims else 0:.0f} ms, worst {max(trims, default=0):.0f} ms")
        else:
            log("memory: no heap line of the gateway found (\"heap: in use …\" in \"general\")")
        lost = (lost_seconds + len(mirrored["missing"]) + len(mirrored["different"]) + len(mirrored["unfinished"])
                + len(mirrored["short"]) + len(mirrored["unequal"]) + sum(n for n, _ in ticks["ws"]) + ticks["mqtt"][0])
        aims = [
            ("nothing lost", lost == 0),
            ("no request without an answer", not unanswered),
            (f"no tick gap over {TICK_GAP_LIMIT} s on a fast channel", not over),
            ("one gateway per data folder at every sample",
             not several and not none and self.most_copies <= 1 and not self.unasked),
            (f"every stop within {STOP_LIMIT:.0f} s", not late),
            (f"resident size within {RESIDENT_PER_HEAP_LIMIT}x the heap in use from minute {start + 1}",
             bool(ratios) and worst_ratio[0] <= RESIDENT_PER_HEAP_LIMIT),
        ]
        for aim, met in aims:
            log(f"aim: {aim}: {'met' if met else 'NOT MET'}")


def main():
    install, minutes, count, broker_port, report = sys.argv[1:6]
    Soak(install, int(minutes), int(count), int(broker_port), report).run()


if __name__ == "__main__":
    main()
