#!/usr/bin/env bash
# Live values after a restart over a full hour of history: the release
# gateway with INSTRUMENTS simulated 742s (default 200) runs a few seconds,
# its buffer.db is then filled with an hour of one-second rows per
# instrument (each its instrument's last stored reading, ending 3 s before
# the restart), and it is started again. Reports, per run and as the median,
# the time from "Quorral is ready!" until every instrument has had values in
# a "getResults" (asked every 50 ms), beside the same restart with an empty
# history (runs alternate). Goal: 2 s or less from "ready" to values for
# all. Run by hand from anywhere: builds the release gateway and runs it in a
# private network namespace, so nothing leaves the machine.
#
#   bench/restart_values.sh [instruments, default 200] [runs, default 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
runs=${2:-3}
api_port=8000

source "$root/bench/inside.sh"
run_inside packages.txt -- "$@"

work=$(mktemp -d /tmp/quorral-restart-XXXXXX)
chmod 755 "$work"
source "$root/bench/gateway.sh"
trap stop_all EXIT
install_gateway

/usr/bin/python3 - "$install" "$count" "$runs" <<'PY'
import json, signal, sqlite3, statistics, subprocess, sys, threading, time, urllib.request
install, count, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
scenario = ",".join(f"742:{300000 + i}" for i in range(count))
password = json.load(open(f"{install}/installation.json"))["defaultPassword"]


def post(command, timeout=30):
    request = urllib.request.Request("http://127.0.0.1:8000/", data=json.dumps(command).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return json.loads(reply.read())


def start():
    gateway = subprocess.Popen(["./quorral", "--simulate", scenario], cwd=install, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    for line in gateway.stdout:
        if "Quorral is ready!" in line:
            ready = time.monotonic()
            # The rest of its output is read, so that it never waits on the pipe.
            threading.Thread(target=gateway.stdout.read, daemon=True).start()
            return gateway, ready
    sys.exit("the gateway ended before it was ready")


def stop(gateway):
    gateway.send_signal(signal.SIGINT)
    gateway.communicate(timeout=60)


def with_values(token):
    reply = post({"Request": "getResults", "token": token})
    return {entry.get("serial") for entry in reply.get("Response", []) if entry.get("results")}


def full_hour():
    """An hour of rows per instrument, each its last stored reading."""
    db = sqlite3.connect(f"{install}/buffer.db")
    last = db.execute("SELECT serial, max(timestamp), value FROM buffer WHERE length(value) > 8 GROUP BY serial").fetchall()
    if len(last) < count:
        sys.exit(f"only {len(last)} of {count} instruments stored a reading")
    end = time.time() - 3
    db.execute("DELETE FROM buffer")
    db.executemany("INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)",
                   ((serial, end - i, value) for serial, _, value in last for i in range(3599, -1, -1)))
    db.commit()
    rows = db.execute("SELECT count(*) FROM buffer").fetchone()[0]
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return rows


# A first run stores readings of every instrument.
gateway, _ = start()
token = post({"Request": "login", "Params": {"password": password}})["Response"]["token"]
deadline = time.monotonic() + 120
while len(with_values(token)) < count and time.monotonic() < deadline:
    time.sleep(0.5)
time.sleep(2)
stop(gateway)

def empty_history():
    """The reference: the same restart with nothing stored."""
    db = sqlite3.connect(f"{install}/buffer.db")
    db.execute("DELETE FROM buffer")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()
    return 0


figures, references = [], []
for run in range(2 * runs):
    full = run % 2 == 0
    rows = full_hour() if full else empty_history()
    gateway, ready = start()
    token = post({"Request": "login", "Params": {"password": password}})["Response"]["token"]
    first = {}
    while len(first) < count and time.monotonic() < ready + 120:
        now = time.monotonic()
        for serial in with_values(token):
            first.setdefault(serial, now - ready)
        time.sleep(0.05)
    stop(gateway)
    if len(first) < count:
        sys.exit(f"run {run + 1}: only {len(first)} of {count} instruments had values within 120 s")
    spread = sorted(first.values())
    (figures if full else references).append(spread[-1])
    print(f"  run {run + 1}: {rows} rows in buffer.db; values for all {spread[-1]:.2f} s after ready "
          f"(half of them by {spread[len(spread) // 2]:.2f} s, the first by {spread[0]:.2f} s)")
print(f"{count} instruments, full hour: values for all {statistics.median(figures):.2f} s after \"Quorral is ready!\" "
      f"(median of {runs}, worst {max(figures):.2f} s); goal <= 2 s")
print(f"the same restart with an empty history, runs between them: {statistics.median(references):.2f} s "
      f"(worst {max(references):.2f} s)")
PY
