# What the shell benchmarks share, sourced by them inside their private
# network namespace: the gateway installed with its assets in a folder of its
# own under $work, started with simulated instruments, the API client, and the
# CPU time of processes from /proc.
#
# Needs: $root (the repository), $work (a scratch folder), $api_port; nginx
# serves the files put in $work/nginx/html; run_wrk needs $threads and
# $connections.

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

# Writes the nginx set-up: the files of $work/nginx/html on PORT with their
# length, and, given a second port, the same files without a length there
# (the reply ends when nginx closes, as the API's do). No keep-alive, unless
# $nginx_keepalive gives its seconds (100 requests per connection then);
# $nginx_server_extra is added to the first server's block.
nginx_setup() {
  local port=$1 close_port=${2:-}
  mkdir -p "$work/nginx/html" "$work/nginx/temp"
  {
    cat <<CONF
user root root;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout ${nginx_keepalive:-0};
  keepalive_requests 100;
  client_body_temp_path $work/nginx/temp;
  proxy_temp_path $work/nginx/temp;
  fastcgi_temp_path $work/nginx/temp;
  uwsgi_temp_path $work/nginx/temp;
  scgi_temp_path $work/nginx/temp;
  server {
    listen 127.0.0.1:$port;
    root $work/nginx/html;
    default_type application/json;
    ${nginx_server_extra:-}
  }
CONF
    [[ -n "$close_port" ]] && cat <<CONF
  server {
    listen 127.0.0.1:$close_port;
    root $work/nginx/html;
    default_type application/json;
    ssi on;
    ssi_types application/json;
    chunked_transfer_encoding off;
  }
CONF
    echo "}"
  } >"$work/nginx/nginx.conf"
}

# Starts nginx with that set-up and waits until it answers on PORT.
start_nginx() {
  local port=$1 i
  /usr/sbin/nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf"
  for ((i = 0; i < 50; i++)); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
}

stop_nginx() {
  [[ -f "$work/nginx/nginx.pid" ]] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  rm -f "$work/nginx/nginx.pid"
}

# Stops the gateway and nginx and removes $work: the usual exit trap.
stop_all() {
  stop_gateway
  stop_nginx
  rm -rf "$work"
}

# wrk's figures, with the server's CPU time per request.
run_wrk() {  # url lua-script server-pids... -> "requests/s CPU-microseconds-per-request"
  local url=$1 script=$2 out before after
  shift 2
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$script" "$url")
  after=$(cpu_ticks "$@")
  echo "$out" >>"$work/wrk.log"
  if grep -q -E "Non-2xx|Socket errors" <<<"$out"; then
    grep -E "Non-2xx|Socket errors" <<<"$out" | sed 's/^/    /' >&2
  fi
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ {requests = $1}
    /^Requests\/sec:/ {rate = $2}
    END {printf "%s %.0f\n", rate, ticks / hz * 1e6 / requests}' <<<"$out"
}

report() {  # label "requests/s µs" [baseline requests/s]
  local rate=${2% *} cpu=${2#* } ratio=""
  [[ -n "${3:-}" ]] && ratio=$(python3 -c "print(f'{$3 / $rate:.2f}')")
  printf '  %-16s %10s req/s %8s   %5s µs server CPU per request\n' "$1" "$rate" "$ratio" "$cpu"
}
