#!/usr/bin/env bash
# End-to-end: the line timeline on the virtual pair, on a virtual X server (1280x800) with a window
# manager. Opens vnull0's and vnull1's windows from the ports bar and connects both; vnull1 sends
# a few bytes to vnull0; the two windows tiled, clicks in vnull0's bar send bytes to vnull1, take
# DTR and RTS down, send a break, send again and raise DTR and RTS, each seen in vnull1's grid as
# it arrives. Then View > Line Timeline in vnull1's window: the strip must draw the lines (its
# green is on the screen only then), and a click on it must leave the program running; the same
# in vnull0's window, where DTR and RTS are its own. Keeps the screenshots e2e_line_timeline.png
# (vnull1's window) and e2e_line_timeline_vnull0.png in the artefacts folder.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop),
# xdotool and ImageMagick. The grids are read through KESTREL_GRID_DUMP (the view writes
# <port>.grid there after each tick).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start line_timeline 1280x800 openbox xprop xdotool import convert
dump_grids

on_failure() {
    local grid
    for grid in "$work"/grid/*.grid; do
        [[ -e "$grid" ]] && echo "$(basename "$grid"): $(cat "$grid")"
    done
}

# Whether a port's grid shows this text (entries are joined by "|").
grid_has() { grep -qF -- "$2" "$work/grid/$1.grid" 2>/dev/null; }
# How often a port's grid shows this entry.
grid_count() { tr '|' '\n' <"$work/grid/$1.grid" 2>/dev/null | grep -cxF -- "$2" || true; }
expect_grid() { # <port> <text> <what>
    wait_for 10 grid_has "$1" "$2" || fail "$3: $1's grid does not show '$2'"
}
count_is() { [[ $(grid_count "$1" "$2") == "$3" ]]; }
expect_count() { # <port> <entry> <count> <what>
    wait_for 10 count_is "$1" "$2" "$3" ||
        fail "$4: $1's grid shows '$2' $(grid_count "$1" "$2") times, not $3"
}

# The strip's inputs are drawn in this green, which nothing else on the screen uses; the box
# around the green pixels of a screenshot (WxH+X+Y), empty when there are none.
green_box() {
    shot
    convert "$work/shot.png" -fill black +opaque "rgb(27,134,60)" -fill white \
        -opaque "rgb(27,134,60)" -bordercolor black -border 1 -trim -format '%wx%h%O' info: \
        2>/dev/null | grep -v '^1x1' || true
}

has_green() { [[ -n "$(green_box)" ]]; }

# View > Line Timeline in the active port window; the key waits for the menu to be up.
toggle_timeline() {
    xdotool key alt+v
    sleep 0.8
    xdotool key l
    sleep 0.8
}

start_window_manager
start_placed
sleep 1
xdotool windowactivate --sync "$wid" 2>/dev/null || true
open_virtual_pair
sleep 0.5
# vnull1, just connected, sends to vnull0.
send_after_connect "48 65 6C 6C 6F"
expect_grid vnull0 "48 |65 |6C |6C |6F " "vnull1's bytes"

# Window, Tile: vnull1's window (made last) above vnull0's, each the area's width. In vnull0's,
# the lower one, the bar's controls stand at these points of the screen.
xdotool key --delay 150 alt+w t
sleep 1
send_box=(490 736)
send_button=(186 736)
dtr_box=(648 705)
rts_box=(703 705)
break_button=(775 705)
click() { # <x> <y>
    xdotool mousemove "$1" "$2" click 1
    sleep 0.3
}

# vnull0 sends to vnull1: a click in the Send box, the text, a click on Send.
click "${send_box[@]}"
xdotool type --delay 50 "4F 4B 0D 0A"
click "${send_button[@]}"
expect_grid vnull1 "4F |4B |0D |0A " "vnull0's bytes"

# vnull0's control lines, each change seen at vnull1 before the next: DTR down (vnull1's DSR and
# carrier), RTS down (CTS), a break, the bytes again, DTR and RTS up again.
sleep 0.7
click "${dtr_box[@]}"
expect_grid vnull1 "<dsr>" "DTR down"
sleep 0.7
click "${rts_box[@]}"
expect_grid vnull1 "<cts>" "RTS down"
sleep 0.7
click "${break_button[@]}"
expect_grid vnull1 "<BRK>" "the break"
sleep 0.7
click "${send_button[@]}"
expect_count vnull1 "4F " 2 "vnull0's second send"
sleep 0.7
click "${dtr_box[@]}"
expect_count vnull1 "<DSR>" 1 "DTR up"
sleep 0.7
click "${rts_box[@]}"
expect_count vnull1 "<CTS>" 1 "RTS up"
sleep 1

# vnull1's window, by a click on its grid: no timeline yet; then View > Line Timeline draws the
# lines, and the window maximized (a double click on its title) shows the strip whole.
click 600 150
[[ -z "$(green_box)" ]] || fail "green on the screen before the timeline was switched on"
toggle_timeline
wait_for 5 has_green || fail "View > Line Timeline drew no lines in vnull1's window"
xdotool mousemove 600 51 click --repeat 2 --delay 80 1
sleep 1
# A click in the middle of the strip selects the entry nearest that moment.
box=$(green_box)
[[ -n "$box" ]] || fail "no lines drawn in the maximized window"
read -r w h x y < <(echo "$box" | sed 's/[x+]/ /g')
click $((x + w / 2)) $((y + h / 2))
kill -0 "$pid" || fail "the program ended after a click on the timeline"
xdotool mousemove 1200 700
sleep 1.5
screenshot e2e_line_timeline.png 1100x800+0+0

# vnull0's window (maximized too, as the area keeps its windows), where DTR and RTS are its own.
xdotool key --delay 150 alt+w 1
sleep 0.5
toggle_timeline
sleep 1
screenshot e2e_line_timeline_vnull0.png 1100x800+0+0

xdotool windowactivate --sync "$wid" 2>/dev/null || true
exit_through_menu
echo "PASS"
