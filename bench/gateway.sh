# What the shell benchmarks share, sourced by them inside their private
# network namespace: the gateway installed with its assets in a folder of its
# own under $work, started with simulated instruments, the API client, and the
# CPU time of processes from /proc.
#
# Needs: $root (the repository), $work (a scratch folder), $api_port.

release="$root/build/release"
install="$work/gateway"
gateway_pid=

# The release gateway with its assets in $install (start_gateway does it when
# it is not there yet; call it first to put settings beside it).
install_gateway() {
  mkdir -p "$install"
  cp "$release/quorral" "$install/"
  local name
  for name in version commitID buildparams.json installation.json subtypeMap.json templates static stationsCA.crt; do
    [[ -e "$release/$name" ]] && cp -r "$release/$name" "$install/"
  done
  return 0
}

# start_gateway SCENARIO [seconds to wait for "Quorral is ready!", default 20]
start_gateway() {
  local scenario=$1 wait=${2:-20} i
  [[ -x "$install/quorral" ]] || install_gateway
  (cd "$install" && exec ./quorral --simulate "$scenario" >"$work/gateway.out" 2>&1) &
  gateway_pid=$!
  for ((i = 0; i < wait * 10; i++)); do
    grep -q "Quorral is ready!" "$install/logs/debug.log" 2>/dev/null && return 0
    kill -0 "$gateway_pid" 2>/dev/null || { cat "$work/gateway.out"; exit 1; }
    sleep 0.1
  done
  echo "the gateway did not get ready" >&2
  exit 1
}

# Asks the gateway to end and waits for it.
stop_gateway() {
  [[ -n "$gateway_pid" ]] && kill -INT "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null || true
  gateway_pid=
}

api() { curl -sS --max-time 10 --data-binary "$1" -H "Content-Type: application/json" "http://127.0.0.1:$api_port/"; }

# A login token for the installation's default password.
login_token() {
  local password
  password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["defaultPassword"])' "$install/installation.json")
  api "{\"Request\": \"login\", \"Params\": {\"password\": \"$password\"}}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["Response"]["token"])'
}

# CPU time (clock ticks) of the given processes, threads included.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
