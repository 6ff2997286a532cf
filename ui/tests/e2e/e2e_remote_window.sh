#!/usr/bin/env bash
# End-to-end: the real program on a virtual X server with a window manager, connected to a remote
# port served by python3-serial's PortManager (the platform tests' server, whose lines this script
# drives). Opens the port named on the command line, connects with Alt+C, sets CTS, DSR and
# carrier detect, sends bytes, a ring, a break and a framing error, finds them in the grid in that
# order, keeps a screenshot of the window (modem boxes and events) in the artefacts folder, then
# leaves through File, Exit.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox, xdotool,
# ImageMagick and /usr/bin/python3 with python3-serial. The grid is read through
# KESTREL_GRID_DUMP (the view writes <port>.grid there after each tick).
set -euo pipefail

kestrel=$1
artifacts=$2
server_script=$(cd "$(dirname "$0")/../../../platform/serial/rfc2217/tests" && pwd)/rfc2217_server.py

if [[ "${KESTREL_E2E_INNER:-}" != 1 ]]; then
    for tool in xvfb-run openbox xdotool import convert; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
    done
    /usr/bin/python3 -c 'import serial.rfc2217' ||
        { echo "missing python3-serial (bash tools/deps.sh)" >&2; exit 1; }
    export KESTREL_E2E_INNER=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

work=$(mktemp -d)
pid=
wm=
server=
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
    [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
    [[ -n "$wm" ]] && kill "$wm" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/grid" "$artifacts"
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config
export KESTREL_GRID_DUMP=$work/grid
export QT_QPA_PLATFORM=xcb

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
    import -window root "$artifacts/e2e_remote_failure.png" 2>/dev/null || true
    echo "server said:" >&2
    cat "$work/server.out" >&2 || true
    exit 1
}

openbox >/dev/null 2>&1 &
wm=$!

# The server reads its commands from a FIFO this script keeps open.
mkfifo "$work/commands"
/usr/bin/python3 "$server_script" <"$work/commands" >"$work/server.out" 2>"$work/server.err" &
server=$!
exec 3>"$work/commands"
has_port() { grep -q '^port ' "$work/server.out"; }
wait_for 20 has_port || fail "the com port server did not start"
port=$(sed -n 's/^port //p' "$work/server.out")
name="rfc2217://127.0.0.1:$port"
grid="$work/grid/rfc2217:__127.0.0.1:$port.grid"

# Sends a command to the server and waits until it is done.
command() {
    local ack="ok ${1}"
    local seen
    seen=$(grep -c "^$ack\$" "$work/server.out" || true)
    echo "$*" >&3
    acked() { (($(grep -c "^$ack\$" "$work/server.out" || true) > seen)); }
    wait_for 10 acked || fail "no answer to $*"
}

# Listed in the profile, the port has a button in the ports bar too.
mkdir -p "$XDG_CONFIG_HOME/Vel-Mora"
printf '[SerialComm]\nPort1=%s\n' "$name" >"$XDG_CONFIG_HOME/Vel-Mora/kestrel.ini"

"$kestrel" "$name" &
pid=$!
wait_for 30 xdotool search --onlyvisible --name '^kestrel' >/dev/null || fail "no main window"
wid=$(xdotool search --onlyvisible --name '^kestrel' | head -1)
xdotool windowmove "$wid" 0 0 windowsize "$wid" 1100 800
sleep 1
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key --delay 100 alt+c
connected() { grep -q '^connected' "$work/server.out" && grep -q '^baud ' "$work/server.out"; }
wait_for 20 connected || fail "the window did not connect to $name"

for c in "cts 1" "dsr 1" "cd 1" "send 48656c6c6fff" "ri 1" "ri 0" "line 16" "line 8"; do
    command $c
done

# The entries in the order the server made them, as the grid shows them.
in_order() {
    [[ -f "$grid" ]] || return 1
    tr '|' '\n' <"$grid" | sed 's/ *$//' | grep -v '^$' | tr '\n' ' ' >"$work/entries"
    grep -q '<CTS> <DSR> <RLSD> <RLSD> 48 65 6C 6C 6F FF <RI> <ri> <BRK> <BRK> <ERR>' "$work/entries"
}
wait_for 30 in_order || fail "grid: $(cat "$work/entries" 2>/dev/null)"

sleep 1.5 # the modem boxes follow at the reader's next hand-over
import -window root -crop 1100x800+0+0 "$artifacts/e2e_remote_window.png"

xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key --delay 100 alt+f x
wait_for 30 eval '! kill -0 "$pid" 2>/dev/null' || fail "the program did not exit"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || fail "exit status $status"
echo "grid: $(cat "$work/entries")"
echo "PASS"
