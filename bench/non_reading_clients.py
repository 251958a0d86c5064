"""How far clients that ask for a large file and never read it grow the gateway's resident memory,
for bench/non_reading_clients.sh: COUNT clients (API, web UI or WebSocket) ask "downloadFile" of the
file at once, from sockets with a small receive buffer, and read nothing; the gateway's VmRSS is
sampled for SECONDS (less than the 30 s within which the API drops a client that takes no write).
The web UI's clients post to "/" with the login cookie, as the pages do. Prints the peak growth above
the figure before the clients came. Loopback only.

    non_reading_clients.py api|ui|ws COUNT SECONDS API-PORT WS-PORT UI-PORT GATEWAY-PID TOKEN PATH"""
import json
import socket
import sys
import time

import websocket

kind, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
api_port, ws_port, ui_port = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
pid, token, path = int(sys.argv[7]), sys.argv[8], sys.argv[9]
command = {"Request": "downloadFile", "Params": {"device": "12345", "mode": "byPath", "value": path}}


def rss_mib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def small_socket(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    return sock


def http_client(port, cookie=b""):
    body = json.dumps({**command, "token": token}).encode()
    sock = small_socket(port)
    sock.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + cookie +
                 b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return sock


def client():
    if kind == "ws":
        return ws_client()
    if kind == "ui":
        return http_client(ui_port, b"Cookie: token=%s\r\n" % token.encode())
    return http_client(api_port)


def ws_client():
    ws = websocket.create_connection(f"ws://127.0.0.1:{ws_port}/", socket=small_socket(ws_port), timeout=10)
    ws.send(token)
    ws.send(json.dumps(command))
    return ws


before = rss_mib()
clients = [client() for _ in range(count)]
peak, end = before, time.monotonic() + seconds
while time.monotonic() < end:
    peak = max(peak, rss_mib())
    time.sleep(0.05)
print(f"  {count} {dict(api='API', ui='web UI', ws='WebSocket')[kind]} clients asking for the file and reading nothing: "
      f"resident memory {before:.0f} MiB before, {peak:.0f} MiB at peak within {seconds:.0f} s "
      f"(+{peak - before:.0f} MiB)")
for client in clients:
    client.close()
