#!/usr/bin/env bash
# A request over many instruments, one of them silent: the release gateway
# with 200 simulated 742s, of which the first stops answering after its
# registration. "getStatus" and "getFileList" of all instruments are timed
# beside the same request for the silent instrument alone (its own link
# time-outs, the floor of the request over all) and for one healthy
# instrument. Run by hand from anywhere; it builds the release gateway and
# runs it in a private network namespace, so nothing leaves the machine.
#
#   bench/silent_instrument.sh [instruments, default 200] [repeats, default 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
repeats=${2:-3}
api_port=8000

source "$root/bench/inside.sh"
run_inside packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-silent-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
cleanup() {
  stop_gateway
  rm -rf "$work"
}
trap cleanup EXIT

# The silent one answers its identification, serial and first polls (the
# automatic download's listing at registration among them), then nothing.
python3 - "$count" >"$work/scenario.json" <<'PY'
import json, sys
count = int(sys.argv[1])
instruments = [{"type": "742", "serial": str(300000 + i)} for i in range(count)]
instruments[0]["faults"] = [{"kind": "silence", "skip": 60, "times": -1}]
print(json.dumps({"instruments": instruments}))
PY
start_gateway "@$work/scenario.json" 120
token=$(login_token)
silent=300000
healthy=300001

for ((i = 0; i < 600; i++)); do
  grep -q "Poll of device $silent failed" "$install/logs/warning.log" 2>/dev/null && break
  sleep 0.5
done
grep -q "Poll of device $silent failed" "$install/logs/warning.log" || { echo "the instrument did not go silent" >&2; exit 1; }
sleep 5

# timed REQUEST DEVICES: seconds of the reply (the reply's own time-outs may be long).
timed() {
  local body="{\"Request\": \"$1\", \"token\": \"$token\", \"Params\": {\"devices\": $2}}"
  local start end
  start=$(date +%s.%N)
  curl -sS --max-time 120 --data-binary "$body" -H "Content-Type: application/json" \
    "http://127.0.0.1:$api_port/" >"$work/reply.json"
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.2f}')"
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

echo "$count simulated 742s, $silent silent; medians of $repeats (machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
for request in getStatus getFileList; do
  alone=() one=() all=()
  for ((r = 0; r < repeats; r++)); do
    alone+=("$(timed "$request" "[\"$silent\"]")")
    one+=("$(timed "$request" "[\"$healthy\"]")")
    all+=("$(timed "$request" "[]")")
  done
  entries=$(python3 -c 'import json,sys; r = json.load(open(sys.argv[1])); print(len(r.get("Response", [])), r["Status"])' "$work/reply.json")
  echo "  $request: all $(median "${all[@]}") s (entries, status: $entries), silent alone $(median "${alone[@]}") s, one healthy $(median "${one[@]}") s"
done
