#!/usr/bin/env bash
# HTTP throughput of the command API next to nginx serving the same reply bytes.
# Run by hand from anywhere: installs wrk and nginx when missing, builds the
# release gateway, then runs the gateway, nginx and wrk in a private network
# namespace on loopback, so nothing leaves the machine.
#
#   bench/http_api.sh [seconds per run, default 10]
#
# After the throughput it reports the figures of hostile clients
# (bench/hostile_clients.py): how fast a fresh "getVersion" is answered, and
# a fresh page of the web UI (port 80), while 1000 other connections trickle
# bytes or send nothing, how fast another client's command is answered while
# one address holds bodies it never sends, and how far large bodies posted at
# once grow the gateway's memory.
#
# Each connection carries one request and is closed after the reply, as the
# API does; nginx is set up the same way (no keep-alive), once as it serves
# files (Content-Length) and once in the API's own framing: no length, the
# reply ends with the close. wrk handles a reply that ends with the close by
# counting it, then a read error, and connecting twice, so the close-framed
# runs pay for two connections per request on the client side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-10}
threads=8
connections=64
api_port=8000
nginx_port=8080
nginx_close_port=8081

source "$root/bench/inside.sh"
run_inside packages.txt bench-packages.txt -- "$@"

# The client side opens a connection for each request and closes many of them
# first (see above); the wider range of local ports spares its connects a long
# search past ports still held by closed connections. It is this namespace's
# own setting, the same for every run.
sysctl -qw net.ipv4.ip_local_port_range="10000 65000"

work=$(mktemp -d /tmp/quorral-bench-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
trap stop_all EXIT

start_gateway 742:1,742:2,742:3,742:4
token=$(login_token)

# The commands measured: name and body. getResults only when this build has it.
commands=(getVersion "{\"Request\": \"getVersion\", \"token\": \"$token\"}")
results_body="{\"Request\": \"getResults\", \"token\": \"$token\"}"
if ! api "$results_body" | grep -q '"Unknown command"'; then
  commands+=(getResults "$results_body")
fi

# nginx serves each command's reply bytes as a static file.
nginx_setup "$nginx_port" "$nginx_close_port"

echo "Ratios are the gateway's requests/s over nginx's."
for ((i = 0; i < ${#commands[@]}; i += 2)); do
  name=${commands[i]}
  body=${commands[i + 1]}
  api "$body" >"$work/nginx/html/$name.json"
  grep -q '"Status": "ok"' "$work/nginx/html/$name.json" ||
    { echo "$name failed: $(cat "$work/nginx/html/$name.json")" >&2; exit 1; }
  cat >"$work/$name.lua" <<LUA
wrk.method = "POST"
wrk.body = [[$body]]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
LUA
  cat >"$work/static.lua" <<LUA
wrk.method = "GET"
wrk.headers["Connection"] = "close"
LUA
  gateway=$(run_wrk "http://127.0.0.1:$api_port/" "$work/$name.lua" "$gateway_pid")
  start_nginx "$nginx_port"
  mapfile -t workers < <(pgrep -P "$(cat "$work/nginx/nginx.pid")")
  length=$(run_wrk "http://127.0.0.1:$nginx_port/$name.json" "$work/static.lua" "${workers[@]}")
  close=$(run_wrk "http://127.0.0.1:$nginx_close_port/$name.json" "$work/static.lua" "${workers[@]}")
  stop_nginx
  sleep 0.5
  echo "$name (reply $(stat -c %s "$work/nginx/html/$name.json") bytes)"
  report gateway "$gateway"
  report "nginx (length)" "$length" "${gateway% *}"
  report "nginx (close)" "$close" "${gateway% *}"
done

echo "Hostile clients"
python3 "$root/bench/hostile_clients.py" "$api_port" "$gateway_pid" "{\"Request\": \"getVersion\", \"token\": \"$token\"}" 80
