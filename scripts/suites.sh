# Sourced by scripts/test and scripts/stress-tests: runs the test suites of a build folder, each
# in the environment it needs.
#
#   run_suite <kind> <build folder> <log> [ctest arguments...]
#     kind: plain   the tests that need no display (never one, whatever the calling shell has)
#           gui     the window tests but the WebKitGTK ones, on the private Xvfb
#           webkit  the WebKitGTK tests, on the private Xvfb
#           tsan    the ThreadSanitizer build's tests
#     ctest's whole output goes to the log; the terminal gets the failed tests, the summary and
#     the first failures' own output.
#     Returns ctest's status.
#   start_test_display / stop_test_display: the private Xvfb of the gui and webkit suites.
#   failed_tests <build folder>: the names of the tests that failed in its last ctest run.

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

. "$(dirname "${BASH_SOURCE[0]}")/display.sh"

suites_support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/support" && pwd)
test_display_work=""
xvfb_pid=""

start_test_display() {
  test_display_work=$(mktemp -d /tmp/kestrun-test-display.XXXXXX)
  # Always a display of our own: the tests grab the pointer and stack windows.
  unset DISPLAY WAYLAND_DISPLAY
  use_display "$test_display_work"
}

stop_test_display() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  xvfb_pid=""
  [ -n "$test_display_work" ] && rm -rf "$test_display_work"
  test_display_work=""
}

run_suite() {
  local kind=$1 build=$2 log=$3
  shift 3
  local -a env_args=() select=()
  case $kind in
    plain) select=(-LE 'bench|gui'); env_args=(-u DISPLAY -u WAYLAND_DISPLAY) ;;
    tsan) select=(-L tsan --no-tests=ignore) ;;
    gui | webkit)
      # GTK on X11 without accessibility bus or desktop settings, the project's fonts, and UBSan
      # suppressions (ctest gives every test its LSan suppressions). Allocations unwind fully:
      # the leak suppressions name one-time initialisers of GTK, GLib and WebKit deep in Debian's
      # libraries, built without frame pointers.
      env_args=(DISPLAY="$DISPLAY" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory G_SLICE=always-malloc
                FONTCONFIG_FILE="$(cd "$build" && pwd)/fonts/fonts.conf"
                UBSAN_OPTIONS="$UBSAN_OPTIONS:suppressions=$suites_support/ubsan_gui.supp"
                ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0")
      if [ "$kind" = gui ]; then
        select=(-L gui -LE webkit --no-tests=ignore)
      else
        select=(-L webkit --no-tests=ignore)
      fi
      ;;
    *) echo "run_suite: unknown suite $kind" >&2; return 2 ;;
  esac
  rm -f "$build/Testing/Temporary/LastTestsFailed.log"
  local status=0
  (cd "$build" && env "${env_args[@]}" ctest --output-on-failure "${select[@]}" "$@") > "$log" 2>&1 || status=$?
  # The failed tests' lines and the summary (the full output, with each failure's own, is in the log).
  grep -E '\*\*\*(Failed|Timeout|Exception)|Not Run|^[0-9]+% tests passed|No tests were found' "$log" || true
  if [ $status -ne 0 ]; then
    # What the first failed tests printed, so a run whose log is gone still says why.
    echo "($kind suite: see $log; the first failures' own output follows)"
    awk '/\*\*\*(Failed|Timeout|Exception)/ { if (++failures > 3) exit; shown = 0; on = 1; print; next }
         on && /^ *[0-9]+\/[0-9]+ Test +#/ { on = 0 }
         on && shown++ < 150' "$log"
  fi
  return $status
}

failed_tests() {
  local file=$1/Testing/Temporary/LastTestsFailed.log
  [ -f "$file" ] && cut -d: -f2- "$file"
  return 0
}
