#!/usr/bin/env bash
# scripts/run-service-demo.sh <bin-dir>: the client's start-up against the service stand-in.
# Starts sim_service on loopback (its own test CA, every service host name on an ephemeral
# port), points the client's transfers at it (CA file, connect-to list with a catch-all to a
# closed port) and runs the start-up load and batch, printing what they gathered.
set -euo pipefail
bin=${1:?usage: scripts/run-service-demo.sh <bin-dir>}
echo
echo "== Kestrun start-up: location, build-number document, API host, tool settings, membership,"
echo "   game list with pictures and layout, fetched over verified HTTPS from the service stand-in"
root=$(mktemp -d /tmp/service-demo.XXXXXX)
fifo=$root/stdin
mkfifo "$fifo"
"$bin/sim_service" --games 6 --folder "$root" < "$fifo" > "$root/sim.out" &
sim=$!
exec 3> "$fifo"   # keeps sim_service serving until closed
cleanup() { exec 3>&- || true; wait "$sim" 2>/dev/null || true; rm -rf "$root"; }
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^connect_to=' "$root/sim.out" 2>/dev/null && break; sleep 0.1; done
export KESTRUN_CA_FILE=$(sed -n 's/^ca=//p' "$root/sim.out")
export KESTRUN_CONNECT_TO=$(sed -n 's/^connect_to=//p' "$root/sim.out")
export KESTRUN_TIME_SCALE=200
KESTRUN_PLATFORM_ROOT=$root/machine timeout 120 "$bin/startup_demo"
