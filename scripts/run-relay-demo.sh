#!/usr/bin/env bash
# scripts/run-relay-demo.sh <bin-dir>: the TCP road of the redirect library on loopback. Starts the
# acceleration server stand-in and an echo sink, makes a few redirected game connections through
# the socket engine and prints the rewritten addresses, bytes relayed and round-trip times.
set -euo pipefail
bin=${1:?usage: scripts/run-relay-demo.sh <bin-dir>}
echo
echo "== Pelliton TCP road: game connections rewritten by the server manager, relayed through the"
echo "   engine and the acceleration server stand-in to an echo sink"
root=$(mktemp -d /tmp/relay-demo.XXXXXX)
trap 'rm -rf "$root"' EXIT
KESTRUN_PLATFORM_ROOT=$root timeout 60 "$bin/relay_demo" 5 8192
