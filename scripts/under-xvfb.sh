#!/usr/bin/env bash
# Runs a command on a virtual 1920x1080 display with a small window manager
# (openbox), a private session bus and a notification daemon (dunst), as the
# window tests need. WebKit's sandbox, DMA-BUF renderer and compositing are
# switched off here, for the tests only: the program never sets them.
set -euo pipefail
if [ -z "${KV_UNDER_XVFB:-}" ]; then
  export KV_UNDER_XVFB=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$@"
fi
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export LIBGL_ALWAYS_SOFTWARE=1
export NO_AT_BRIDGE=1
export GTK_A11Y=none
unset WAYLAND_DISPLAY
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# What dunst says goes to a file of its own, shown only when it never came up.
daemon_log="$(mktemp)"
start_daemon() {
  dunst >>"$daemon_log" 2>&1 &
  daemon=$!
}
start_daemon
trap 'kill $wm $daemon 2>/dev/null || true; rm -f "$daemon_log"' EXIT
# Wait until the window manager and the daemon are there: they come within a
# second or two, also on a busy machine; the limit only catches one that
# never starts, which the tests would otherwise meet as faults of their own.
ready() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" &&
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
    grep -q "true"
}
# dunst now and then dies at its start on a busy machine (seen as a trace
# trap, before it owns its name on the bus): it is started again a few times
# rather than failing a whole suite that only needed it there.
limit=$((SECONDS + 120))
restarts=0
until ready; do
  if [ "$SECONDS" -ge "$limit" ]; then
    echo "under-xvfb: the window manager (openbox) and the notification daemon (dunst) were not both there within 120 s" >&2
    cat "$daemon_log" >&2
    exit 1
  fi
  if ! kill -0 "$daemon" 2>/dev/null && [ "$restarts" -lt 5 ]; then
    restarts=$((restarts + 1))
    echo "under-xvfb: dunst ended before it was there; starting it again ($restarts)" >&2
    start_daemon
  fi
  sleep 0.1
done
"$@"
