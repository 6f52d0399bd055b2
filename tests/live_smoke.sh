#!/usr/bin/env bash
# Smoke test of `demo --live` on a virtual display: the demo runs its chain on the display while
# live_driver.exe, another process, uses hookwatch's window as a user would (track, on/off box,
# text box), checks that the demo's filter windows lie wholly in the screen's work area, and
# closes it; both must exit 0, the demo within a minute. The screen is SCREEN pixels (default
# 1040x312; 1024x768 is a laptop's).
#   [SCREEN=WxH] live_smoke.sh DEMO.exe LIVE_DRIVER.exe WINEPREFIX
set -u
demo=$1 driver=$2 screen=${SCREEN:-1040x312}
here=$(dirname "${BASH_SOURCE[0]}")
# A Windows version asked for (tools/test runs the suite as Windows XP too) gets a prefix of its own.
export WINEPREFIX=$3${WINE_WINDOWS_VERSION:+-$WINE_WINDOWS_VERSION} WINE_GRAPHICS=x11
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
command -v xvfb-run >/dev/null ||
  { echo "live_smoke: xvfb-run is missing (tools/install-deps test installs it)"; exit 1; }
"$here/../tools/wine-prefix" || exit 1
log=$(mktemp)
session() {
  # The demo's output goes to a file: a pipe would stay open as long as wine's helpers live.
  timeout 60 wine "$1" --live </dev/null >"$3" 2>&1 &
  local pid=$!
  timeout 45 wine "$2" </dev/null
  local driver_rc=$?
  wait "$pid"
  local demo_rc=$?
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  echo "live_smoke: live_driver exit $driver_rc, demo --live exit $demo_rc"
  [ "$driver_rc" -eq 0 ] && [ "$demo_rc" -eq 0 ]
}
timeout 90 xvfb-run -a -s "-screen 0 ${screen}x24" \
  bash -c "$(declare -f session); session \"\$@\"" session "$demo" "$driver" "$log"
rc=$?
echo "--- demo --live printed:"
tr -d '\r' <"$log"
rm -f "$log"
exit $rc
