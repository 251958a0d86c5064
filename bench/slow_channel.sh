#!/usr/bin/env bash
# A slow instrument behind one live channel, beside a channel of a healthy
# one: the release gateway with two simulated 742s, the second answering
# every command late (1.5 s by default). bench/slow_channel.py says what is
# measured: the ticks of the healthy channel ("getResults" every 500 ms)
# alone and beside the slow one ("getStatus" of the slow instrument every
# second), over WebSocket and then as two MQTT topics on mosquitto. Run by
# hand from anywhere; it builds the release gateway and runs it, the broker
# and the clients in a private network namespace, so nothing leaves the
# machine. Takes about a minute for the slow instrument's identification,
# then four windows of the given length.
#
#   bench/slow_channel.sh [seconds per window, default 40] [reply delay in ms, default 1500]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-40}
delay=${2:-1500}
api_port=8000

source "$root/bench/inside.sh"
run_inside packages.txt test-packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-slow-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
broker_pid=
cleanup() {
  stop_gateway
  [[ -n "$broker_pid" ]] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

broker_port=18830
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' "$broker_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
broker_pid=$!

install_gateway
cat >"$install/config.json" <<JSON
{"app": {"mqtt": {"enabled": true, "username": "", "port": $broker_port, "host": "127.0.0.1", "ssl": false}}}
JSON
cat >"$work/scenario.json" <<JSON
{"instruments": [{"type": "742", "serial": "11111"},
                 {"type": "742", "serial": "22222", "faults": [{"kind": "delay", "delayMs": $delay, "times": -1}]}]}
JSON
start_gateway "@$work/scenario.json" 30
(cd "$install" && /usr/bin/python3 "$root/bench/slow_channel.py" "$broker_port" "$duration")
