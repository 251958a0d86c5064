#!/usr/bin/env bash
# HTTP throughput of the command API next to nginx serving the same reply bytes.
# Run by hand from anywhere: installs wrk and nginx when missing, builds the
# release gateway, then runs the gateway, nginx and wrk in a private network
# namespace on loopback, so nothing leaves the machine.
#
#   bench/http_api.sh [seconds per run, default 10]
#
# Each connection carries one request and is closed after the reply, as the
# API does; nginx is set up the same way (no keep-alive).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-10}
threads=8
connections=64
api_port=8000
nginx_port=8080

if [[ "${QUORRAL_BENCH_INSIDE:-}" != 1 ]]; then
  "$root/scripts/install-deps" packages.txt bench-packages.txt
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target quorral
  QUORRAL_BENCH_INSIDE=1 exec "$root/scripts/isolated" "$0" "$@"
fi

release="$root/build/release"
work=$(mktemp -d /tmp/quorral-bench-XXXXXX)
chmod 755 "$work"
gateway_pid=
cleanup() {
  [[ -n "$gateway_pid" ]] && kill -INT "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null || true
  [[ -f "$work/nginx/nginx.pid" ]] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The gateway, installed with its assets in a folder of its own.
install="$work/gateway"
mkdir -p "$install"
cp "$release/quorral" "$install/"
for name in version commitID buildparams.json installation.json subtypeMap.json templates static stationsCA.crt; do
  [[ -e "$release/$name" ]] && cp -r "$release/$name" "$install/"
done
(cd "$install" && exec ./quorral --simulate 742:1,742:2,742:3,742:4 >"$work/gateway.out" 2>&1) &
gateway_pid=$!
for _ in $(seq 200); do
  grep -q "Quorral is ready!" "$install/logs/debug.log" 2>/dev/null && break
  kill -0 "$gateway_pid" 2>/dev/null || { cat "$work/gateway.out"; exit 1; }
  sleep 0.1
done
grep -q "Quorral is ready!" "$install/logs/debug.log" || { echo "the gateway did not get ready" >&2; exit 1; }

api() { curl -sS --max-time 10 --data-binary "$1" -H "Content-Type: application/json" "http://127.0.0.1:$api_port/"; }
password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["defaultPassword"])' "$install/installation.json")
token=$(api "{\"Request\": \"login\", \"Params\": {\"password\": \"$password\"}}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["Response"]["token"])')

# The commands measured: name and body. getResults only when this build has it.
commands=(getVersion "{\"Request\": \"getVersion\", \"token\": \"$token\"}")
results_body="{\"Request\": \"getResults\", \"token\": \"$token\"}"
if ! api "$results_body" | grep -q '"Unknown command"'; then
  commands+=(getResults "$results_body")
fi

# nginx serves each command's reply bytes as a static file.
mkdir -p "$work/nginx/html" "$work/nginx/temp"
cat >"$work/nginx/nginx.conf" <<CONF
user root root;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/nginx/temp;
  proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp;
  uwsgi_temp_path $work/nginx/temp;
  scgi_temp_path $work/nginx/temp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/html;
    default_type application/json;
  }
}
CONF

run_wrk() {  # url lua-script -> requests/s
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$2" "$1")
  echo "$out" >>"$work/wrk.log"
  if grep -q -E "Non-2xx|Socket errors" <<<"$out"; then
    grep -E "Non-2xx|Socket errors" <<<"$out" | sed 's/^/    /' >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

printf '%-12s %14s %14s %8s\n' command "gateway req/s" "nginx req/s" ratio
for ((i = 0; i < ${#commands[@]}; i += 2)); do
  name=${commands[i]}
  body=${commands[i + 1]}
  api "$body" >"$work/nginx/html/$name.json"
  grep -q '"Status": "ok"' "$work/nginx/html/$name.json" ||
    { echo "$name failed: $(cat "$work/nginx/html/$name.json")" >&2; exit 1; }
  cat >"$work/$name.lua" <<LUA
wrk.method = "POST"
wrk.body = [[$body]]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
LUA
  cat >"$work/static.lua" <<LUA
wrk.method = "GET"
wrk.headers["Connection"] = "close"
LUA
  gateway_rate=$(run_wrk "http://127.0.0.1:$api_port/" "$work/$name.lua")
  /usr/sbin/nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf"
  sleep 0.5
  nginx_rate=$(run_wrk "http://127.0.0.1:$nginx_port/$name.json" "$work/static.lua")
  kill "$(cat "$work/nginx/nginx.pid")"
  sleep 0.5
  ratio=$(python3 -c "print(f'{$gateway_rate / $nginx_rate:.2f}')")
  printf '%-12s %14s %14s %8s   (reply %s bytes)\n' "$name" "$gateway_rate" "$nginx_rate" "$ratio" \
    "$(stat -c %s "$work/nginx/html/$name.json")"
done
