#!/usr/bin/env bash
# Starts the real program on a virtual X display with a profile in a throw-away home that lists a
# pseudo-terminal, checks that the main window shows with its ports bar, opens a port window from
# the bar, takes screenshots (kept in the artifacts folder, which the build puts under the build
# folder) and leaves through File, Exit, which must end the program with status 0.
# Usage: e2e_app_screenshot.sh <kestrel binary> <artifacts folder>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start app 1024x768 socat xwininfo xdotool import convert

pty_pair socat_pid pA pB
write_profile '[SerialComm]\nPort1=%s\n' "$work/pA"

start_kestrel
wait_main_window
geometry=$(xwininfo -id "$wid")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
echo "main window $wid: ${width}x${height}"
((width >= 300 && height >= 300)) || fail "main window too small"
sleep 1 # let the first idle pass set the buttons

shot=$artifacts/e2e_app_main.png
screenshot e2e_app_main.png
# Not blank: many colours, and the ports bar's grey covers a good part of the screen.
colours=$(convert "$shot" -format '%k' info:)
grey=$(convert "$shot" -fill black +opaque 'rgb(170,170,170)' -fill white -opaque 'rgb(170,170,170)' \
    -format '%[fx:mean]' info:)
echo "screenshot $shot: $colours colours, grey share $grey"
((colours >= 16)) || fail "screenshot looks blank"
awk -v g="$grey" 'BEGIN { exit !(g > 0.02) }' || fail "no ports bar grey"

# Open a port window from the bar: the buttons are not X windows of their own, so click where the
# form puts them (centre x 54, first centre 43 pixels below the menu bar, 68 pixels apart), from
# the last position up, for the plausible menu bar heights, until the frame's title names the new
# window. Hidden and disabled positions take clicks without effect.
xdotool windowfocus --sync "$wid" || true
clicked=
for menu_height in 20 22 24 26 28 30 32; do
    for ((k = 7; k >= 0; k--)); do
        xdotool mousemove --window "$wid" 54 $((menu_height + 43 + 68 * k)) click 1
        sleep 0.2
        if xdotool search --onlyvisible --name '^kestrel - Kestrel1( \(.*\))?$' >/dev/null 2>&1; then
            clicked=$((k + 1))
            break 2
        fi
    done
done
[[ -n "$clicked" ]] || fail "no port window opened from the ports bar"
echo "opened Kestrel1 from button $clicked"
screenshot e2e_app_port_window.png

# File, Exit closes every window and ends the program normally.
xdotool windowfocus --sync "$wid" || true
xdotool key alt+f
sleep 0.3
xdotool key x || true # the window may be gone before the key is released
expect_exit_0
