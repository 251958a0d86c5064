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
subscriber of a topic of the same; an API client asking "getStatus" and
"getResults" every second and "getResultsHistory" (of every instrument, as
the command answers, the last 600 s of "LAeq") every minute.

Faults, on a schedule that repeats (minute of the first, period):
  unplug      3, 5   four direct instruments and one station unplugged, one
                     docked instrument undocked, all back after 20 s
  abandoned   4, 10  five "downloadFile" of files being recorded ("current"),
                     their clients gone after a second
  frozen      5, 10  clients that never read: three WebSocket subscribers,
                     three API and three web UI clients with half a request,
                     held for four minutes
  broker      7, 15  mosquitto stopped for 30 s
  kill        9, 20  kill -9 and a restart at once
  disk       11, 25  the installation's disk full for 70 s

Each minute: RSS, threads, descriptors, CPU, the sizes of buffer.db,
database.db, the store folder and the logs, new error lines, the API's
latency (median and worst, history requests apart), the channel messages of
the minute. At the end the measurements are stopped and, after a settling
time of three minutes, checked: every second of each instrument's history in
buffer.db (outside its unplugged times and the restarts), every known file's
copy against its bytes, the last recording of each instrument mirrored whole
(ten of them against the bytes the instrument gives), every channel tick
(outside the restarts, and the broker's stops for MQTT); the minute from
which each figure levelled off; the error lines by kind; and the time the
gateway takes to end.
"""
import base64
import json
import os
import random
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
SCHEDULE = [(3, 5, "unplug"), (4, 10, "abandoned"), (5, 10, "frozen"), (7, 15, "broker"), (9, 20, "kill"),
            (11, 25, "disk")]


def log(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


def content(serial, path, size):
    return random.Random(f"{serial}{path}").randbytes(size)


# ---- The installation ---------------------------------------------------------------------------

class Scenario:
    """The instruments: direct ones, then stations of four docked ones."""

    def __init__(self, count):
        docked = count // 4 // 4 * 4
        self.direct = [str(400000 + i) for i in range(count - docked)]
        self.docks = [(str(500000 + d), [str(510000 + d * 10 + s) for s in range(4)]) for d in range(docked // 4)]
        self.docked = [serial for _, slots in self.docks for serial in slots]
        self.all = self.direct + self.docked
        self.measuring = self.direct[:MEASURING]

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
        return {
            "seed": 7,
            "instruments": [self.instrument(s, s in self.measuring) for s in self.direct],
            "docks": [{"serial": station, "subtype": "10", "slots": [self.instrument(s) for s in slots]}
                      for station, slots in self.docks],
        }


class Gateway:
    def __init__(self, install):
        self.dir = Path(install)
        self.proc = None
        self.out = open(self.dir / "stdout.txt", "ab")
        self.token = None
        self.starts = []  # (time asked, time ready)

    def log_size(self, name="debug.log"):
        try:
            return (self.dir / "logs" / name).stat().st_size
        except FileNotFoundError:
            return 0

    def start(self, timeout=180):
        offset = self.log_size()
        asked = time.time()
        self.proc = subprocess.Popen(["./quorral", "--simulate", "@scenario.json"], cwd=self.dir, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the gateway ended ({self.proc.returncode}) before it was ready")
            if self.log_size() < offset:  # the log was rotated
                offset = 0
            try:
                with open(self.dir / "logs" / "debug.log", "rb") as f:
                    f.seek(offset)
                    ready = b"Quorral is ready!" in f.read()
            except FileNotFoundError:
                ready = False
            if ready:
                self.starts.append((asked, time.time()))
                self.token = None
                return
            time.sleep(0.05)
        raise RuntimeError("the gateway did not get ready")

    def kill9(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self, timeout=60):
        """SIGINT; the seconds it took to end, or None when it had to be killed."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout)
            return time.monotonic() - t0
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    @property
    def pid(self):
        return self.proc.pid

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
    """Asks every second; records each answer's time by minute."""

    def __init__(self, gateway, scenario, stop):
        super().__init__(daemon=True)
        self.gateway, self.scenario, self.stopping = gateway, scenario, stop
        self.lock = threading.Lock()
        self.samples = []  # (wall time, kind, seconds, ok)

    def ask(self, kind, request, **params):
        t0 = time.monotonic()
        ok = True
        try:
            reply = self.gateway.call(request, timeout=30, **params)
            ok = reply.get("Status") == "ok"
        except (OSError, urllib.error.URLError, ValueError, KeyError):
            ok = False
        with self.lock:
            self.samples.append((time.time(), kind, time.monotonic() - t0, ok))

    def run(self):
        n = 0
        while not self.stopping.is_set():
            t0 = time.monotonic()
            self.ask("getStatus", "getStatus")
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
    """A client of the channel "soak"; the first one defines it. Comes back
    after the gateway's restarts."""

    def __init__(self, gateway, define, stop):
        super().__init__(daemon=True)
        self.gateway, self.define, self.stopping = gateway, define, stop
        self.arrivals = Arrivals()
        self.reconnects = 0

    def run(self):
        while not self.stopping.is_set():
            try:
                ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=5)
                ws.send(self.gateway.login())
                ws.recv()  # the update check, pushed on admission
                if self.define:
                    ws.send(json.dumps({"Requests": [{"Request": "getResults", "Interval": 1000}], "Channel": "soak"}))
                else:
                    ws.send(json.dumps({"Request": "subscribeChannel", "Params": {"channel": "soak"}}))
                while not self.stopping.is_set():
                    data = ws.recv()
                    if isinstance(data, str) and data.startswith('{"Request": "getResults"'):
                        self.arrivals.add(time.time())
            except Exception:  # the gateway went away or is starting: come back
                self.reconnects += 1
                self.gateway.token = None
                self.stopping.wait(1)


class MqttSubscriber:
    def __init__(self, port):
        self.arrivals = Arrivals()
        self.client = mqtt.Client()
        self.client.on_message = lambda *_: self.arrivals.add(time.time())
        self.client.on_connect = lambda client, *_: client.subscribe("soak/all")
        self.client.reconnect_delay_set(1, 2)
        self.client.connect_async("127.0.0.1", port)
        self.client.loop_start()

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


# The frozen clients come from loopback addresses of their own, as other
# hosts would: the servers bound what one address may hold.
FROZEN_ADDRESSES = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def bound_connection(address, port):
    s = socket.socket()
    s.settimeout(5)
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return s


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
        self.gateway.start()
        self.wait_values("start")
        self.gateway.call("addMqttTopic", Topic="soak/all", Requests=[{"Request": "getResults", "Interval": 1000}])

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
            self.gateway.start()
            self.outages.add(now - 3, self.gateway.starts[-1][1] + 10, "restart")
            self.event(f"restarted, ready {self.gateway.starts[-1][1] - now:.1f} s after the kill")
            threading.Thread(target=self.wait_values, args=("restart",), daemon=True).start()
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

    def due(self, minute):
        out = []
        for first, period, kind in SCHEDULE:
            if minute >= first and (minute - first) % period == 0:
                out.append((kind, (minute - first) // period))
        return out

    # ---- the minutes ----

    def sample(self, minute, since, until, last):
        if self.gateway.proc.poll() is not None:
            self.crashes.append((time.time(), self.gateway.proc.returncode))
            self.event(f"the gateway ended by itself (status {self.gateway.proc.returncode}); started again")
            now = time.time()
            self.gateway.start()
            self.outages.add(now - 60, self.gateway.starts[-1][1] + 10, "restart")
        figures = proc_figures(self.gateway.pid) or {"rss": 0, "threads": 0, "fds": 0, "cpu": last["cpu"]}
        if figures["cpu"] < last["cpu"]:  # a restart: its CPU counts from its start
            last = dict(last, cpu=0)
        samples = self.api.take(since, until)
        errors = line_count(self.install / "logs" / "error.log")
        row = {
            "minute": minute,
            "rss_mib": figures["rss"] / 2**20,
            "threads": figures["threads"],
            "fds": figures["fds"],
            "cpu_pct": 100 * (figures["cpu"] - last["cpu"]) / max(1e-9, until - since),
            "buffer_mib": file_bytes(self.install, "buffer.db", "buffer.db-wal", "buffer.db-journal") / 2**20,
            "catalogue_mib": file_bytes(self.install, "database.db", "database.db-journal", "database.db-wal") / 2**20,
            "store_mib": folder_bytes(self.install / "afd") / 2**20,
            "logs_mib": folder_bytes(self.install / "logs") / 2**20,
            "errors": max(0, errors - last["errors"]),
            "api": latency_text(samples, ("getStatus", "getResults")),
            "history": latency_text(samples, ("history",)),
            "failed": sum(1 for s in samples if not s[3]),
            "slow": sum(1 for s in samples if s[1] != "history" and s[2] > 1.0
                        and not self.outages.covers(s[0], ("restart",))),
            "ws": min(len(w.arrivals.between(since, until)) for w in self.ws),
            "mqtt": len(self.mqtt.arrivals.between(since, until)),
        }
        self.rows.append(row)
        log(f"min {minute:3d}  rss {row['rss_mib']:6.1f} MiB  thr {row['threads']:3d}  fds {row['fds']:4d}  "
            f"cpu {row['cpu_pct']:5.1f}%  buffer {row['buffer_mib']:6.1f}  catalogue {row['catalogue_mib']:5.2f}  "
            f"store {row['store_mib']:6.1f}  logs {row['logs_mib']:5.1f} MiB  errors +{row['errors']}  "
            f"api ms {row['api']} (history {row['history']}) failed {row['failed']} slow {row['slow']}  "
            f"ticks ws {row['ws']} mqtt {row['mqtt']}")
        return {"cpu": figures["cpu"], "errors": errors}

    def run(self):
        log(f"soak: {len(self.scenario.all)} instruments ({len(self.scenario.docked)} docked in "
            f"{len(self.scenario.docks)} stations), {self.minutes} minutes")
        self.setup()
        self.api = ApiClient(self.gateway, self.scenario, self.stopping)
        self.api.start()
        self.ws = [WsSubscriber(self.gateway, i == 0, self.stopping) for i in range(WS_CLIENTS)]
        self.ws[0].start()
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
        for t, kind, seconds, ok in self.api.samples:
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


def main():
    install, minutes, count, broker_port, report = sys.argv[1:6]
    Soak(install, int(minutes), int(count), int(broker_port), report).run()


if __name__ == "__main__":
    main()
