#!/usr/bin/env bash
# The soak: the release gateway for a long run at many simulated instruments
# (direct and docked) with WebSocket and MQTT subscribers, API clients and
# mirroring, under a schedule of faults (unplug cycles, abandoned downloads,
# frozen clients, broker stops, kill -9 and restart, a full disk); reported
# minute by minute, then checked for loss. bench/soak.py says what is done
# and measured. Run by hand from anywhere: it builds the release gateway and
# runs everything in a private network namespace and a mount namespace of
# its own, the installation on a tmpfs of its own (whose filling is the
# full disk), so nothing leaves the machine and no other disk fills.
#
#   bench/soak.sh [minutes, default 75] [instruments, default 200] [tmpfs MiB, default 2048]
#
# The report (one line a minute, then the checks) goes to standard output,
# and minutes.json and events.json to build/soak-<date>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-75}
count=${2:-200}
disk_mib=${3:-2048}

source "$root/bench/inside.sh"
run_inside packages.txt test-packages.txt -- "$@"

# A mount namespace of its own for the tmpfs.
if [[ "${QUORRAL_SOAK_MOUNTS:-}" != 1 ]]; then
  QUORRAL_SOAK_MOUNTS=1 exec unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d /tmp/quorral-soak-XXXXXX)
chmod 755 "$work"
report="$root/build/soak-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$work/disk" "$report"
mount -t tmpfs -o "size=${disk_mib}m" soak "$work/disk"
cleanup() {
  umount -l "$work/disk" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

install="$work/disk/gateway"
mkdir -p "$install"
release="$root/build/release"
cp "$release/quorral" "$install/"
for name in version commitID buildparams.json installation.json subtypeMap.json templates static stationsCA.crt restart; do
  [[ -e "$release/$name" ]] && cp -r "$release/$name" "$install/"
done
/usr/bin/python3 "$root/bench/soak.py" "$install" "$minutes" "$count" 18831 "$report" | tee "$report/report.txt"
