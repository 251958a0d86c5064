#!/usr/bin/env bash
# Resident memory of the gateway over a polling run of simulated instruments:
# `--simulate` with N sound meters of type 742 (default 20) for M seconds
# (default 600), in a private network namespace on loopback. Prints the
# resident size once all are polling (after the first minute) and at the end,
# the rows stored in buffer.db in between, the growth per stored reading and
# the gateway's CPU time.
#
#   bench/history_rss.sh [instruments] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-20}
duration=${2:-600}
warmup=60

source "$root/bench/inside.sh"
run_inside packages.txt -- "$@"

release="$root/build/release"
work=$(mktemp -d /tmp/quorral-bench-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$release/quorral" "$work/"
for name in version commitID buildparams.json installation.json subtypeMap.json templates static stationsCA.crt; do
  [[ -e "$release/$name" ]] && cp -r "$release/$name" "$work/"
done
instruments=$(for i in $(seq 1 "$count"); do printf '742:%d,' $((10000 + i)); done)
(cd "$work" && exec ./quorral --simulate "${instruments%,}" >"$work/stdout.txt" 2>&1) &
pid=$!

rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
rows() { sqlite3 "$work/buffer.db" "SELECT count(*) FROM buffer WHERE value <> 'null'"; }
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

sleep "$warmup"
rss0=$(rss); rows0=$(rows); cpu0=$(cpu)
sleep $((duration - warmup))
rss1=$(rss); rows1=$(rows); cpu1=$(cpu)
ticks=$(getconf CLK_TCK)
echo "instruments $count, ${duration} s"
echo "RSS after ${warmup} s: ${rss0} KiB; at ${duration} s: ${rss1} KiB"
echo "readings stored in between: $((rows1 - rows0))"
awk -v a="$rss0" -v b="$rss1" -v n="$((rows1 - rows0))" 'BEGIN { printf "growth per stored reading: %.0f B\n", (b - a) * 1024 / n }'
awk -v c="$((cpu1 - cpu0))" -v t="$ticks" -v s="$((duration - warmup))" \
  'BEGIN { printf "gateway CPU: %.1f%% of one core\n", 100 * c / t / s }'
