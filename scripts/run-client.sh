#!/usr/bin/env bash
# scripts/run-client.sh <bin folder> <screenshot folder>: starts Kestrun.exe in a fresh program
# folder of a fresh simulated machine, against the stand-in service, with the headless UI
# backend; waits for the main window through the UI driver's socket, writes kestrun-main.png
# and kestrun-tray-menu.png, exits through the tray menu's "退出" and prints the start-up and
# exit log lines and the exit code.
set -euo pipefail
bin=$(cd "$1" && pwd)
mkdir -p "$2"; shots=$(cd "$2" && pwd)
mkdir -p "$shots"
work=$(mktemp -d /tmp/kestrun-client.XXXXXX)
svc_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KEEP_CLIENT_RUN:-}" ] && trap - EXIT

root=$work/root
app=$root/C/Kestrun
mkdir -p "$app/font" "$app/cef" "$app/datacenter"
cp "$bin/Kestrun.exe" "$bin/Dravik.dll" "$bin/Orrikel.exe" "$app/"
cp "$bin/font/DOZUDOR-Regular.ttf" "$app/font/"
touch "$app/cef/dummy_cmd.exe"
printf '[log]\nOpenLog=1\nThreadSafe=0\nLevel=0\nTruncateSize=10485760\n' > "$app/proto.ini"

# The stand-in service: it prints its CA file and connect-to list, then serves until its input
# closes. Every service host name of the client goes to it (nothing leaves the machine).
mkfifo "$work/svc.in"
"$bin/sim_service" < "$work/svc.in" > "$work/svc.out" 2> "$work/svc.err" &
svc_pid=$!
exec 9> "$work/svc.in"
for _ in $(seq 1 200); do grep -q '^connect_to=' "$work/svc.out" 2>/dev/null && break; sleep 0.05; done
ca=$(sed -n 's/^ca=//p' "$work/svc.out")
connect=$(sed -n 's/^connect_to=//p' "$work/svc.out")
[ -n "$connect" ] || { echo "sim_service did not start"; cat "$work/svc.err"; exit 1; }

sock=$work/driver.sock
fonts_conf=$(dirname "$bin")/fonts/fonts.conf
(
  cd "$app"
  exec env KESTRUN_PLATFORM_ROOT="$root" KESTRUN_UI_BACKEND=headless KESTRUN_UI_DRIVER="$sock" \
    KESTRUN_CA_FILE="$ca" KESTRUN_CONNECT_TO="$connect" KESTRUN_TIME_SCALE=1000 \
    FONTCONFIG_FILE="$fonts_conf" "$app/Kestrun.exe"
) &
client_pid=$!
drv() { "$bin/uidriver" "$sock" "$@"; }
for _ in $(seq 1 600); do drv ping >/dev/null 2>&1 && break; sleep 0.05; done
drv wait uimainframehost visible 60000 >/dev/null
drv snapshot uimainframehost "$shots/kestrun-main.png" >/dev/null
echo "main window: $(drv window uimainframehost | cut -f8) (visible, written to $shots/kestrun-main.png)"
drv tray right >/dev/null
drv wait NIM_DUILIB_MENU_WINDOW visible 10000 >/dev/null
drv snapshot NIM_DUILIB_MENU_WINDOW "$shots/kestrun-tray-menu.png" >/dev/null
echo "tray menu written to $shots/kestrun-tray-menu.png; choosing \"退出\""
if ! drv click NIM_DUILIB_MENU_WINDOW mu_exit >/dev/null; then
  # A kit without menu entries has no "退出" item to click: the close button ends it the same way.
  echo "the tray menu has no \"退出\" entry here; closing through the main window's close button"
  drv click uimainframehost systemclosebtn >/dev/null
fi
set +e
wait "$client_pid"
code=$?
set -e
client_pid=""
# The run's log files, in the order the start-up writes them first (a fresh folder: this run only).
for f in font.log main.log log/Engine.log log/umain.log; do
  [ -f "$app/$f" ] || continue
  echo "-- $f"
  sed '1s/^\xEF\xBB\xBF//' "$app/$f"
done
exec 9>&-
wait "$svc_pid" || true
svc_pid=""
echo "Kestrun.exe exit code: $code"
