#!/usr/bin/env bash
# timing-check.exe on a virtual display, as a user double-clicks it (but with --no-open, since
# nobody is there to close the editor): its windows on an X server through wine's X11 driver, a
# report written beside it, exit 0. With SCREENSHOT, a picture of the display is taken while the
# session runs, with hookwatch and chainwatch switched on.
#   check_on_display.sh TIMING-CHECK.exe WINEPREFIX [SCREENSHOT.png]
set -u
exe=$1 shot=${3:-}
# A Windows version asked for (tools/test runs the suite as Windows XP too) gets a prefix of its own.
export WINEPREFIX=$2${WINE_WINDOWS_VERSION:+-$WINE_WINDOWS_VERSION} WINE_GRAPHICS=x11
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
command -v xvfb-run >/dev/null ||
  { echo "check_on_display: xvfb-run is missing (tools/install-deps test installs it)"; exit 1; }
"$(dirname "${BASH_SOURCE[0]}")/../tools/wine-prefix" || exit 1
report="$(dirname "$exe")/timing-check-report.txt"
rm -f "$report"
log=$(mktemp)
session() {
  # The output goes to a file: a pipe would stay open as long as wine's helpers live.
  LC_ALL=ja_JP.UTF-8 timeout 60 wine "$1" --no-open </dev/null >"$2" 2>&1 &
  local pid=$!
  if [ -n "$3" ]; then
    sleep 4  # the counter tour and hookwatch's status steps take about two seconds
    import -window root "$3" || echo "check_on_display: the screenshot failed"
  fi
  wait "$pid"
  local rc=$?
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  echo "check_on_display: timing-check exit $rc"
  return $rc
}
# The filter windows stand in two rows of three, the program's status window below them and
# chainwatch's window, 424 by 519 pixels, to their right.
timeout 90 xvfb-run -a -s "-screen 0 1480x536x24" \
  bash -c "$(declare -f session); session \"\$@\"" session "$exe" "$log" "$shot"
rc=$?
echo "--- timing-check printed:"
tr -d '\r' <"$log"
rm -f "$log"
if [ $rc -eq 0 ] && [ "$(head -c 3 "$report" | od -An -tx1 | tr -d ' ')" != "efbbbf" ]; then
  echo "check_on_display: no report beside the program"
  rc=1
fi
exit $rc
