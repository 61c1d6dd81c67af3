#!/usr/bin/env bash
# scripts/run-client.sh <bin folder> <screenshot folder>: starts Kestrun.exe in a fresh program
# folder of a fresh simulated machine with a saved demo account that signs in by itself, against
# the stand-in service (its web pages through its loopback proxy) and the local page server
# stand-in, with GTK windows (under a private Xvfb when there is no display); waits through the
# UI driver's socket for the main window and the login, writes kestrun-main.png,
# kestrun-tray-menu.png, kestrun-settings-menu.png and kestrun-user-menu.png, exits through the
# settings menu's exit entry and prints the start-up and exit log lines and the exit code.
set -euo pipefail
. "$(dirname "$0")/display.sh"
bin=$(cd "$1" && pwd)
mkdir -p "$2"; shots=$(cd "$2" && pwd)
mkdir -p "$shots"
work=$(mktemp -d /tmp/kestrun-client.XXXXXX)
svc_pid=""
client_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  [ -n "$svc_pid" ] && kill "$svc_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${KEEP_CLIENT_RUN:-}" ] && trap - EXIT

root=$work/root
app=$root/C/Kestrun
mkdir -p "$app/font" "$app/cef" "$app/datacenter"
cp "$bin/Kestrun.exe" "$bin/Dravik.dll" "$bin/Orrikel.exe" "$bin/Haldrum.exe" "$app/"
cp "$bin/font/DOZUDOR-Regular.ttf" "$app/font/"
touch "$app/cef/dummy_cmd.exe"
# The local pages' folder, which the local page server serves: the service's own pages.
mkdir -p "$root/C/ProgramData/Kestrun_Person/cef_temp"
cp "$(dirname "$0")/../sim/webpages/"*.html "$root/C/ProgramData/Kestrun_Person/cef_temp/"
printf '[log]\nOpenLog=1\nThreadSafe=0\nLevel=0\nTruncateSize=10485760\n' > "$app/proto.ini"
# The demo account, saved with automatic login on (the stand-in accepts any token).
printf '{"account_token":"demo-token","kestrun_number":10086,"nickname":"demo"}' > "$app/datacenter/user.info"
printf '[Setting_Info]\nautostart=0\nclose_min=1\nclose_quit=0\nclose_warn=0\naccmodel=0\ntransmodel=0\nauto_login=1\n' \
  > "$app/datacenter/local_setting.ini"
# The engine stand-in fetches the signed-in user's page adverts from the service, as the engine does.
cat > "$work/dravik.json" <<'JSON'
{"adverts": {"slots": {"0": [
  {"id": 31, "slot": "client_index_ad1", "link": "https://www.kestrun.com/web/activity.html?id=31", "picture": "https://res.kestrun.com/pic/ad_index1.png"},
  {"id": 32, "slot": "client_index_ad2", "link": "https://www.kestrun.com/web/activity.html?id=32", "picture": "https://res.kestrun.com/pic/ad_index2.png"},
  {"id": 33, "slot": "client_acc_ad1", "link": "https://www.kestrun.com/web/activity.html?id=33", "picture": "https://res.kestrun.com/pic/ad_acc1.png"},
  {"id": 34, "slot": "client_acc_ad2", "link": "https://www.kestrun.com/web/activity.html?id=34", "picture": "https://res.kestrun.com/pic/ad_acc2.png"}]}}}
JSON

# The stand-in service: it prints its CA file and connect-to list, then serves until its input
# closes. Every service host name of the client goes to it (nothing leaves the machine).
mkfifo "$work/svc.in"
"$bin/sim_service" < "$work/svc.in" > "$work/svc.out" 2> "$work/svc.err" &
svc_pid=$!
exec 9> "$work/svc.in"
for _ in $(seq 1 200); do grep -q '^connect_to=' "$work/svc.out" 2>/dev/null && break; sleep 0.05; done
for _ in $(seq 1 200); do grep -q '^proxy=' "$work/svc.out" 2>/dev/null && break; sleep 0.05; done
ca=$(sed -n 's/^ca=//p' "$work/svc.out")
connect=$(sed -n 's/^connect_to=//p' "$work/svc.out")
proxy=$(sed -n 's/^proxy=//p' "$work/svc.out")
[ -n "$connect" ] || { echo "sim_service did not start"; cat "$work/svc.err"; exit 1; }

# The windows go to the caller's display, or to a private Xvfb.
use_display "$work"

sock=$work/driver.sock
fonts_conf=$(dirname "$bin")/fonts/fonts.conf
(
  cd "$app"
  exec env KESTRUN_PLATFORM_ROOT="$root" KESTRUN_UI_BACKEND=gtk KESTRUN_UI_DRIVER="$sock" \
    KESTRUN_CA_FILE="$ca" KESTRUN_CONNECT_TO="$connect" KESTRUN_WEB_PROXY="$proxy" KESTRUN_TIME_SCALE=1000 \
    KESTRUN_PAGE_SERVER_ADDRESS=127.0.0.1:0 KESTRUN_DRAVIK_SCRIPT="$work/dravik.json" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
    FONTCONFIG_FILE="$fonts_conf" "$app/Kestrun.exe" -noupdate 9>&-
) &
client_pid=$!
drv() { "$bin/uidriver" "$sock" "$@"; }
for _ in $(seq 1 600); do drv ping >/dev/null 2>&1 && break; sleep 0.05; done
drv wait uimainframehost visible 60000 >/dev/null
# The page server reports the address it listens on; the service allows its pages' requests.
for _ in $(seq 1 200); do [ -s "$app/datacenter/pageserver.txt" ] && break; sleep 0.05; done
if [ -s "$app/datacenter/pageserver.txt" ]; then
  echo "local_origin=http://$(head -n1 "$app/datacenter/pageserver.txt")" >&9
  echo "local page server: http://$(head -n1 "$app/datacenter/pageserver.txt")/"
fi
# Signed in by the saved account: the navigation bar's user block shows.
drv wait uimainframehost user_info visible 60000 >/dev/null
echo "main window: $(drv window uimainframehost | cut -f8), signed in as $(drv control uimainframehost user_name | cut -f3)," \
     "membership $(drv control uimainframehost expired_date | cut -f3)"
drv snapshot uimainframehost "$shots/kestrun-main.png" >/dev/null
drv tray right >/dev/null
drv wait NIM_DUILIB_MENU_WINDOW visible 10000 >/dev/null
drv snapshot NIM_DUILIB_MENU_WINDOW "$shots/kestrun-tray-menu.png" >/dev/null
drv deactivate >/dev/null
drv click uimainframehost menu_btn >/dev/null
drv wait uiMenu visible 10000 >/dev/null
drv snapshot uiMenu "$shots/kestrun-settings-menu.png" >/dev/null
drv deactivate >/dev/null
drv wait uiMenu gone 10000 >/dev/null
drv enter uimainframehost headavatar_btn >/dev/null
drv wait uiMenu visible 10000 >/dev/null
drv snapshot uiMenu "$shots/kestrun-user-menu.png" >/dev/null
drv deactivate >/dev/null
drv wait uiMenu gone 10000 >/dev/null
echo "written to $shots: kestrun-main.png kestrun-tray-menu.png kestrun-settings-menu.png kestrun-user-menu.png"
echo "exit through the settings menu"
drv click uimainframehost menu_btn >/dev/null
drv wait uiMenu visible 10000 >/dev/null
drv down uiMenu exit_btn >/dev/null || true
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
if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""; fi
echo "Kestrun.exe exit code: $code"
