# Sourced by the display tests. windows_on_screen COUNT WxH SECONDS watches the X display's
# top-level windows until, once COUNT of them have shown, they go (or SECONDS pass), and tells
# whether the last view with COUNT of them up had every one wholly on the WxH screen. The last
# view counts, not the first: the windows open, then the program lays them out. For a program
# that keeps its windows up until it is stopped, windows_up_on_screen COUNT WxH SECONDS tells
# the same of the first view with COUNT of them up, taken once it has laid them out.

# One line per mapped top-level window: x y width height "name".
viewable_windows() {
  local id
  for id in $(xwininfo -root -children 2>/dev/null | awk '/^ +0x/{print $1}'); do
    xwininfo -id "$id" 2>/dev/null | awk '
      /^xwininfo: Window id:/ { sub(/^xwininfo: Window id: [^ ]+ /, ""); name = $0 }
      /Absolute upper-left X:/ { x = $NF } /Absolute upper-left Y:/ { y = $NF }
      /^ +Width:/ { w = $NF } /^ +Height:/ { h = $NF }
      /Map State: IsViewable/ { shown = 1 }
      END { if (shown) print x, y, w, h, name }'
  done
}

windows_on_screen() {
  local count=$1 size=$2 seconds=$3 view last= end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    view=$(viewable_windows)
    if [ "$(printf '%s' "$view" | grep -c .)" -ge "$count" ]; then
      last=$view
    elif [ -n "$last" ]; then
      break
    fi
    sleep 0.2
  done
  view_on_screen "$last" "$count" "$size" "$seconds"
}

windows_up_on_screen() {
  local count=$1 size=$2 seconds=$3 view= end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    view=$(viewable_windows)
    [ "$(printf '%s' "$view" | grep -c .)" -ge "$count" ] && break
    view=
    sleep 0.2
  done
  view_on_screen "$view" "$count" "$size" "$seconds"
}

# view_on_screen VIEW COUNT WxH SECONDS: whether the view (none: COUNT never showed within
# SECONDS) has every window wholly on the screen.
view_on_screen() {
  local last=$1 count=$2 size=$3 seconds=$4
  local width=${size%x*} height=${size#*x}
  if [ -z "$last" ]; then
    echo "windows_on_screen: fewer than $count windows showed on the screen within $seconds s" \
      "(wine maps no window that lies wholly off it)"
    return 1
  fi
  local off
  off=$(printf '%s\n' "$last" | awk -v W="$width" -v H="$height" \
    '$1 < 0 || $2 < 0 || $1 + $3 > W || $2 + $4 > H { print "  " $0 }')
  if [ -n "$off" ]; then
    echo "windows_on_screen: windows off the ${size} screen (x y width height name):"
    echo "$off"
    return 1
  fi
  echo "windows_on_screen: all $(printf '%s\n' "$last" | grep -c .) windows wholly on the ${size} screen"
}
