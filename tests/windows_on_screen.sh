# Sourced by the display tests. windows_on_screen COUNT WxH SECONDS watches the X display's
# top-level windows until, once COUNT of them have shown, they go (or SECONDS pass), and tells
# whether the last view with COUNT of them up had every one wholly on the WxH screen. The last
# view counts, not the first: the windows open, then the program lays them out.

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
  local count=$1 size=$2 seconds=$3 view last=
  local width=${size%x*} height=${size#*x} end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    view=$(viewable_windows)
    if [ "$(printf '%s' "$view" | grep -c .)" -ge "$count" ]; then
      last=$view
    elif [ -n "$last" ]; then
      break
    fi
    sleep 0.2
  done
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
