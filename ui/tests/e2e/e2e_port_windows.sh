#!/usr/bin/env bash
# End-to-end: port windows as a user meets them, on a virtual X server with a window manager.
# Opens 1, 4 and 8 port windows (the virtual pair and pseudo-terminals) at the default size and
# keeps a screenshot of each; then shows the messages that say why (a port another program
# holds, a connection lost, a setting the driver refuses) and a long send in progress, keeping a
# screenshot of each. Checks that the main window's title names the active window's port.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox, socat, xdotool,
# flock and ImageMagick.
set -euo pipefail

kestrel=$1
artifacts=$2

if [[ "${KESTREL_E2E_INNER:-}" != 1 ]]; then
    for tool in xvfb-run openbox socat xdotool flock import; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
    done
    export KESTREL_E2E_INNER=1
    exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi

work=$(mktemp -d)
pids=()
run_pid=
cleanup() {
    [[ -n "$run_pid" ]] && kill "$run_pid" 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$artifacts"
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config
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
    import -window root "$artifacts/e2e_port_windows_failure.png" 2>/dev/null || true
    exit 1
}

openbox &
pids+=($!)

# Six pseudo-terminals from three socat pairs.
for n in 1 2 3; do
    socat pty,raw,echo=0,link="$work/p$n" pty,raw,echo=0,link="$work/q$n" &
    pids+=($!)
done
for n in 1 2 3; do
    wait_for 20 test -e "$work/p$n" -a -e "$work/q$n" || fail "socat pair $n"
done
ptys=("$work/p1" "$work/q1" "$work/p2" "$work/q2" "$work/p3" "$work/q3")

main_window() { xdotool search --onlyvisible --name '^kestrel - ' 2>/dev/null | head -1; }
# A message box: a window titled just "kestrel".
box() { xdotool search --onlyvisible --name '^kestrel$' 2>/dev/null | head -1; }
has_main() { test -n "$(main_window)"; }
has_box() { test -n "$(box)"; }
title_shown() { xdotool getwindowname "$(main_window)" 2>/dev/null | grep -qF "$1"; }
start() {
    "$kestrel" "$@" &
    run_pid=$!
    wait_for 30 has_main || fail "no main window"
    sleep 1
}
quit() {
    xdotool key --delay 100 alt+f x
    wait_for 30 eval '! kill -0 "$run_pid" 2>/dev/null' || fail "the program did not exit"
    local status=0
    wait "$run_pid" || status=$?
    run_pid=
    ((status == 0)) || fail "exit status $status"
}
# From the active window's grid, six tabs reach Connect (baud, parity, data bits, stop bits,
# port name).
connect() { xdotool key --delay 80 Tab Tab Tab Tab Tab Tab space; }

# 1, 4 and 8 windows at the default size.
for count in 1 4 8; do
    case $count in
    1) ports=(vnull0) ;;
    4) ports=(vnull0 vnull1 "${ptys[0]}" "${ptys[1]}") ;;
    8) ports=(vnull0 vnull1 "${ptys[@]}") ;;
    esac
    start "${ports[@]}"
    wait_for 10 title_shown "kestrel - Kestrel$count (${ports[count - 1]})" ||
        fail "main window title: $(xdotool getwindowname "$(main_window)")"
    import -window root "$artifacts/e2e_windows_$count.png"
    quit
done

# A port another program holds: the message names the program.
start "${ptys[0]}"
# Its output goes nowhere: a sleep left behind must not hold the test's output open.
flock "${ptys[0]}" sleep 600 </dev/null >/dev/null 2>&1 &
holder=$!
sleep 0.5
connect
wait_for 10 has_box || fail "no message for the busy port"
import -window root "$artifacts/e2e_message_busy.png"
xdotool key --delay 100 Return
pkill -P "$holder" 2>/dev/null || true
kill "$holder" 2>/dev/null || true
quit

# A connection that is lost: the far end of the pair goes away.
start "${ptys[2]}"
connect
sleep 1
kill "${pids[2]}"
wait_for 10 has_box || fail "no message for the lost connection"
import -window root "$artifacts/e2e_message_lost.png"
xdotool key --delay 100 Return
quit

# A setting the driver refuses: back from Connect to the stop bits, one down to 1.5.
start vnull0
connect
sleep 1
xdotool key --delay 80 shift+Tab shift+Tab Down
wait_for 10 has_box || fail "no message for the refused setting"
import -window root "$artifacts/e2e_message_settings.png"
xdotool key --delay 100 Return
quit

# A long send in progress: 700 bytes at 110 baud, more than the writer's queue holds.
mkdir -p "$XDG_CONFIG_HOME/Vel-Mora"
printf '[recent.vnull0]\nbaud=110\n\n[recent.vnull1]\nbaud=110\n' \
    >"$XDG_CONFIG_HOME/Vel-Mora/kestrel.ini"
start vnull0
connect
# From Connect: Link With, Clear, Send, then the Send box.
xdotool key --delay 80 Tab Tab Tab Tab
xdotool type --delay 1 "$(printf '55%.0s' $(seq 700))"
xdotool key Return
sleep 1
import -window root "$artifacts/e2e_send_progress.png"
quit
echo "PASS"
