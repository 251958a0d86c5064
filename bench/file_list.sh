#!/usr/bin/env bash
# "getFileListFromServer" end to end: the release gateway over a store
# catalogue of many rows, asked with curl, next to nginx serving the same
# reply bytes as a static file (the cost of moving them over loopback).
#
#   bench/file_list.sh [rows, default 100000] [requests, default 20] [hostile clients, default 64]
#
# The catalogue holds four instruments' rows, most of them stored copies,
# some deleted, failed or in transfer (bench/file_list_catalogue.py). Reports
# the median and the worst time from the request to the reply's last byte
# (goal: 200 ms or less for 100 000 rows), the reply's size and the
# gateway's CPU time per reply; then, as hostile clients, how much the
# gateway grows while that many clients ask at once and read nothing for
# 5 s (answers waiting for slow readers share a budget of 128 MiB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rows=${1:-100000}
requests=${2:-20}
hostile_clients=${3:-64}
api_port=8000
nginx_port=8080

source "$root/bench/inside.sh"
run_inside packages.txt bench-packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-file-list-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
trap stop_all EXIT

install_gateway
/usr/bin/python3 "$root/bench/file_list_catalogue.py" "$install/database.db" "$rows" "$install/afd"
start_gateway 742:1
token=$(login_token)
body="{\"Request\": \"getFileListFromServer\", \"token\": \"$token\", \"Params\": {}}"

# times URL [curl arguments...] -> one line of seconds per request
times() {
  local url=$1 i
  shift
  for ((i = 0; i < requests; i++)); do
    curl -sS --max-time 30 -o /dev/null -w '%{time_total}\n' "$@" "$url"
  done
}

summary() {  # label, then seconds per line on stdin
  /usr/bin/python3 -c '
import statistics, sys
label = sys.argv[1]
values = [float(line) * 1e3 for line in sys.stdin if line.strip()]
print(f"  {label:<10} median {statistics.median(values):7.1f} ms   worst {max(values):7.1f} ms")' "$1"
}

api "$body" >"$work/reply.json"
grep -q '"Status": "ok"' "$work/reply.json" || { head -c 300 "$work/reply.json" >&2; exit 1; }
hz=$(getconf CLK_TCK)
before=$(cpu_ticks "$gateway_pid")
gateway=$(times "http://127.0.0.1:$api_port/" --data-binary "$body" -H "Content-Type: application/json")
after=$(cpu_ticks "$gateway_pid")

nginx_setup "$nginx_port"
cp "$work/reply.json" "$work/nginx/html/reply.json"
start_nginx "$nginx_port"
nginx=$(times "http://127.0.0.1:$nginx_port/reply.json")

echo "getFileListFromServer over $rows rows, reply of $(stat -c %s "$work/reply.json") bytes, $requests requests each:"
summary gateway <<<"$gateway"
summary nginx <<<"$nginx"
awk -v ticks=$((after - before)) -v hz="$hz" -v n="$requests" \
  'BEGIN {printf "  gateway CPU per reply: %.0f ms\n", ticks / hz * 1e3 / n}'

rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$gateway_pid/status"; }
base=$(rss)
/usr/bin/python3 - "$api_port" "$body" "$hostile_clients" <<'PY' &
import socket, sys, time
port, body = int(sys.argv[1]), sys.argv[2].encode()
clients = []
for _ in range(int(sys.argv[3])):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    clients.append(s)
time.sleep(5)
PY
hostile=$!
peak=$base
while kill -0 "$hostile" 2>/dev/null; do
  now=$(rss)
  ((now > peak)) && peak=$now
  sleep 0.05
done
echo "  $hostile_clients clients asking at once and reading nothing for 5 s: the gateway grew by $(((peak - base) / 1024)) MiB at peak"
