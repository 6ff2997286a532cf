#!/usr/bin/env bash
# Starts the real program on a virtual X display with a profile in a throw-away home that lists a
# pseudo-terminal, checks that the main window shows with its ports bar, opens a port window from
# the bar, takes screenshots (kept in the artifacts folder, which the build puts under the build
# folder) and leaves through File, Exit, which must end the program with status 0.
# Usage: e2e_app_screenshot.sh <kestrel binary> <artifacts folder>
set -euo pipefail
kestrel=$1
artifacts=$2
mkdir -p "$artifacts"

if [[ -z "${KESTREL_E2E_INNER:-}" ]]; then
  for tool in xvfb-run socat xwininfo xdotool import convert; do
    command -v "$tool" >/dev/null || { echo "missing $tool (bash tools/deps.sh)"; exit 1; }
  done
  export KESTREL_E2E_INNER=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi

# The test runner asks for the offscreen platform; this test needs real X windows.
export QT_QPA_PLATFORM=xcb
work=$(mktemp -d /tmp/kestrel-e2e-XXXXXX)
socat_pid=
app_pid=
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "$socat_pid" ]] && kill "$socat_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Polls a command until it succeeds or about 20 seconds pass.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $*"
  return 1
}

socat pty,raw,echo=0,link="$work/pA" pty,raw,echo=0,link="$work/pB" &
socat_pid=$!
wait_for test -e "$work/pA"

export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config
mkdir -p "$XDG_CONFIG_HOME/Vel-Mora"
printf '[SerialComm]\nPort1=%s\n' "$work/pA" >"$XDG_CONFIG_HOME/Vel-Mora/kestrel.ini"

"$kestrel" >"$work/kestrel.log" 2>&1 &
app_pid=$!

# The main window: the visible top-level window whose name starts with "kestrel".
main_window() {
  xdotool search --onlyvisible --name '^kestrel' | head -n 1
}
wait_for main_window
win=$(main_window)
geometry=$(xwininfo -id "$win")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
echo "main window $win: ${width}x${height}"
((width >= 300 && height >= 300)) || { echo "main window too small"; exit 1; }
sleep 1 # let the first idle pass set the buttons

shot=$artifacts/e2e_app_main.png
import -window root "$shot"
# Not blank: many colours, and the ports bar's grey covers a good part of the screen.
colours=$(convert "$shot" -format '%k' info:)
grey=$(convert "$shot" -fill black +opaque 'rgb(170,170,170)' -fill white -opaque 'rgb(170,170,170)' \
  -format '%[fx:mean]' info:)
echo "screenshot $shot: $colours colours, grey share $grey"
((colours >= 16)) || { echo "screenshot looks blank"; exit 1; }
awk -v g="$grey" 'BEGIN { exit !(g > 0.02) }' || { echo "no ports bar grey"; exit 1; }

# Open a port window from the bar: the buttons are not X windows of their own, so click where the
# form puts them (centre x 54, first centre 43 pixels below the menu bar, 68 pixels apart), from
# the last position up, for the plausible menu bar heights, until the frame's title names the new
# window. Hidden and disabled positions take clicks without effect.
xdotool windowfocus --sync "$win" || true
clicked=
for menu_height in 20 22 24 26 28 30 32; do
  for ((k = 7; k >= 0; k--)); do
    xdotool mousemove --window "$win" 54 $((menu_height + 43 + 68 * k)) click 1
    sleep 0.2
    if xdotool search --onlyvisible --name '^kestrel - Kestrel1( \(.*\))?$' >/dev/null 2>&1; then
      clicked=$((k + 1))
      break 2
    fi
  done
done
[[ -n "$clicked" ]] || { echo "no port window opened from the ports bar"; exit 1; }
echo "opened Kestrel1 from button $clicked"
import -window root "$artifacts/e2e_app_port_window.png"

# File, Exit closes every window and ends the program normally.
xdotool windowfocus --sync "$win" || true
xdotool key alt+f
sleep 0.3
xdotool key x || true # the window may be gone before the key is released
for ((i = 0; i < 100; i++)); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
status=0
wait "$app_pid" || status=$?
app_pid=
echo "exit status $status"
((status == 0)) || { cat "$work/kestrel.log"; exit 1; }
