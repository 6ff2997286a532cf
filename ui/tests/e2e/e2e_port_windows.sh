#!/usr/bin/env bash
# End-to-end: port windows as a user meets them, on a virtual X server with a window manager.
# Opens 1, 4 and 8 port windows (the virtual pair and pseudo-terminals) at the default size and
# keeps a screenshot of each; then shows the messages that say why (a port another program
# holds, a setting the driver refuses), a connection lost (told on the window's banner) and a long
# send in progress, keeping a screenshot of each. Checks that the main window's title names the active window's port.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop), socat,
# xdotool, flock and ImageMagick.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start port_windows 1600x1000 openbox xprop socat xdotool flock import convert
start_window_manager

# Six pseudo-terminals from three socat pairs.
for n in 1 2 3; do
    pty_pair "pair$n" "p$n" "q$n"
done
ptys=("$work/p1" "$work/q1" "$work/p2" "$work/q2" "$work/p3" "$work/q3")

main_window_titled() { xdotool search --onlyvisible --name '^kestrel - ' 2>/dev/null | head -1; }
# A message box: a window titled just "kestrel".
box() { xdotool search --onlyvisible --name '^kestrel$' 2>/dev/null | head -1; }
has_main() { test -n "$(main_window_titled)"; }
has_box() { test -n "$(box)"; }
title_shown() { xdotool getwindowname "$(main_window_titled)" 2>/dev/null | grep -qF "$1"; }
start() {
    start_kestrel "$@"
    wait_for 30 has_main || fail "no main window"
    sleep 1
}
connect() { connect_active 80; }

# 1, 4 and 8 windows at the default size.
for count in 1 4 8; do
    case $count in
    1) ports=(vnull0) ;;
    4) ports=(vnull0 vnull1 "${ptys[0]}" "${ptys[1]}") ;;
    8) ports=(vnull0 vnull1 "${ptys[@]}") ;;
    esac
    start "${ports[@]}"
    wait_for 10 title_shown "kestrel - Kestrel$count (${ports[count - 1]})" ||
        fail "main window title: $(xdotool getwindowname "$(main_window_titled)")"
    screenshot "e2e_windows_$count.png"
    exit_through_menu
done

# A port another program holds: the message names the program.
start "${ptys[0]}"
# Its output goes nowhere: a sleep left behind must not hold the test's output open.
flock "${ptys[0]}" sleep 600 </dev/null >/dev/null 2>&1 &
holder=$!
sleep 0.5
connect
wait_for 10 has_box || fail "no message for the busy port"
screenshot e2e_message_busy.png
xdotool key --delay 100 Return
pkill -P "$holder" 2>/dev/null || true
kill "$holder" 2>/dev/null || true
exit_through_menu

# A connection that is lost: the far end of the pair goes away. The window says so on its banner
# (its background colour anywhere on the screen), and no box waits for an answer.
has_lost_banner() {
    shot
    [[ "$(convert "$work/shot.png" -fill black +opaque 'rgb(251,227,225)' -format '%[fx:maxima.r>0]' info:)" == 1 ]]
}
start "${ptys[2]}"
connect
sleep 1
kill "$pair2"
wait_for 10 has_lost_banner || fail "no banner for the lost connection"
! has_box || fail "a message box for the lost connection"
screenshot e2e_message_lost.png
exit_through_menu

# A setting the driver refuses: back from Connect to the stop bits, one down to 1.5.
start vnull0
connect
sleep 1
xdotool key --delay 80 shift+Tab shift+Tab Down
wait_for 10 has_box || fail "no message for the refused setting"
screenshot e2e_message_settings.png
xdotool key --delay 100 Return
exit_through_menu

# A long send in progress: 700 bytes at 110 baud, more than the writer's queue holds.
write_profile '[recent.vnull0]\nbaud=110\n\n[recent.vnull1]\nbaud=110\n'
start vnull0
connect
# From Connect: Link With, Clear, Send, then the Send box.
xdotool key --delay 80 Tab Tab Tab Tab
xdotool type --delay 1 "$(printf '55%.0s' $(seq 700))"
xdotool key Return
sleep 1
screenshot e2e_send_progress.png
exit_through_menu
echo "PASS"
