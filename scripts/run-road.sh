#!/usr/bin/env bash
# scripts/run-road.sh <build folder> <screenshot folder>: plays the whole acceleration road with
# the stand-ins, through the road test's own driver (tests/client/road): Kestrun.exe with GTK
# windows (under a private Xvfb when there is no display) signs in against the stand-in service,
# opens the game list, picks a game, a server and a line, starts (Dravik.dll in engine mode
# driving Pelliton.dll), sends game.exe's traffic through the acceleration server stand-in,
# opens the monitor, stops and exits. Prints the figures the windows showed, game.exe's result,
# the engine's journal, and leaves road_*.png in the screenshot folder.
set -euo pipefail
. "$(dirname "$0")/display.sh"
build=$(cd "${1:?usage: scripts/run-road.sh <build folder> <screenshot folder>}" && pwd)
mkdir -p "${2:?usage: scripts/run-road.sh <build folder> <screenshot folder>}"
shots=$(cd "$2" && pwd)
test_bin=$build/tests/bin/t_client_road
[ -x "$test_bin" ] || { echo "the road's driver is not built: $test_bin"; exit 1; }
work=$(mktemp -d /tmp/kestrun-road.XXXXXX)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The windows go to the caller's display, or to a private Xvfb.
use_display "$work"

set +e
GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory FONTCONFIG_FILE="$build/fonts/fonts.conf" \
  KESTRUN_ROAD_SHOTS="$shots" timeout 600 "$test_bin" --gtest_brief=1 > "$work/road.out" 2>&1
code=$?
set -e
# The road's report (from its figures on), or everything when the road failed.
if [ "$code" -eq 0 ]; then
  sed -n '/^-- the figures shown/,$p' "$work/road.out" | grep -v -e '^\[' -e '^$' || true
else
  cat "$work/road.out"
fi
echo "-- road screenshots:"
ls -1 "$shots"/road_*.png 2>/dev/null | sed "s|^$shots/|  |" || true
[ "$code" -eq 0 ] && echo "road: passed" || echo "road: FAILED (exit $code)"
exit "$code"
