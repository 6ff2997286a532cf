#!/usr/bin/env bash
# End-to-end: the port window at the bench, on a virtual X server (1280x800) with a window manager.
# Opens one end of a socat pty pair named on the command line, connects, and types into the Send
# box through the X server: Return and keypad Enter send the bytes, in hex and in text mode (with
# CR LF), and the bytes are checked at the pty peer; a malformed hex text is refused with a
# message and sends nothing. Switches on View > Show Sent and finds the sent bytes in the grid as
# "(XX) " entries. Keeps screenshots in the artefacts folder: the window with the bar's new
# controls (e2e_bench_window.png, and the bar alone in e2e_bench_bar.png), the hex message
# (e2e_bench_hex_error.png), the Delays pop-up (e2e_bench_delays.png), a paced send with its
# Cancel and after it (e2e_bench_sending.png, e2e_bench_cancelled.png), and the window tiled
# near its minimum width (e2e_bench_minimum.png).
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop), socat,
# xdotool and ImageMagick. The grid is read through KESTREL_GRID_DUMP (the view writes
# <port>.grid there after each tick).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start bench 1280x800 openbox xprop socat xdotool import convert od
dump_grids

on_failure() {
    echo "the peer received: $(peer_bytes)"
    echo "grid: $(cat "$work"/grid/*.grid 2>/dev/null)"
}

start_window_manager
pty_pair pair p q

# The peer keeps what arrives; the file is emptied between checks (the reader appends).
: >"$work/peer.bin"
cat "$work/q" >>"$work/peer.bin" 2>/dev/null &
peer=$!
kill_at_exit peer
peer_bytes() { od -An -v -tx1 "$work/peer.bin" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'; }
peer_is() { [[ "$(peer_bytes)" == "$1" ]]; }
# Waits for exactly these bytes at the peer (hex, lower case), and for no more after them.
expect_peer() { # <bytes> <what>
    wait_for 10 peer_is "$1" || fail "$2: the peer received '$(peer_bytes)', not '$1'"
    sleep 0.5
    peer_is "$1" || fail "$2: the peer received '$(peer_bytes)' (sent twice?)"
    : >"$work/peer.bin"
}

# A message box: a window titled just "kestrel".
box() { xdotool search --onlyvisible --name '^kestrel$' 2>/dev/null | head -1; }
has_box() { test -n "$(box)"; }

start_placed "$work/p"
sleep 1
xdotool windowactivate --sync "$wid" 2>/dev/null || true
# Window, Tile: the port window fills the area, its bar along the area's bottom.
xdotool key --delay 150 alt+w t
sleep 0.5
connect_active 80
# From Connect four tabs (Link With, Clear, Send) reach the Send box.
xdotool key --delay 80 Tab Tab Tab Tab
sleep 0.5

# Hex, the default: Return, then keypad Enter, each after the text typed in the focused box.
xdotool type --delay 40 "41 42 0D"
xdotool key Return
expect_peer "41 42 0d" "hex with Return"
xdotool key --delay 50 ctrl+a
xdotool type --delay 40 "43"
xdotool key KP_Enter
expect_peer "43" "hex with keypad Enter"

# Typed text in hex mode: a message that says what is wrong, and nothing sent.
xdotool key --delay 50 ctrl+a
xdotool type --delay 40 "hello"
xdotool key Return
wait_for 10 has_box || fail "no message for 'hello' in hex"
sleep 0.5
screenshot e2e_bench_hex_error.png 1100x800+0+0
xdotool key --delay 100 Return
wait_for 10 eval '! has_box' || fail "the message did not close"
sleep 0.5
peer_is "" || fail "'hello' in hex sent '$(peer_bytes)'"

# Text mode and CR LF: from the Send box, Tab to the mode (Down: Text), Tab to the line ending
# (three Downs: CR LF), back to the box.
xdotool key --delay 80 Tab Down Tab Down Down Down shift+Tab shift+Tab
sleep 0.3
xdotool key --delay 50 ctrl+a
xdotool type --delay 40 "hello"
xdotool key Return
expect_peer "68 65 6c 6c 6f 0d 0a" "text with Return"
xdotool key --delay 50 ctrl+a
xdotool type --delay 40 "ok"
xdotool key KP_Enter
expect_peer "6f 6b 0d 0a" "text with keypad Enter"

# View > Show Sent: what the box sends from now on is in the window's own grid.
# The menu gives the keyboard back to the Send box.
xdotool key --delay 150 alt+v e
sleep 0.5
shown_sent() { grep -q '(41) |(54) ' "$work"/grid/*.grid 2>/dev/null; }
xdotool key --delay 50 ctrl+a
xdotool type --delay 40 "AT"
xdotool key Return
expect_peer "41 54 0d 0a" "text after Show Sent"
wait_for 10 shown_sent || fail "the grid does not show the sent bytes: $(cat "$work"/grid/*.grid)"

sleep 1
screenshot e2e_bench_window.png 1100x800+0+0
# The bar: the bottom of the tiled port window, above the main window's status bar.
screenshot e2e_bench_bar.png 990x175+110+610

# The Delays pop-up (Alt+Y), the keyboard in its first box: 300 ms between characters.
xdotool key --delay 100 alt+y
sleep 0.8
xdotool type --delay 50 "300"
sleep 0.3
screenshot e2e_bench_delays.png 1100x800+0+0
xdotool key --delay 100 Escape
sleep 0.3

# A send that takes its time, cancelled with Alt+L: what was not handed over never goes.
xdotool key --delay 50 ctrl+a
xdotool type --delay 20 "0123456789"
xdotool key Return
sleep 1
screenshot e2e_bench_sending.png 1100x800+0+0
xdotool key alt+l
sleep 1
screenshot e2e_bench_cancelled.png 1100x800+0+0
sent=$(peer_bytes | wc -w)
((sent > 0 && sent < 12)) || fail "the cancelled send reached the peer as '$(peer_bytes)'"
sleep 1
[[ $(peer_bytes | wc -w) == "$sent" ]] || fail "bytes went on after Cancel: $(peer_bytes)"

# The main window narrowed and the port window tiled into it: the window a little wider than its
# minimum (720 pixels here), every control of the bar whole.
xdotool windowsize "$wid" 840 800
sleep 0.5
xdotool key --delay 150 alt+w t
sleep 1
screenshot e2e_bench_minimum.png 840x800+0+0

xdotool windowactivate --sync "$wid" 2>/dev/null || true
exit_through_menu
echo "PASS"
