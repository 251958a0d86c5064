#!/usr/bin/env bash
# What the log categories cost: the release gateway with simulated 742s,
# each polled once a second, and an API client asking "getStatus" and
# "getResults" of all of them once a second. Over the measured time, once all
# instruments are polling, the lines that debug.log gains are sorted by their
# category (by the forms of each category's lines); then the same run with
# "readWrite" switched off, and with all three of "readWrite", "connection"
# and "interpreting" off, in config.json ("app" member "logCategories"),
# shows what the log keeps then. Run by hand from anywhere; it builds the
# release gateway and runs it in a private network namespace, so nothing
# leaves the machine.
#
#   bench/log_cost.sh [instruments, default 50] [seconds measured, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-50}
duration=${2:-60}
api_port=8000

source "$root/bench/inside.sh"
run_inside packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-logcost-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
client_pid=
cleanup() {
  [[ -n "$client_pid" ]] && kill "$client_pid" 2>/dev/null || true
  stop_gateway
  rm -rf "$work"
}
trap cleanup EXIT

scenario=$(python3 -c "print(','.join(f'742:{300000 + i}' for i in range($count)))")
log="$install/logs/debug.log"

# measure NAME CATEGORIES-JSON: one run; keeps what debug.log gained as NAME.log
# and prints "NAME requests".
measure() {
  local name=$1 categories=$2
  stop_gateway
  install_gateway
  rm -rf "$install/logs" "$install/buffer.db" "$install/buffer.db-wal" "$install/buffer.db-shm"
  echo "{\"app\": {\"logCategories\": $categories}}" >"$install/config.json"
  start_gateway "$scenario" 120
  local token
  token=$(login_token)
  for ((i = 0; i < 1200; i++)); do
    [[ $(api "{\"Request\": \"getResults\", \"token\": \"$token\"}" | python3 -c '
import json, sys
print(sum(1 for e in json.load(sys.stdin).get("Response", []) if e.get("results")))') -ge $count ]] && break
    sleep 0.5
  done
  (
    while true; do
      api "{\"Request\": \"getStatus\", \"token\": \"$token\"}" >/dev/null
      api "{\"Request\": \"getResults\", \"token\": \"$token\"}" >/dev/null
      echo >>"$work/requests"
      sleep 1
    done
  ) &
  client_pid=$!
  sleep 10
  : >"$work/requests"
  local start_bytes end_bytes requests
  start_bytes=$(stat -c %s "$log")
  sleep "$duration"
  end_bytes=$(stat -c %s "$log")
  requests=$((2 * $(wc -l <"$work/requests")))
  kill "$client_pid" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  client_pid=
  [[ -e "$log.1" ]] && { echo "debug.log rotated during the measurement: measure fewer instruments" >&2; exit 1; }
  tail -c +$((start_bytes + 1)) "$log" | head -c $((end_bytes - start_bytes)) >"$work/$name.log"
  echo "$name $requests"
}

{
  measure all '{}'
  measure readWrite-off '{"readWrite": false}'
  measure three-off '{"readWrite": false, "connection": false, "interpreting": false}'
} >"$work/runs"
stop_gateway

python3 - "$work" "$count" "$duration" <<'PY'
import re, sys
work, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
requests = dict(line.split() for line in open(f"{work}/runs"))
per = count * seconds / 60  # instrument-minutes
# The forms of each category's lines.
forms = {
    "readWrite": re.compile(r" - INFO - (\S+ \S+ (read_single|write|read): |parse success$|spectrum: |data\[4\]: )"),
    "interpreting": re.compile(r" - INFO - (\{'Request'|\S+ can't execute$|periodic sender on )"),
    "connection": re.compile(r" - INFO - (Device connected|Adding device|USB device disconnected|No taken USB device"
                             r"|Dock disconnected|Docked device)"),
}
def sort(name):
    found = {key: [0, 0] for key in [*forms, "other"]}
    with open(f"{work}/{name}.log", "rb") as log:
        for raw in log:
            line = raw.decode("utf-8", "replace")
            key = next((k for k, form in forms.items() if form.search(line)), "other")
            found[key][0] += 1
            found[key][1] += len(raw)
    return found
print(f"{count} simulated 742s polled once a second, an API client asking getStatus and getResults once a second;")
print(f"debug.log over {seconds} s (machine shared with other work), per instrument-minute:")
for name in ("all", "readWrite-off", "three-off"):
    found = sort(name)
    lines = sum(v[0] for v in found.values())
    size = sum(v[1] for v in found.values())
    n = int(requests[name])
    print(f"  {name}: {lines / per:.0f} lines, {size / per / 1024:.1f} KiB ({lines * 60 / seconds:.0f} lines and"
          f" {size * 60 / seconds / 1048576:.2f} MiB a minute in all; {n} requests)")
    for key, (k_lines, k_size) in found.items():
        if k_lines:
            extra = f"; per request {k_lines / n:.2f} lines, {k_size / n:.0f} bytes" if n and key != "readWrite" else ""
            print(f"    {key}: {k_lines / per:.1f} lines, {k_size / per / 1024:.2f} KiB{extra}")
PY
