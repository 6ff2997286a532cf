#!/usr/bin/env bash
# End-to-end: a remote Connect that a server holds, on the real program on a virtual X server
# (1280x800) with a window manager. The server accepts the TCP connection and never says a word.
# After Alt+C the window must say where it is connecting and offer Cancel while its menus still
# open (kept as e2e_remote_connecting.png); the attempt must end with a message within the 3 s
# bound (and a little slack for a busy machine). A second attempt is cancelled with Alt+C: no
# message, the server sees the connection close, and the window says the attempt was cancelled
# (e2e_remote_cancelled.png).
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop),
# xdotool, ImageMagick and /usr/bin/python3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start remote_connecting 1280x800 openbox xprop xdotool import convert

on_failure() {
    echo "server said: $(tr '\n' '|' <"$work/server.out" 2>/dev/null)"
    echo "windows: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|')"
}

start_window_manager

# A server that takes connections and never answers: it prints each accept and each close.
/usr/bin/python3 -u - >"$work/server.out" 2>&1 <<'PY' &
import selectors, socket
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen()
print("port", listener.getsockname()[1])
sel = selectors.DefaultSelector()
sel.register(listener, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is listener:
            conn, _ = listener.accept()
            print("accepted")
            sel.register(conn, selectors.EVENT_READ)
        elif not key.fileobj.recv(4096):
            print("closed")
            sel.unregister(key.fileobj)
            key.fileobj.close()
PY
server=$!
kill_at_exit server
has_port() { grep -q '^port ' "$work/server.out"; }
wait_for 10 has_port || fail "the silent server did not start"
port=$(sed -n 's/^port //p' "$work/server.out")
name="rfc2217://127.0.0.1:$port"

box() { xdotool search --onlyvisible --name '^kestrel$' 2>/dev/null | head -1; }
has_box() { test -n "$(box)"; }
count() { grep -c "^$1\$" "$work/server.out" || true; }

start_placed "$name"
sleep 1
xdotool windowactivate --sync "$wid" 2>/dev/null || true

# First attempt: held by the server, then given up with a message.
started=$(date +%s%3N)
xdotool key --delay 100 alt+c
accepted() { (($(count accepted) >= 1)); }
wait_for 5 accepted || fail "the window did not reach the server"
sleep 0.5
# The window still serves its menus while it waits.
xdotool key --delay 100 alt+f
sleep 0.5
screenshot e2e_remote_connecting_menu.png 1100x800+0+0
# Escape closes the menu, and a second one takes the keyboard back from the menu bar.
xdotool key --delay 100 Escape Escape
sleep 0.3
screenshot e2e_remote_connecting.png 1100x800+0+0
has_box && fail "a message came before the attempt ended"
wait_for 10 has_box || fail "no message after the held attempt"
took=$(($(date +%s%3N) - started))
echo "held attempt ended with a message after $took ms"
((took < 6000)) || fail "the held attempt took $took ms"
screenshot e2e_remote_connecting_failed.png 1100x800+0+0
xdotool key Return
wait_for 5 eval '! has_box' || fail "the message did not close"

# Second attempt, cancelled with Alt+C (the button reads &Cancel meanwhile): no message, and the
# server sees the connection go at once.
closed_before=$(count closed)
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key --delay 100 alt+c
twice() { (($(count accepted) >= 2)); }
wait_for 5 twice || fail "the second attempt did not reach the server"
sleep 0.5
xdotool key --delay 100 alt+c
gone() { (($(count closed) > closed_before)); }
wait_for 3 gone || fail "Cancel did not close the connection"
sleep 3.5
has_box && fail "a cancelled attempt gave a message"
screenshot e2e_remote_cancelled.png 1100x800+0+0

exit_through_menu
echo "PASS"
