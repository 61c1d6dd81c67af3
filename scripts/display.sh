# Sourced by the demo scripts that open windows. use_display WORKDIR: the windows go to the
# caller's display, or to a private Xvfb (its pid in xvfb_pid, which the caller stops); WebKit's
# web processes run in bubblewrap's sandbox where this machine can make its namespaces.
use_display() {
  local work=$1
  if [ -z "${DISPLAY:-}" ]; then
    # (without a caller's descriptor 9: a reader at its other end would wait for Xvfb's copy)
    Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp > "$work/display" 2> "$work/xvfb.log" 9>&- &
    xvfb_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
    export DISPLAY=":$(head -n1 "$work/display" | tr -d '[:space:]')"
    echo "windows on a private Xvfb, display $DISPLAY"
  fi
  if ! bwrap --unshare-all --ro-bind / / true >/dev/null 2>&1; then
    echo "WebKit sandbox: OFF (bubblewrap cannot create namespaces here)"
    export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  fi
}
