#!/usr/bin/env bash
# Start-up time of the release gateway on a machine without weather station:
# one simulated instrument, no serial adapter. Run by hand from anywhere:
# builds the release gateway and starts it RUNS times (default 5) in a
# private network namespace. Reports, per run and as the median, the time
# from the launch to "Quorral is ready!" on standard output beyond the
# settling pause of 1.5 s, and the manager's own part of it (from "Quorral
# is starting..." to "Quorral is ready!", less the pause).
# Goal: 0.1 s or less beyond the pause.
#
#   bench/startup.sh [runs, default 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}

source "$root/bench/inside.sh"
run_inside packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-startup-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
trap stop_all EXIT
install_gateway

/usr/bin/python3 - "$install" "$runs" <<'PY'
import signal, statistics, subprocess, sys, time
install, runs = sys.argv[1], int(sys.argv[2])
PAUSE = 1.5
total, manager = [], []
for run in range(runs):
    launched = time.monotonic()
    gateway = subprocess.Popen(["./quorral", "--simulate", "742:1"], cwd=install, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    starting = None
    for line in gateway.stdout:
        if "Quorral is starting..." in line:
            starting = time.monotonic()
        if "Quorral is ready!" in line:
            ready = time.monotonic()
            break
    else:
        sys.exit("the gateway ended before it was ready")
    gateway.send_signal(signal.SIGINT)
    gateway.communicate(timeout=30)
    total.append(ready - launched - PAUSE)
    manager.append(ready - starting - PAUSE)
    print(f"  run {run + 1}: {total[-1] * 1e3:6.0f} ms beyond the pause from the launch, "
          f"{manager[-1] * 1e3:6.0f} ms of them in the manager")
print(f"start-up beyond the {PAUSE} s pause, median of {runs}: {statistics.median(total) * 1e3:.0f} ms from the "
      f"launch (worst {max(total) * 1e3:.0f} ms); the manager's own part {statistics.median(manager) * 1e3:.0f} ms")
PY
