#!/usr/bin/env bash
# End-to-end: the real program on a virtual X server with a window manager, connected to a remote
# port served by python3-serial's PortManager (the platform tests' server, whose lines this script
# drives). Opens the port named on the command line, connects with Alt+C, sets CTS, DSR and
# carrier detect, sends bytes, a ring, a break and a framing error, finds them in the grid in that
# order, keeps a screenshot of the window (modem boxes and events) in the artefacts folder, then
# leaves through File, Exit.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop),
# xdotool, ImageMagick and /usr/bin/python3 with python3-serial. The grid is read through
# KESTREL_GRID_DUMP (the view writes <port>.grid there after each tick).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
server_script=$(cd "$(dirname "$0")/../../../platform/serial/rfc2217/tests" && pwd)/rfc2217_server.py
/usr/bin/python3 -c 'import serial.rfc2217' ||
    { echo "missing python3-serial (bash tools/deps.sh)" >&2; exit 1; }
e2e_start remote 1280x1024 openbox xprop xdotool import convert
dump_grids

on_failure() {
    echo "server said:"
    cat "$work/server.out" || true
}

start_window_manager

# The server reads its commands from a FIFO this script keeps open.
mkfifo "$work/commands"
/usr/bin/python3 "$server_script" <"$work/commands" >"$work/server.out" 2>"$work/server.err" &
server=$!
kill_at_exit server
exec 3>"$work/commands"
has_port() { grep -q '^port ' "$work/server.out"; }
wait_for 20 has_port || fail "the com port server did not start"
port=$(sed -n 's/^port //p' "$work/server.out")
name="rfc2217://127.0.0.1:$port"
grid="$work/grid/rfc2217:__127.0.0.1:$port.grid"

# Sends a command to the server and waits until it is done.
server_do() {
    local ack="ok ${1}"
    local seen
    seen=$(grep -c "^$ack\$" "$work/server.out" || true)
    echo "$*" >&3
    acked() { (($(grep -c "^$ack\$" "$work/server.out" || true) > seen)); }
    wait_for 10 acked || fail "no answer to $*"
}

# Listed in the profile, the port has a button in the ports bar too.
write_profile '[SerialComm]\nPort1=%s\n' "$name"

start_placed "$name"
sleep 1
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key --delay 100 alt+c
connected() { grep -q '^connected' "$work/server.out" && grep -q '^baud ' "$work/server.out"; }
wait_for 20 connected || fail "the window did not connect to $name"

for c in "cts 1" "dsr 1" "cd 1" "send 48656c6c6fff" "ri 1" "ri 0" "line 16" "line 8"; do
    server_do $c
done

# The entries in the order the server made them, as the grid shows them.
in_order() {
    [[ -f "$grid" ]] || return 1
    tr '|' '\n' <"$grid" | sed 's/ *$//' | grep -v '^$' | tr '\n' ' ' >"$work/entries"
    grep -q '<CTS> <DSR> <RLSD> <RLSD> 48 65 6C 6C 6F FF <RI> <ri> <BRK> <BRK> <ERR>' "$work/entries"
}
wait_for 30 in_order || fail "grid: $(cat "$work/entries" 2>/dev/null)"

sleep 1.5 # the modem boxes follow at the reader's next hand-over
screenshot e2e_remote_window.png 1100x800+0+0

xdotool windowactivate --sync "$wid" 2>/dev/null || true
exit_through_menu
echo "grid: $(cat "$work/entries")"
echo "PASS"
