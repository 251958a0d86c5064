# Sourced by the bench scripts.

# install_gateway RELEASE_DIR DEST: the release gateway with its assets in a
# folder of its own.
install_gateway() {
  mkdir -p "$2"
  cp "$1/quorral" "$2/"
  for name in version commitID buildparams.json installation.json subtypeMap.json templates static stationsCA.crt; do
    [[ -e "$1/$name" ]] && cp -r "$1/$name" "$2/"
  done
  return 0
}

# start_gateway DIR OUTPUT SCENARIO: starts the installed gateway on simulated
# instruments, sets gateway_pid and waits (at most 30 s) until it is ready.
start_gateway() {
  (cd "$1" && exec ./quorral --simulate "$3" >"$2" 2>&1) &
  gateway_pid=$!
  for _ in $(seq 300); do
    grep -q "Quorral is ready!" "$1/logs/debug.log" 2>/dev/null && break
    kill -0 "$gateway_pid" 2>/dev/null || { cat "$2"; exit 1; }
    sleep 0.1
  done
}
