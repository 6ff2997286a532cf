#!/usr/bin/env bash
# End-to-end: place and time in the grid, on the real program on a virtual X server. Opens vnull0
# and vnull1, connects both, sends two texts from vnull1 (two reads at vnull0), and in vnull0's
# window: shows the row offsets and the pointer's tooltip, switches on View, Show Times, and finds
# a sequence that spans the two reads. Keeps a screenshot of each in the artefacts folder
# (e2e_trace_tooltip.png, e2e_trace_times.png, e2e_trace_found.png).
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop), xdotool
# and ImageMagick. The grid is read through KESTREL_GRID_DUMP (the view writes <port>.grid there
# after each tick).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start trace 1280x1024 openbox xprop xdotool import convert
dump_grids
start_window_manager

start_placed
open_virtual_pair

# Two sends, each waited for: two reads in vnull0's trace. The second runs into the second row.
send_after_connect "41 42 43 44 45 46 47 48 49 4A" 20
has_first() { grep -q '4A ' "$work/grid/vnull0.grid" 2>/dev/null; }
wait_for 20 has_first || fail "vnull0's grid lacks the first send"
xdotool key --delay 50 Tab ctrl+a
xdotool type --delay 20 "4B 4C 4D 4E 4F 50 51 52 53 54"
xdotool key --delay 50 shift+Tab space
has_second() { grep -q '54 ' "$work/grid/vnull0.grid" 2>/dev/null; }
wait_for 20 has_second || fail "vnull0's grid lacks the second send"

# vnull0's window (Kestrel1) lies below vnull1's, the last opened being tiled on top. Its grid is
# found as the first row header reading 00000000 under the lower window's column header: the
# screenshot's text cannot be read, so the place comes from the tiling: the lower half of the
# area, the grid's first row one row-height below its column header.
shot
screenshot e2e_trace_layout.png 1100x800+0+0
cell_x() { echo $((CELL0_X + CELL_W * $1)); }
cell_y() { echo $((CELL0_Y + ROW_H * $1)); }
CELL0_X=${KESTREL_E2E_CELL0_X:-196}
CELL0_Y=${KESTREL_E2E_CELL0_Y:-449}
CELL_W=${KESTREL_E2E_CELL_W:-37}
ROW_H=${KESTREL_E2E_ROW_H:-18}

# The pointer resting on entry 5 (41, the first byte of the first send): tooltip and status bar.
xdotool mousemove "$(cell_x 5)" "$(cell_y 0)" click 1
xdotool mousemove "$(cell_x 5)" "$(($(cell_y 0) + 2))"
sleep 2
screenshot e2e_trace_tooltip.png 1100x800+0+0

# View, Show Times.
xdotool key --delay 150 alt+v t
sleep 1
screenshot e2e_trace_times.png 1100x800+0+0

# Find 4A 4B: the last byte of the first send and the first of the second, two reads.
xdotool key --delay 100 ctrl+f
xdotool type --delay 30 "4A 4B"
xdotool key --delay 100 Return
sleep 1
screenshot e2e_trace_found.png 1100x800+0+0
shot
# Where 4A was plain white, it is now the selection's colour.
[[ $(pixel $(($(cell_x 14) + 8)) $(($(cell_y 0) + 4))) != "255,255,255" ]] ||
    fail "the found sequence is not selected"

# Leave through the File menu opened by a click (the keyboard focus may be in the find bar).
xdotool key --delay 100 Escape
xdotool mousemove 18 8 click 1
xdotool key --delay 300 x
expect_exit_0
echo "PASS"
