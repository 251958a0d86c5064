#!/usr/bin/env bash
# The web UI beside nginx serving the same bytes, over keep-alive connections
# as a browser fetches. Run by hand from anywhere: installs wrk and nginx when
# missing, builds the release gateway, then runs the gateway, nginx and wrk in
# a private network namespace on loopback, so nothing leaves the machine.
#
#   bench/web_ui.sh [seconds per run, default 10]
#
# Three measures, each on the gateway and on nginx:
# - the main page with its five assets (style sheet, three scripts, icon),
#   fetched in that order again and again on each connection: once on one
#   connection, once on six (a browser's connections to one host);
# - one static file (the largest script) on six connections;
# - the rendered main page (a logged-in browser's) on six connections.
# (The gateway takes at most 16 connections from one address.)
# nginx serves the page as the gateway rendered it and the assets from the
# same files, with keep-alive and at most 100 requests per connection, as the
# gateway. Ratios are the gateway's requests/s over nginx's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-10}
threads=1
connections=1
api_port=8000
ui_port=80
nginx_port=8080

source "$root/bench/inside.sh"
run_inside packages.txt bench-packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-bench-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
trap stop_all EXIT

start_gateway 742:1
token=$(login_token)
assets=(/static/css/app.css /static/js/api.js /static/js/charts.js /static/js/main.js /favicon.png)
largest=/static/js/main.js

# nginx: the same bytes, keep-alive.
html="$work/nginx/html"
mkdir -p "$html/static"
cp -r "$install/static/." "$html/static/"
cp "$install/static/favicon.png" "$html/favicon.png"
curl -sS --fail -H "Cookie: token=$token" "http://127.0.0.1:$ui_port/" >"$html/index.html"
grep -q 'id="page-data"' "$html/index.html" || { echo "the main page did not render" >&2; exit 1; }
nginx_keepalive=5
nginx_server_extra="include /etc/nginx/mime.types; add_header Cache-Control no-cache;"
nginx_setup "$nginx_port"

# wrk scripts: the page and its assets in turn, with the login cookie.
paths=$(printf '"%s", ' / "${assets[@]}")
cat >"$work/page_assets.lua" <<LUA
local paths = {${paths%, }}
local next = 0
wrk.headers["Cookie"] = "token=$token"
request = function()
  next = next % #paths + 1
  return wrk.format("GET", paths[next])
end
LUA
cat >"$work/cookie.lua" <<LUA
wrk.headers["Cookie"] = "token=$token"
LUA

measure() {  # label path script connections
  local label=$1 path=$2 script=$3 gateway length
  connections=$4
  threads=$((connections < 4 ? connections : 4))
  gateway=$(run_wrk "http://127.0.0.1:$ui_port$path" "$script" "$gateway_pid")
  start_nginx "$nginx_port"
  mapfile -t workers < <(pgrep -P "$(cat "$work/nginx/nginx.pid")")
  length=$(run_wrk "http://127.0.0.1:$nginx_port$path" "$script" "${workers[@]}")
  stop_nginx
  sleep 0.5
  echo "$label"
  report gateway "$gateway"
  report nginx "$length" "${gateway% *}"
}

echo "Ratios are the gateway's requests/s over nginx's."
measure "page with its assets, 1 connection" / "$work/page_assets.lua" 1
measure "page with its assets, 6 connections" / "$work/page_assets.lua" 6
measure "static file $largest ($(stat -c %s "$html$largest") bytes), 6 connections" "$largest" "$work/cookie.lua" 6
measure "rendered main page ($(stat -c %s "$html/index.html") bytes), 6 connections" / "$work/cookie.lua" 6
