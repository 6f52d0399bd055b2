#!/usr/bin/env bash
# timing-check.exe on a virtual display, as a user double-clicks it (but with --no-open, since
# nobody is there to close the editor): its windows on an X server through wine's X11 driver, a
# report written beside it, exit 0. With SCREENSHOT, a picture of the display is taken while the
# session runs, with hookwatch and chainwatch switched on. Every window of the session (seven
# filter windows and the status window) must lie wholly on the screen, SCREEN pixels (default
# 1480x700, where they stand side by side; 1024x768 is a laptop's).
#   [SCREEN=WxH] check_on_display.sh TIMING-CHECK.exe WINEPREFIX [SCREENSHOT.png]
set -u
exe=$1 shot=${3:-} screen=${SCREEN:-1480x700}
here=$(dirname "${BASH_SOURCE[0]}")
. "$here/windows_on_screen.sh"
# A Windows version asked for (tools/test runs the suite as Windows XP too) gets a prefix of its own.
export WINEPREFIX=$2${WINE_WINDOWS_VERSION:+-$WINE_WINDOWS_VERSION} WINE_GRAPHICS=x11
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
command -v xvfb-run >/dev/null ||
  { echo "check_on_display: xvfb-run is missing (tools/install-deps test installs it)"; exit 1; }
"$here/../tools/wine-prefix" || exit 1
report="$(dirname "$exe")/timing-check-report.txt"
rm -f "$report"
log=$(mktemp)
session() {
  # The output goes to a file: a pipe would stay open as long as wine's helpers live.
  LC_ALL=ja_JP.UTF-8 timeout 60 wine "$1" --no-open </dev/null >"$2" 2>&1 &
  local pid=$!
  windows_on_screen 8 "$4" 50 >"$2.windows" &
  local watcher=$!
  if [ -n "$3" ]; then
    sleep 6  # the counter tour and hookwatch's status steps take about four seconds
    import -window root "$3" || echo "check_on_display: the screenshot failed"
  fi
  wait "$pid"
  local rc=$? placed=0
  wait "$watcher" || placed=1
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  cat "$2.windows"
  rm -f "$2.windows"
  echo "check_on_display: timing-check exit $rc"
  [ $rc -ne 0 ] && return $rc
  return $placed
}
# At 1480x700 the filter windows stand in rows, the program's status window below them and
# chainwatch's window, 630 by 681 pixels with its frame, to their right.
timeout 90 xvfb-run -a -s "-screen 0 ${screen}x24" \
  bash -c "$(declare -f session viewable_windows windows_on_screen view_on_screen); session \"\$@\"" \
  session "$exe" "$log" "$shot" "$screen"
rc=$?
echo "--- timing-check printed:"
tr -d '\r' <"$log"
rm -f "$log"
if [ $rc -eq 0 ] && [ "$(head -c 3 "$report" | od -An -tx1 | tr -d ' ')" != "efbbbf" ]; then
  echo "check_on_display: no report beside the program"
  rc=1
fi
exit $rc
