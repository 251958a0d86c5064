#!/usr/bin/env bash
# The file actions end to end: the release gateway with one simulated 742 on
# the usb-full-speed link profile, downloads through the API with curl.
#
#   bench/file_actions.sh [MiB of the single file, default 64] [files in the archive, default 200]
#
# - "downloadFile" of one file: its time against the link's bound, the
#   file's time on the link at the profile's packet rate plus the engine's
#   0.1 s pause after each 131072-byte block (goal: 0.95 of the bound or
#   more).
# - "downloadFileList" of that many files of 256 KiB: the same ratio (goal:
#   0.9 or more), and the gateway's resident memory during it above its
#   memory before it (goal: below 32 MiB); the archive must pass unzip -t.
# Also the gateway's CPU time (user + system) over each download. No other
# command reaches the instrument first: a listing would mark it in
# interactive use, and its downloads would take the small blocks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-64}
count=${2:-200}
api_port=8000

source "$root/bench/inside.sh"
run_inside packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-files-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
sampler=
cleanup() {
  [[ -n "$sampler" ]] && kill "$sampler" 2>/dev/null || true
  stop_gateway
  rm -rf "$work"
}
trap cleanup EXIT

single=$((mib * 1024 * 1024))
member=$((256 * 1024))
cat >"$work/scenario.json" <<JSON
{"link": "usb-full-speed", "instruments": [{"type": "742", "serial": "12345", "files": [
  {"path": "/BIG.KVL", "size": $single},
  {"generate": {"folder": "/DATA", "count": $count, "prefix": "L", "extension": "KVL", "size": $member}}]}]}
JSON
start_gateway "@$work/scenario.json" 60
token=$(login_token)
# The instrument is connected once its first poll is on the wire.
for ((i = 0; i < 600; i++)); do
  grep -q '12345 > "#1,S?;"' "$install/simulator/wire.log" 2>/dev/null && break
  sleep 0.1
done
sleep 3

hz=$(getconf CLK_TCK)
rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$gateway_pid/status"; }
# bound BYTES BLOCKS: seconds on the link plus the pauses.
bound() {
  python3 -c "
packet = 64 / 1.5e6 + 10e-6
print(f'{$1 / (64 / packet) + $2 * 0.1:.1f}')"
}

# download NAME REQUEST-BODY OUT: runs curl, prints 'seconds cpu_seconds'.
download() {
  local body=$2 out=$3 ticks wall
  ticks=$(cpu_ticks "$gateway_pid")
  wall=$(curl -sS --max-time 900 -o "$out" -w '%{time_total}' -H "Content-Type: application/json" \
    --data-binary "$body" "http://127.0.0.1:$api_port/")
  echo "$wall $(python3 -c "print(($(cpu_ticks "$gateway_pid") - $ticks) / $hz)")"
}

# One file.
read -r seconds cpu < <(download single \
  "{\"Request\": \"downloadFile\", \"token\": \"$token\", \"Params\": {\"device\": \"12345\", \"mode\": \"byPath\", \"value\": \"/BIG.KVL\"}}" \
  "$work/big.bin")
size=$(stat -c %s "$work/big.bin")
[[ "$size" == "$single" ]] || { echo "downloadFile gave $size bytes, not $single" >&2; exit 1; }
single_bound=$(bound "$single" $(((single + 131071) / 131072)))
echo "downloadFile ${mib} MiB: ${seconds} s, bound ${single_bound} s, ratio $(python3 -c "print(f'{$single_bound / $seconds:.3f}')"), gateway CPU ${cpu} s"
rm -f "$work/big.bin"

# The archive, with the gateway's memory sampled every 0.1 s.
files=$(python3 -c "import json; print(json.dumps([f'/DATA/L{i:07d}.KVL' for i in range(1, $count + 1)]))")
idle=$(rss)
(
  peak=0
  while kill -0 "$gateway_pid" 2>/dev/null; do
    now=$(rss)
    ((now > peak)) && peak=$now && echo "$peak" >"$work/peak"
    sleep 0.1
  done
) &
sampler=$!
read -r seconds cpu < <(download list \
  "{\"Request\": \"downloadFileList\", \"token\": \"$token\", \"Params\": {\"device\": \"12345\", \"files\": $files}}" \
  "$work/archive.zip")
kill "$sampler" 2>/dev/null || true
sampler=
unzip -tq "$work/archive.zip" >/dev/null || { echo "the archive does not pass unzip -t" >&2; exit 1; }
members=$(unzip -Z1 "$work/archive.zip" | wc -l)
[[ "$members" == "$count" ]] || { echo "the archive holds $members members, not $count" >&2; exit 1; }
list_bound=$(bound $((count * member)) $((count * ((member + 131071) / 131072))))
peak=$(cat "$work/peak" 2>/dev/null || echo "$idle")
echo "downloadFileList ${count} x 256 KiB: ${seconds} s, bound ${list_bound} s, ratio $(python3 -c "print(f'{$list_bound / $seconds:.3f}')"), gateway CPU ${cpu} s"
echo "gateway memory: idle $((idle / 1024)) MiB, peak during the archive $((peak / 1024)) MiB, $(((peak - idle) / 1024)) MiB above idle"
