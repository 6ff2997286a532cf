#!/usr/bin/env bash
# End-to-end: the real program on a virtual X server. Opens vnull0 and vnull1 from the ports bar,
# connects both, sends "41 42" from vnull1's window and finds "41 " and "42 " in vnull0's grid,
# then leaves through File, Exit. Keeps a screenshot of the two windows in the artefacts folder.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, xdotool and ImageMagick.
# The grid is read through KESTREL_GRID_DUMP (the view writes <port>.grid there after each tick).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start window 1280x1024 xdotool import convert
dump_grids

start_placed
open_virtual_pair
send_after_connect "41 42"

has_bytes() { grep -q '41 |42 ' "$work/grid/vnull0.grid" 2>/dev/null; }
wait_for 20 has_bytes || fail "vnull0's grid does not show 41 and 42: $(cat "$work/grid/vnull0.grid" 2>/dev/null)"
if grep -q '41 \|42 ' "$work/grid/vnull1.grid" 2>/dev/null; then
    fail "the sender's own grid shows what it sent"
fi

screenshot e2e_window.png 1100x800+0+0
exit_through_menu
echo "vnull0 grid: $(cat "$work/grid/vnull0.grid")"
echo "PASS"
