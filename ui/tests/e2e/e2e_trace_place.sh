#!/usr/bin/env bash
# End-to-end: place and time in the grid, on the real program on a virtual X server. Opens vnull0
# and vnull1, connects both, sends two texts from vnull1 (two reads at vnull0), and in vnull0's
# window: shows the row offsets and the pointer's tooltip, switches on View, Show Times, and finds
# a sequence that spans the two reads. Keeps a screenshot of each in the artefacts folder
# (e2e_trace_tooltip.png, e2e_trace_times.png, e2e_trace_found.png).
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, xdotool and ImageMagick.
# The grid is read through KESTREL_GRID_DUMP (the view writes <port>.grid there after each tick).
set -euo pipefail

kestrel=$1
artifacts=$2

if [[ "${KESTREL_E2E_INNER:-}" != 1 ]]; then
    for tool in xvfb-run openbox xdotool import convert; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
    done
    export KESTREL_E2E_INNER=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

work=$(mktemp -d)
pid=
wm=
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
    [[ -n "$wm" ]] && kill "$wm" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/grid" "$artifacts"
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config
export KESTREL_GRID_DUMP=$work/grid
export QT_QPA_PLATFORM=xcb
openbox >/dev/null 2>&1 &
wm=$!
sleep 1 # let the window manager take the display before the first window maps

# Polls a condition (a shell command) every 0.1 s until it holds or the seconds run out.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

fail() {
    echo "FAIL: $*" >&2
    import -window root "$artifacts/e2e_trace_failure.png" 2>/dev/null || true
    exit 1
}

# The colour of one pixel of the last screenshot, e.g. "170,170,170".
shot() { import -window root "$work/shot.png"; }
pixel() {
    convert "$work/shot.png" -crop "1x1+$1+$2" +repage txt:- |
        sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}

"$kestrel" &
pid=$!
wid=$(wait_for 30 xdotool search --onlyvisible --name '^kestrel' >/dev/null &&
      xdotool search --onlyvisible --name '^kestrel' | head -1) || fail "no main window"
xdotool windowmove "$wid" 0 0 windowsize "$wid" 1100 800
size_is() { xdotool getwindowgeometry "$wid" | grep -q 'Geometry: 1100x800'; }
wait_for 10 size_is || fail "main window did not take its size"

grey="170,170,170"
shot
bar_top=$(convert "$work/shot.png" -crop 1x200+5+0 +repage txt:- |
          sed -n "s/^0,\([0-9]*\): ($grey).*/\1/p" | head -1)
[[ -n "$bar_top" ]] || fail "no ports bar"
button_y() { echo $((bar_top + 43 + 68 * $1)); }
buttons=0
for ((k = 0; k < 8; k++)); do
    [[ $(pixel 54 "$(button_y "$k")") != "$grey" ]] && buttons=$((k + 1))
done
((buttons >= 2)) || fail "vnull0 and vnull1 have no buttons"
vnull0=$((buttons - 2))
vnull1=$((buttons - 1))

open_and_connect() {
    xdotool mousemove 54 "$(button_y "$1")" click 1
    xdotool key --delay 50 Tab Tab Tab Tab Tab Tab space
}
open_and_connect "$vnull0"
open_and_connect "$vnull1"

# Two sends, each waited for: two reads in vnull0's trace. The second runs into the second row.
xdotool key --delay 50 Tab Tab Tab Tab
xdotool type --delay 20 "41 42 43 44 45 46 47 48 49 4A"
xdotool key --delay 50 shift+Tab space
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
import -window root -crop 1100x800+0+0 "$artifacts/e2e_trace_layout.png"
cell_x() { echo $((CELL0_X + CELL_W * $1)); }
cell_y() { echo $((CELL0_Y + ROW_H * $1)); }
CELL0_X=${KESTREL_E2E_CELL0_X:-196}
CELL0_Y=${KESTREL_E2E_CELL0_Y:-449}
CELL_W=${KESTREL_E2E_CELL_W:-37}
ROW_H=${KESTREL_E2E_ROW_H:-18}

# The pointer resting on entry 5 (41, the first byte of the first send): tooltip and status bar.
xdotool mousemove "$(cell_x 5)" "$(cell_y 0)" click 1
xdotool mousemove "$(cell_x 5)" "$((  $(cell_y 0) + 2 ))"
sleep 2
import -window root -crop 1100x800+0+0 "$artifacts/e2e_trace_tooltip.png"

# View, Show Times.
xdotool key --delay 150 alt+v t
sleep 1
import -window root -crop 1100x800+0+0 "$artifacts/e2e_trace_times.png"

# Find 4A 4B: the last byte of the first send and the first of the second, two reads.
xdotool key --delay 100 ctrl+f
xdotool type --delay 30 "4A 4B"
xdotool key --delay 100 Return
sleep 1
import -window root -crop 1100x800+0+0 "$artifacts/e2e_trace_found.png"
shot
# Where 4A was plain white, it is now the selection's colour.
[[ $(pixel $(( $(cell_x 14) + 8 )) $(( $(cell_y 0) + 4 )) ) != "255,255,255" ]] ||
    fail "the found sequence is not selected"

# Leave through the File menu opened by a click (the keyboard focus may be in the find bar).
xdotool key --delay 100 Escape
xdotool mousemove 18 8 click 1
xdotool key --delay 300 x
wait_for 30 eval '! kill -0 "$pid" 2>/dev/null' || fail "the program did not exit"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || fail "exit status $status"
echo "PASS"
