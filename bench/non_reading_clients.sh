#!/usr/bin/env bash
# Resident memory of the release gateway under clients that ask for a large
# file and never read it (bench/non_reading_clients.py): 10 and 40 API
# clients, and 10 WebSocket clients, each asking "downloadFile" of one file of
# a simulated 742 (no link delay). The gateway is started afresh for each
# case, in a private network namespace on loopback, so nothing leaves the
# machine.
#
#   bench/non_reading_clients.sh [bytes of the file, default 40000000] [seconds sampled, default 25]
#
# Goal: the growth stays within the README's bounds of what waits for slow
# readers (API: 128 MiB of replies; WebSocket: its queue per client).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-40000000}
seconds=${2:-25}
api_port=8000
ws_port=8001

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

echo "A file of $size bytes, clients that read nothing"
for run in "api 10" "api 40" "ws 10"; do
  read -r kind count <<<"$run"
  start_gateway "@$work/scenario.json" 60
  token=$(login_token)
  # The instrument is connected once its first poll is on the wire.
  for ((i = 0; i < 600; i++)); do
    grep -q '12345 > "#1,S?;"' "$install/simulator/wire.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 2
  /usr/bin/python3 "$root/bench/non_reading_clients.py" "$kind" "$count" "$seconds" "$api_port" "$ws_port" \
    "$gateway_pid" "$token" /BIG.KVL
  stop_gateway
  rm -rf "$install/logs" "$install/simulator"
done
