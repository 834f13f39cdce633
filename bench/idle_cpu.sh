#!/usr/bin/env bash
# The program's cost while nothing happens: a screen open at rest (the connect
# screen with no device, or the device picker with the devices ARGS or the
# environment give it) for SECONDS (30 by default) on a virtual display with
# a small window manager. Prints the CPU time of the program and of each of
# its web processes over that span, as a share of one core, and the total.
#
#   bench/idle_cpu.sh [PROGRAM] [SECONDS] [SETTLE] [-- ARGS...]
#
# PROGRAM defaults to build/kestrovan. ARGS go to the program: with the
# automation program (build/kestrovan-automation), `-- --volume DIR` lists DIR as a
# card, so the device picker is measured with a card on it. KV_IDLE_PREFS
# names a prefs.json put in the data folder before the start (a destination,
# reduceMotion). Set USBMUXD_SOCKET_ADDRESS to the socket of the emulated
# iPhone (tests/emulators/iphone, started with "trusted": true) to measure the
# picker with it. The transfer summary needs a transfer driven through the
# window: bench/idle_summary.mjs measures it the same way.
#
# The program starts in a fresh data folder with none of WebKit's variables
# set, as a user starts it, so the renderer is the program's own choice; set
# one yourself (for example WEBKIT_DISABLE_DMABUF_RENDERER=1) to measure
# another. Only WebKit's sandbox is switched off when running as root, where
# it cannot start. SETTLE (5 seconds) passes before the measurement starts,
# so start-up is not counted.
#
# Figures (share of one core over 20 s after 10 s of settling, program + web
# processes, automation build, Xvfb without a GPU, 8 shared cores at load
# averages falling from 20 to 1; the build before is the one whose badge dot
# and summary rings pulsed without end):
#
#   screen                      before   after   reduced motion before / after
#   connect, no device          15.40    1.55    1.05 / 0.80
#   picker, a card (--volume)  101.55    1.00    0.95 / 0.60
#   picker, emulated iPhone    105.35    1.15    0.65 / 0.55
#   summary (idle_summary.mjs)  31.80    0.30    0.40 / 0.50
set -euo pipefail
# The positional arguments up to "--"; everything after it is the program's.
positional=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  positional+=("$1")
  shift
done
[ $# -gt 0 ] && shift
PROGRAM=$(realpath "${positional[0]:-build/kestrovan}")
SECONDS_TO_MEASURE=${positional[1]:-30}
SETTLE=${positional[2]:-5}

if [ -z "${KV_IDLE_INNER:-}" ]; then
  export KV_IDLE_INNER=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$0" "$PROGRAM" \
    "$SECONDS_TO_MEASURE" "$SETTLE" -- "$@"
fi

work=$(mktemp -d)
trap 'kill $wm $app 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
mkdir -m 700 -p "$work/run"
[ "$(id -u)" = 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
if [ -n "${KV_IDLE_PREFS:-}" ]; then
  mkdir -m 700 -p "$work/data/Kestrovan"
  cp "$KV_IDLE_PREFS" "$work/data/Kestrovan/prefs.json"
fi
HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_RUNTIME_DIR=$work/run NO_AT_BRIDGE=1 "$PROGRAM" "$@" >"$work/out.txt" 2>&1 &
app=$!
sleep "$SETTLE"

# utime + stime of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The program and everything it started (web and network processes).
family() {
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do family "$c"; done
}

declare -A before name
for p in $(family "$app"); do
  before[$p]=$(ticks "$p")
  name[$p]=$(cat /proc/"$p"/comm 2>/dev/null || echo "?")
done
sleep "$SECONDS_TO_MEASURE"
hz=$(getconf CLK_TCK)
total=0
for p in "${!before[@]}"; do
  after=$(ticks "$p")
  used=$((after - before[$p]))
  total=$((total + used))
  awk -v n="${name[$p]}" -v p="$p" -v u="$used" -v hz="$hz" -v s="$SECONDS_TO_MEASURE" \
    'BEGIN { printf "%-18s pid %-7s %6.2f %% of one core\n", n, p, 100 * u / hz / s }'
done
awk -v u="$total" -v hz="$hz" -v s="$SECONDS_TO_MEASURE" \
  'BEGIN { printf "total              %6.2f %% of one core over %d s\n", 100 * u / hz / s, s }'
