#!/usr/bin/env bash
# End-to-end: the real program on a virtual X server. Opens vnull0 and vnull1 from the ports bar,
# connects both, sends "41 42" from vnull1's window and finds "41 " and "42 " in vnull0's grid,
# then leaves through File, Exit. Keeps a screenshot of the two windows in the artefacts folder.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, xdotool and ImageMagick.
# The grid is read through KESTREL_GRID_DUMP (the view writes <port>.grid there after each tick).
set -euo pipefail

kestrel=$1
artifacts=$2

if [[ "${KESTREL_E2E_INNER:-}" != 1 ]]; then
    for tool in xvfb-run xdotool import convert; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
    done
    export KESTREL_E2E_INNER=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

work=$(mktemp -d)
pid=
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/grid" "$artifacts"
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config
export KESTREL_GRID_DUMP=$work/grid
export QT_QPA_PLATFORM=xcb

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
    import -window root "$artifacts/e2e_window_failure.png" 2>/dev/null || true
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

# The ports bar is the grey column on the left; its buttons sit 68 pixels apart.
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
# The virtual pair comes last in the port list.
((buttons >= 2)) || fail "vnull0 and vnull1 have no buttons"
vnull0=$((buttons - 2))
vnull1=$((buttons - 1))

# Opens a port's window from its button and connects it: the new window's grid has the focus,
# and six tabs lead to the Connect button (baud, parity, data bits, stop bits, port name).
open_and_connect() {
    xdotool mousemove 54 "$(button_y "$1")" click 1
    xdotool key --delay 50 Tab Tab Tab Tab Tab Tab space
}
open_and_connect "$vnull0"
open_and_connect "$vnull1"

# From Connect: "Link With", Clear, Send, then the text box.
xdotool key --delay 50 Tab Tab Tab Tab
xdotool type --delay 50 "41 42"
xdotool key --delay 50 shift+Tab space

has_bytes() { grep -q '41 |42 ' "$work/grid/vnull0.grid" 2>/dev/null; }
wait_for 20 has_bytes || fail "vnull0's grid does not show 41 and 42: $(cat "$work/grid/vnull0.grid" 2>/dev/null)"
if grep -q '41 \|42 ' "$work/grid/vnull1.grid" 2>/dev/null; then
    fail "the sender's own grid shows what it sent"
fi

import -window root -crop 1100x800+0+0 "$artifacts/e2e_window.png"

xdotool key --delay 100 alt+f x
wait_for 30 eval '! kill -0 "$pid" 2>/dev/null' || fail "the program did not exit"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || fail "exit status $status"
echo "vnull0 grid: $(cat "$work/grid/vnull0.grid")"
echo "PASS"
