#!/usr/bin/env bash
# Resident memory of the release gateway under clients that ask for a large
# file and never read it (bench/non_reading_clients.py): 10 and 40 API
# clients, 10 clients of the web UI's forward (logged in through the web UI,
# with its cookie) and 10 WebSocket clients, each asking "downloadFile" of one
# file of a simulated 742 (no link delay). The gateway is started afresh for each
# case, in a private network namespace on loopback, so nothing leaves the
# machine.
#
#   bench/non_reading_clients.sh [bytes of the file, default 40000000] [seconds sampled, default 25]
#
# Goal: the growth stays within the README's bounds of what waits for slow
# readers (API: 128 MiB of replies; web UI: 128 MiB of replies, each forward
# 1 MiB of it, besides the API's reply it reads from; WebSocket: its queue per
# client).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-40000000}
seconds=${2:-25}
api_port=8000
ws_port=8001
ui_port=80

source "$root/bench/inside.sh"
run_inside packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-nonreading-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
cleanup() {
  stop_gateway
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/scenario.json" <<JSON
{"link": "none", "instruments": [{"type": "742", "serial": "12345", "measuring": false,
  "files": [{"path": "/BIG.KVL", "size": $size}]}]}
JSON

# A login token got as the web UI's login page gets it: "login" posted to "/".
ui_login_token() {
  local password
  password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["defaultPassword"])' "$install/installation.json")
  curl -sS --max-time 10 -H "Content-Type: application/json" \
    --data-binary "{\"Request\": \"login\", \"Params\": {\"password\": \"$password\"}}" "http://127.0.0.1:$ui_port/" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["Response"]["token"])'
}

echo "A file of $size bytes, clients that read nothing"
for run in "api 10" "api 40" "ui 10" "ws 10"; do
  read -r kind count <<<"$run"
  start_gateway "@$work/scenario.json" 60
  if [[ $kind == ui ]]; then token=$(ui_login_token); else token=$(login_token); fi
  # The instrument is connected once its first poll is on the wire.
  for ((i = 0; i < 600; i++)); do
    grep -q '12345 > "#1,S?;"' "$install/simulator/wire.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 2
  /usr/bin/python3 "$root/bench/non_reading_clients.py" "$kind" "$count" "$seconds" "$api_port" "$ws_port" \
    "$ui_port" "$gateway_pid" "$token" /BIG.KVL
  stop_gateway
  rm -rf "$install/logs" "$install/simulator"
done
