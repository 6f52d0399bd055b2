#!/usr/bin/env bash
# The reference host's command line on a virtual display with a long chain: the start point,
# hookwatch, copies of the 2 ms filter under names of their own, a lap point and chainwatch,
# FILTERS filters in all (default 34). Once its passes run, every filter window must lie wholly
# on the screen, SCREEN pixels (default 1024x768), which is the work area there (no window
# manager, no task bar). The passes go on until the windows have been seen; then it is stopped.
#   [SCREEN=WxH] [FILTERS=N] refhost_on_display.sh REFHOST.exe WINEPREFIX
set -u
exe=$1 screen=${SCREEN:-1024x768} filters=${FILTERS:-34}
here=$(dirname "${BASH_SOURCE[0]}")
. "$here/windows_on_screen.sh"
# A Windows version asked for (tools/test runs the suite as Windows XP too) gets a prefix of its own.
export WINEPREFIX=$2${WINE_WINDOWS_VERSION:+-$WINE_WINDOWS_VERSION} WINE_GRAPHICS=x11
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
command -v xvfb-run >/dev/null ||
  { echo "refhost_on_display: xvfb-run is missing (tools/install-deps test installs it)"; exit 1; }
[ "$filters" -ge 5 ] || { echo "refhost_on_display: FILTERS must be 5 or more"; exit 1; }
"$here/../tools/wine-prefix" || exit 1
chain=(chainlap.auf hookwatch.auf)
for ((k = 1; k <= filters - 4; ++k)); do chain+=("spin-2ms.auf=spin-2ms-$k.auf"); done
chain+=(chainlap.auf=chainlap2.auf chainwatch.auf)
log=$(mktemp)
session() {
  local exe=$1 out=$2 size=$3 count=$4
  shift 4
  # The output goes to a file: a pipe would stay open as long as wine's helpers live.
  timeout 60 wine "$exe" --passes 1000000000 "$@" </dev/null >"$out" 2>&1 &
  local pid=$! placed=1
  # The host prints only once its passes run, after the layout (in blocks: its output is buffered).
  while [ ! -s "$out" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then
    windows_up_on_screen "$count" "$size" 30 && placed=0
  else
    echo "refhost_on_display: refhost ended before its windows were seen"
  fi
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  wait "$pid"
  return $placed
}
timeout 90 xvfb-run -a -s "-screen 0 ${screen}x24" \
  bash -c "$(declare -f session viewable_windows windows_up_on_screen view_on_screen); session \"\$@\"" \
  session "$exe" "$log" "$screen" "$filters" "${chain[@]}"
rc=$?
echo "--- refhost printed first:"
tr -d '\r' <"$log" | head -n $((filters + 1))
rm -f "$log"
exit $rc
