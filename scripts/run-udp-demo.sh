#!/usr/bin/env bash
# scripts/run-udp-demo.sh <bin-dir>: the UDP road and the DNS side of the redirect library on
# loopback. Starts the acceleration server stand-in with its relay port, a UDP echo sink and the
# test DNS responder; sends a game's datagrams and DNS queries through the engine and prints what
# came back, the round-trip times, and the keep-alive delay and loss the server reports.
set -euo pipefail
bin=${1:?usage: scripts/run-udp-demo.sh <bin-dir>}
echo
echo "== Pelliton UDP road: a game's datagrams and DNS queries through the engine, the relay port"
echo "   of the acceleration server stand-in, an echo sink and a DNS responder"
root=$(mktemp -d /tmp/udp-demo.XXXXXX)
trap 'rm -rf "$root"' EXIT
KESTRUN_PLATFORM_ROOT=$root timeout 60 "$bin/udp_demo" 5
