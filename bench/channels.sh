#!/usr/bin/env bash
# Load of the live channels (WebSocket subscribers and MQTT topics) beside
# mosquitto. Run by hand from anywhere: builds the release gateway, then runs
# it, a mosquitto broker and the clients (bench/channels.py says what is
# measured) in a private network namespace on loopback, so nothing leaves the
# machine. The WebSocket runs (5, 10 and 20 clients, each beside mosquitto
# with as many subscribers) and the MQTT delay run on a gateway polling 50
# simulated instruments; the MQTT publishing ladder then runs on a gateway
# polling 8 of them (its "getResults" is the reply of about 12 kB, and a
# stored request of it small enough for the topic store to hold more load
# than the gateway publishes). Takes about 4 minutes plus 11 runs of the given
# length and the ladder's steps; with "mqtt", only the MQTT part runs, with
# "ws" only the WebSocket part.
#
#   bench/channels.sh [seconds per run, default 30] [mqtt|ws]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-30}
part=${2:-}

source "$root/bench/inside.sh"
run_inside packages.txt test-packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-bench-XXXXXX)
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
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
broker_pid=$!

install_gateway
cat >"$install/config.json" <<JSON
{"app": {"mqtt": {"enabled": true, "username": "", "port": $broker_port, "host": "127.0.0.1", "ssl": false}}}
JSON
channels() {
  (cd "$install" && TMPDIR="$work" /usr/bin/python3 "$root/bench/channels.py" "$gateway_pid" "$broker_pid" "$broker_port" "$duration" "$@")
}
start_gateway "$(seq -s, -f '742:%g' 1 50)" 30
sleep 5  # every instrument is polled
channels $part
[[ "$part" == ws ]] && exit 0
stop_gateway
rm -rf "$install/logs" "$install/simulator"  # the next start's "ready" and wire record are its own
start_gateway "$(seq -s, -f '742:%g' 1 8)" 30
sleep 5
channels ladder
