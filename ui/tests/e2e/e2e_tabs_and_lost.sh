#!/usr/bin/env bash
# End-to-end: many ports on one screen (1280x800) with a window manager. Eight port windows, six
# on one end of socat pty pairs named on the command line and the virtual pair, shown as tabs
# through Window > Tabbed; bytes written to the far end of a connected port whose tab is in the
# background mark that tab (an orange dot), and choosing the tab takes the mark away. Then a
# connected port's socat is killed: its window says "Lost connection to port" on a banner above
# its settings bar instead of a message box, and comes forward; the pair is made again under the
# same names and Connect clears the banner. Leaves through File, Exit and starts again: the tabs
# come back. Keeps screenshots in the artefacts folder: the eight tabs with one marked
# (e2e_eight_tabbed.png), the banner (e2e_lost_banner.png) and the window reconnected
# (e2e_lost_cleared.png).
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop), socat,
# xdotool and ImageMagick. The grid is read through KESTREL_GRID_DUMP.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start tabs_and_lost 1280x800 openbox xprop socat xdotool import convert
dump_grids

# The tab mark's fill and the banner's background, as the program paints them.
mark_colour="240,122,16"
banner_colour="251,227,225"

# How many pixels of a colour a fresh screenshot holds in an area (WxH+X+Y).
count_colour() { # <r,g,b> <area>
    shot
    convert "$work/shot.png" -crop "$2" +repage txt:- | grep -c "($1[,)]" || true
}
# The tab bar: the strip under the menu bar, right of the ports bar (the main window at 0,0).
tab_strip=1165x32+112+38
has_mark() { (($(count_colour "$mark_colour" "$tab_strip") > 10)); }
no_mark() { (($(count_colour "$mark_colour" "$tab_strip") == 0)); }
# The banner spans the window's width: a column near its right edge crosses it, clear of its text.
banner_column=1x740+1270+60
has_banner() { (($(count_colour "$banner_colour" "$banner_column") > 10)); }
no_banner() { (($(count_colour "$banner_colour" "$banner_column") == 0)); }
grid_of() { cat "$work/grid/$(printf %s "$work/$1" | tr / _).grid" 2>/dev/null; }
grid_has() { [[ "$(grid_of "$1")" == *"$2"* ]]; }

on_failure() {
    echo "windows: $(xdotool search --onlyvisible --name 'kestrel' getwindowname %@ 2>/dev/null)"
    ls "$work/grid" 2>/dev/null
}

start_window_manager
for k in 1 2 3 4 5 6; do
    pty_pair "socat$k" "p$k" "f$k"
done

ports=()
for k in 1 2 3 4 5 6; do
    ports+=("$work/p$k")
done
ports+=(vnull0 vnull1)
start_kestrel "${ports[@]}"
wait_main_window
xdotool windowmove "$wid" 0 0 windowsize "$wid" 1280 800
wait_for 30 xdotool search --onlyvisible --name '^kestrel - Kestrel8 \(vnull1\)' ||
    fail "the eight windows did not open"
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true

# Window > Tabbed, then the first window (Window menu entry 1) connected with its Connect key.
xdotool key --delay 150 alt+w b
sleep 0.5
xdotool key --delay 150 alt+w 1
wait_for 10 xdotool search --onlyvisible --name '^kestrel - \[?Kestrel1 ' || fail "no first tab"
xdotool key alt+c
sleep 0.5
# The third one too, for the lost connection; the second tab is left on show.
xdotool key --delay 150 alt+w 3
wait_for 10 xdotool search --onlyvisible --name '^kestrel - \[?Kestrel3 ' || fail "no third tab"
xdotool key alt+c
sleep 0.5
xdotool key --delay 150 alt+w 2
wait_for 10 xdotool search --onlyvisible --name '^kestrel - \[?Kestrel2 ' || fail "no second tab"
sleep 0.5
no_mark || fail "a tab is marked before any data came"

# Bytes for the first port, in the background: its tab is marked.
printf 'AB' >"$work/f1"
wait_for 10 grid_has p1 "41 " || fail "the first port's grid did not take the bytes"
wait_for 5 has_mark || fail "no mark on the background tab"
screenshot e2e_eight_tabbed.png
xdotool key --delay 150 alt+w 1
wait_for 10 xdotool search --onlyvisible --name '^kestrel - \[?Kestrel1 ' || fail "no first tab"
wait_for 5 no_mark || fail "the mark stayed on the tab on show"

# The third port's socat ends: its window shows the banner, no box, and comes forward.
kill "$socat3"
wait "$socat3" 2>/dev/null || true
socat3=
wait_for 10 has_banner || fail "no lost-connection banner"
wait_for 10 xdotool search --onlyvisible --name '^kestrel - \[?Kestrel3 ' ||
    fail "the lost port's window did not come forward"
if xdotool search --onlyvisible --name '^kestrel$' >/dev/null 2>&1; then
    fail "a message box came"
fi
screenshot e2e_lost_banner.png

# Back under the same names: Connect clears the banner.
pty_pair socat3 p3 f3
xdotool key alt+c
wait_for 10 no_banner || fail "the banner stayed after Connect"
printf 'C' >"$work/f3"
wait_for 10 grid_has p3 "43 " || fail "the reconnected port's grid did not take the byte"
screenshot e2e_lost_cleared.png

# The tabbed choice comes back at the next start.
exit_through_menu
grep -q '^Tabbed=1' "$profile" || fail "the tabbed choice is not in the profile"
start_kestrel vnull0
wait_main_window
wait_for 10 xdotool search --onlyvisible --name '^kestrel - \[Kestrel1 \(vnull0\)\]$' ||
    fail "no window after the restart"
sleep 0.5
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key --delay 150 alt+w
sleep 0.5
screenshot e2e_tabs_restarted.png
xdotool key Escape
exit_through_menu
echo "PASS"
