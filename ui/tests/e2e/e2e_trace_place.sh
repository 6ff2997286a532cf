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

# Where vnull0's cells are on the screen comes from the view's own dump (vnull0.cells: the left
# edge of each column and the top of each row in view, in screen coordinates); which row and
# column hold an entry comes from the row headers (vnull0.rows, each starting with its first
# entry's offset in hex).
shot
screenshot e2e_trace_layout.png 1100x800+0+0
dump_field() { tr '|' '\n' < "$work/grid/vnull0.cells" | sed -n "s/^$1=//p"; }
cell_x() { # <column>
    echo $(($(dump_field columns | cut -d, -f$(($1 + 1))) + 8))
}
cell_y() { # <row>
    local top
    top=$(dump_field rows | tr ',' '\n' | sed -n "s/^$1://p")
    [[ -n $top ]] || fail "row $1 of vnull0's grid is not in view"
    echo $((top + $(dump_field rowh) / 2))
}
entry_at() { # <entry> -> "<x> <y>" of its cell
    local row=0 first=0 index=0 header offset
    while IFS= read -r header; do
        offset=$((16#${header:0:8}))
        ((offset > $1)) && break
        row=$index first=$offset index=$((index + 1))
    done < <(tr '|' '\n' < "$work/grid/vnull0.rows")
    echo "$(cell_x $(($1 - first))) $(cell_y $row)"
}

# The pointer resting on entry 5 (41, the first byte of the first send): tooltip and status bar.
read -r x y < <(entry_at 5)
xdotool mousemove "$x" "$y" click 1
xdotool mousemove "$x" "$((y + 2))"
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
# The view says what it selected, and where 4A (entry 14) was plain white, it is now the
# selection's colour.
grep -q 'selection=14-15' "$work/grid/vnull0.state" || fail "the found sequence is not selected"
read -r x y < <(entry_at 14)
[[ $(pixel "$x" "$y") != "255,255,255" ]] || fail "the found cell is not drawn selected"

# Leave through the File menu opened by a click (the keyboard focus may be in the find bar).
xdotool key --delay 100 Escape
xdotool mousemove 18 8 click 1
xdotool key --delay 300 x
expect_exit_0
echo "PASS"
