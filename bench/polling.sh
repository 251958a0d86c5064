#!/usr/bin/env bash
# The cost of polling many instruments: the release gateway with 200
# simulated 742s (the simulator runs inside the gateway process), each polled
# once a second, measured once all of them are polling. Run by hand from
# anywhere; it builds the release gateway and runs it in a private network
# namespace, so nothing leaves the machine.
#
#   bench/polling.sh [seconds measured, default 600] [instruments, default 200]
#
# Reports the gateway's CPU time over the measured time (user + system, from
# /proc, all threads), overall and minute by minute, its resident memory at the start and end of it, and
# the seconds an instrument missed: from the simulator's record of the
# commands each instrument received, every gap of more than 1.5 s between two
# polls of one instrument counts its missed seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-600}
count=${2:-200}
settle=${QUORRAL_BENCH_SETTLE:-20}
api_port=8000

source "$root/bench/inside.sh"
run_inside packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-polling-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
cleanup() {
  stop_gateway
  rm -rf "$work"
}
trap cleanup EXIT

scenario=$(python3 -c "print(','.join(f'742:{300000 + i}' for i in range($count)))")
start_gateway "$scenario" 120
token=$(login_token)

# Polling: every instrument has a reading with values.
polling() {
  api "{\"Request\": \"getResults\", \"token\": \"$token\"}" | python3 -c '
import json, sys
reply = json.load(sys.stdin)
print(sum(1 for entry in reply.get("Response", []) if entry.get("results")))'
}
for ((i = 0; i < 1200; i++)); do
  [[ $(polling) -ge $count ]] && break
  sleep 0.5
done
[[ $(polling) -ge $count ]] || { echo "not every instrument is polling" >&2; exit 1; }
sleep "$settle"

rss() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$gateway_pid/status"; }
hz=$(getconf CLK_TCK)
start_rss=$(rss VmRSS)
start_ticks=$(cpu_ticks "$gateway_pid")
start_wall=$(date +%s.%N)
start_mark=$(awk 'END {print $1}' "$install/simulator/wire.log")
# The CPU share of each minute (the last part shorter), to show how it
# changes while the history fills.
minutes=()
last=$start_ticks
for ((left = duration; left > 0; left -= 60)); do
  step=$((left < 60 ? left : 60))
  sleep "$step"
  now=$(cpu_ticks "$gateway_pid")
  minutes+=("$(python3 -c "print(f'{100 * ($now - $last) / $hz / $step:.1f}')")")
  last=$now
done
end_ticks=$(cpu_ticks "$gateway_pid")
end_wall=$(date +%s.%N)
end_mark=$(awk 'END {print $1}' "$install/simulator/wire.log")
end_rss=$(rss VmRSS)
peak_rss=$(rss VmHWM)
stop_gateway

python3 - "$install/simulator/wire.log" "$start_mark" "$end_mark" "$count" <<'PY' >"$work/missed"
import collections, sys
path, start, end, count = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
# A poll begins with the status question; its times per instrument.
polls = collections.defaultdict(list)
with open(path) as wire:
    for line in wire:
        parts = line.split(" ", 3)
        if len(parts) == 4 and parts[2] == ">" and parts[3].startswith('"#1,S?;"'):
            t = float(parts[0])
            if start <= t <= end:
                polls[parts[1]].append(t)
missed = 0
for times in polls.values():
    for a, b in zip(times, times[1:]):
        if b - a > 1.5:
            missed += round(b - a) - 1
print(len(polls), missed, min((len(t) for t in polls.values()), default=0))
PY
read -r seen missed fewest <"$work/missed"

python3 - <<PY
wall = $end_wall - $start_wall
cpu = ($end_ticks - $start_ticks) / $hz
print(f"$count simulated 742s polled once a second, measured over {wall:.0f} s (machine shared with other work)")
print(f"  gateway CPU: {cpu:.1f} s, {100 * cpu / wall:.1f}% of one core ({cpu / wall / $count * 1e6:.0f} µs per instrument-second)")
print(f"  RSS: {$start_rss / 1024:.0f} MiB at the start, {$end_rss / 1024:.0f} MiB at the end, peak {$peak_rss / 1024:.0f} MiB")
print("  CPU per minute (% of one core): ${minutes[*]}")
print(f"  instruments seen polling: $seen of $count; fewest polls of one: $fewest; missed seconds: $missed")
PY
