"""Figures of the API and the web UI under hostile clients, for bench/http_api.sh: how fast a fresh
request (a command to the API, a page of the web UI) is answered while 1000 other connections trickle
bytes or send nothing, how fast another client's command is answered while one address holds bodies
it never sends, and how much the gateway's memory grows under large bodies posted at once.
Loopback only; bounded in count and time.

    hostile_clients.py API-PORT GATEWAY-PID BODY [UI-PORT, default 80]"""
import http.client
import json
import socket
import statistics
import sys
import threading
import time
import urllib.request

port, pid = int(sys.argv[1]), int(sys.argv[2])
body = sys.argv[3].encode()
ui_port = int(sys.argv[4]) if len(sys.argv) > 4 else 80
# The web UI holds at most 16 connections per client address: its idle
# connections come from 100 loopback addresses, the fresh requests from 127.0.0.1.
ui_sources = [f"127.0.2.{n}" for n in range(1, 101)]


def post(data, timeout=60):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/", data=data, method="POST")
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.read()


def rss_bytes():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def page():
    conn = http.client.HTTPConnection("127.0.0.1", ui_port, timeout=10)
    try:
        conn.request("GET", "/")
        reply = conn.getresponse()
        reply.read()
        assert reply.status == 200, reply.status
    finally:
        conn.close()


def idle_latency(target, ask, sources=(None,), count=1000, samples=50):
    """The times of `samples` calls of ask() while `count` connections to `target`
    (from the local addresses `sources` in turn) send nothing or trickle a request."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1024), hard))
    sockets, stop = [], threading.Event()
    for i in range(count):
        source = sources[i % len(sources)]
        sock = socket.create_connection(("127.0.0.1", target), timeout=10,
                                        source_address=(source, 0) if source else None)
        if i % 2:
            sock.sendall(b"P")
        sockets.append(sock)

    def trickle():
        while not stop.wait(0.5):
            for sock in sockets[1::2]:
                try:
                    sock.sendall(b"O")
                except OSError:
                    pass
    thread = threading.Thread(target=trickle)
    thread.start()
    times = []
    try:
        for _ in range(samples):
            started = time.perf_counter()
            ask()
            times.append(time.perf_counter() - started)
            time.sleep(0.02)
    finally:
        stop.set()
        thread.join()
        for sock in sockets:
            sock.close()
    return statistics.median(times), max(times)


def ui_post(data, timeout=10):
    request = urllib.request.Request(f"http://127.0.0.1:{ui_port}/", data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.read()


def held_bodies_latency(samples=20):
    """The times of `samples` commands posted to the API and through the web UI while one address
    (127.0.3.1) holds bodies it announced and never sends: 16 of unknown length on the web UI (its
    most connections; each may be the longest body), 64 of 8 MiB on the API."""
    held = []
    for _ in range(16):
        sock = socket.create_connection(("127.0.0.1", ui_port), timeout=10, source_address=("127.0.3.1", 0))
        sock.sendall(b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n")
        held.append(sock)
    for _ in range(64):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.3.1", 0))
        sock.sendall(b"POST / HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n{")
        held.append(sock)
    time.sleep(0.2)
    figures = []
    try:
        for ask in (lambda: post(body, timeout=60), lambda: ui_post(body, timeout=60)):
            times = []
            for _ in range(samples):
                started = time.perf_counter()
                ask()
                times.append(time.perf_counter() - started)
            figures.append((statistics.median(times), max(times)))
    finally:
        for sock in held:
            sock.close()
    return figures


def memory_growth():
    mib = 1024 * 1024
    bodies = [
        json.dumps({"Request": "noSuchCommand", "big": "x" * (32 * mib)}).encode(),
        json.dumps({"Request": "noSuchCommand", "big": "y" * (32 * mib)}).encode(),
        b"[" + b"1," * (8 * mib) + b"1]",
        b"[" + b"1," * (8 * mib) + b"1]",
        b"{\"Request\": \"noSuchCommand\", \"v\": [" + b"1," * (mib // 2) + b"1]}",
        b"{\"Request\": \"noSuchCommand\", \"v\": [" + b"1," * (mib // 2) + b"1]}",
    ]
    before, peak, done = rss_bytes(), [0], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_bytes())
            time.sleep(0.005)
    sampler = threading.Thread(target=sample)
    sampler.start()

    def send(data):
        try:
            post(data, timeout=120)
        except Exception:
            pass  # a body too large to read is answered 500
    senders = [threading.Thread(target=send, args=(data,)) for data in bodies]
    for s in senders:
        s.start()
    for s in senders:
        s.join()
    done.set()
    sampler.join()
    started = time.perf_counter()
    post(json.dumps({"Request": "noSuchCommand", "big": "z" * (16 * mib)}).encode(), timeout=120)
    sixteen = time.perf_counter() - started
    return (peak[0] - before) / mib, sum(map(len, bodies)) / mib, sixteen


median, worst = idle_latency(port, lambda: post(body, timeout=10))
print(f"  API: with 1000 idle or trickling connections open: a fresh request answered in "
      f"{median * 1000:.1f} ms median, {worst * 1000:.1f} ms at most (50 requests)")
median, worst = idle_latency(ui_port, page, ui_sources)
print(f"  web UI: with 1000 idle or trickling connections open (from 100 addresses): a fresh page "
      f"request answered in {median * 1000:.1f} ms median, {worst * 1000:.1f} ms at most (50 requests)")
(api_median, api_worst), (ui_median, ui_worst) = held_bodies_latency()
print(f"  one address holding 16 unsent bodies on the web UI and 64 on the API: another client's command "
      f"answered in {api_median * 1000:.1f} ms median, {api_worst * 1000:.1f} ms at most (API), "
      f"{ui_median * 1000:.1f} ms, {ui_worst * 1000:.1f} ms (through the web UI; 20 each)")
growth, posted, sixteen = memory_growth()
print(f"  memory: {posted:.0f} MiB of bodies posted at once grew the gateway by {growth:.0f} MiB at peak; "
      f"a 16 MiB body answered in {sixteen:.2f} s")
