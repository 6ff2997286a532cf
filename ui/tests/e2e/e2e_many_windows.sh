#!/usr/bin/env bash
# End-to-end: four port windows on a 1280x800 screen (virtual X server, window manager), the main
# window filling the screen. Opens the virtual pair and a socat pty pair from the command line,
# folds every settings bar through View > Compact Bars typed on the keyboard, tiles them with
# Window > Tile and keeps a screenshot (e2e_four_folded_tiled.png); then unfolds them the same
# way, tiles again and keeps another (e2e_four_unfolded_tiled.png). Checks that the menu's choice
# reached the profile each time.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop), socat,
# xdotool and ImageMagick.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start many_windows 1280x800 openbox xprop socat xdotool import
start_window_manager
pty_pair pair p q

main_window_titled() { xdotool search --onlyvisible --name '^kestrel - ' 2>/dev/null | head -1; }
has_main() { test -n "$(main_window_titled)"; }
title_shown() { xdotool getwindowname "$(main_window_titled)" 2>/dev/null | grep -qF "$1"; }
compact_bars_is() { grep -qx "CompactBars=$1" "$profile" 2>/dev/null; }

start_kestrel vnull0 vnull1 "$work/p" "$work/q"
wait_for 30 has_main || fail "no main window"
wait_for 10 title_shown "kestrel - Kestrel4 ($work/q)" ||
    fail "main window title: $(xdotool getwindowname "$(main_window_titled)")"
wid=$(main_window_titled)

# The whole screen: the window manager's frame (title bar and borders) comes off the size.
extents=$(xprop -id "$wid" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ' ')
IFS=, read -r left right top bottom <<<"${extents:-0,0,0,0}"
width=$((1280 - left - right))
height=$((800 - top - bottom))
xdotool windowmove "$wid" 0 0 windowsize "$wid" "$width" "$height"
placed() { xdotool getwindowgeometry "$wid" | grep -q "Geometry: ${width}x${height}"; }
wait_for 10 placed || fail "the main window did not take ${width}x${height}"
xdotool windowactivate --sync "$wid" 2>/dev/null || true
sleep 1

# View > Compact Bars, then Window > Tile.
xdotool key --delay 150 alt+v c
wait_for 10 compact_bars_is 1 || fail "View > Compact Bars did not reach the profile"
xdotool key --delay 150 alt+w t
sleep 1
screenshot e2e_four_folded_tiled.png

# And unfolded again.
xdotool key --delay 150 alt+v c
wait_for 10 compact_bars_is 0 || fail "View > Compact Bars again did not reach the profile"
xdotool key --delay 150 alt+w t
sleep 1
screenshot e2e_four_unfolded_tiled.png

exit_through_menu
echo "PASS"
