#!/usr/bin/env bash
# End-to-end: what the trace grid shows, on the real program on a virtual X server (1280x800) with
# a window manager. Opens one end of a socat pty pair, connects, and writes eight bursts of ten
# bytes 150 ms apart at the peer (each "R<k> \t\0\x7F\xE9\\\r\n"). Then, through the menus and keys:
# View > Show Times (one row per burst, headed by its offset and its own time, the connection's
# marker in a row before them), View > Row Gap... (200 ms merges the bursts into rows of 16, 20 ms
# parts them again), View > Ascii data (control symbols), View > Hex and Ascii (the characters
# beside their cells), Disconnect and Connect (markers), and Find across two bursts (the bar in
# its own strip, the hit selected). Keeps a screenshot of each in the artefacts folder:
# e2e_trace_gap_times.png, e2e_trace_symbols.png, e2e_trace_hex_ascii.png, e2e_trace_markers.png,
# e2e_trace_find.png.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop), socat,
# xdotool and ImageMagick. The grid is read through KESTREL_GRID_DUMP (the view writes
# <port>.grid, <port>.rows and <port>.state there).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start traceview 1280x800 openbox xprop socat xdotool import convert
dump_grids

start_window_manager
pty_pair pair p q

name=$(echo "$work/p" | tr / _)
grid_file=$work/grid/$name.grid
rows_file=$work/grid/$name.rows
state_file=$work/grid/$name.state

on_failure() {
    echo "grid: $(cat "$grid_file" 2>/dev/null)"
    echo "rows: $(cat "$rows_file" 2>/dev/null)"
    echo "state: $(cat "$state_file" 2>/dev/null)"
}

grid_has() { grep -qF -- "$1" "$grid_file" 2>/dev/null; }
state_has() { grep -qF -- "$1" "$state_file" 2>/dev/null; }
row_count() { tr '|' '\n' <"$rows_file" | grep -c .; }
rows_are() { [[ -s "$rows_file" && $(row_count) == "$1" ]]; }
# Entries in the grid: its texts are separated by "|".
entry_count() { tr '|' '\n' <"$grid_file" | grep -c ''; }

start_placed "$work/p"
sleep 1
xdotool windowactivate --sync "$wid" 2>/dev/null || true
# Window, Tile: the port window fills the area.
xdotool key --delay 150 alt+w t
sleep 0.5
connect_active 80
wait_for 10 grid_has "<CONNECTED 9600 8N1>" || fail "no marker for the connect"

# Eight bursts of ten bytes, 150 ms apart, each one read at the port.
for k in 0 1 2 3 4 5 6 7; do
    printf 'R%d \t\000\177\351\\\r\n' "$k" >"$work/q"
    sleep 0.15
done
wait_for 10 eval '(( $(entry_count) >= 81 ))' || fail "the bursts did not all arrive"

# View > Show Times. Show Times shares its key with another item of the menu, so the key may only
# highlight it: Return then runs it.
xdotool key --delay 200 alt+v t
sleep 0.5
state_has "times=1" || xdotool key Return
wait_for 5 state_has "times=1" || fail "Show Times did not come on"
# The marker's row, then one row per burst: offsets 10 apart, each time 150 ms after the last.
wait_for 5 rows_are 9 || fail "not one row per burst: $(cat "$rows_file")"
check_burst_rows() {
    local offset time ms before=-1 previous=-1
    while read -r offset time; do
        IFS=:. read -r h m sec frac <<<"$time"
        ms=$(((10#$h * 3600 + 10#$m * 60 + 10#$sec) * 1000 + 10#$frac))
        if ((previous >= 0)); then
            (($((16#$offset)) - previous == 10)) || { echo "offsets $previous $offset"; return 1; }
            ((ms - before >= 70 && ms - before <= 230)) ||
                { echo "times $((ms - before)) ms apart"; return 1; }
        fi
        previous=$((16#$offset))
        before=$ms
    done < <(tr '|' '\n' <"$rows_file" | tail -n 8)
}
check_burst_rows || fail "burst rows wrong: $(cat "$rows_file")"
sleep 0.5
screenshot e2e_trace_gap_times.png 1100x800+0+0

# View > Row Gap...: 200 ms is more than the bursts' pause, so they share rows of 16; 20 ms parts
# them again.
set_gap() {
    xdotool key --delay 200 alt+v g
    sleep 0.8
    xdotool key ctrl+a
    xdotool type --delay 40 "$1"
    xdotool key Return
    wait_for 5 state_has "gap=$(($1 * 1000))" || fail "the gap did not become $1 ms"
}
set_gap 200
wait_for 5 rows_are 6 || fail "a 200 ms gap did not merge the bursts: $(cat "$rows_file")"
set_gap 20
wait_for 5 rows_are 9 || fail "a 20 ms gap did not part the bursts: $(cat "$rows_file")"

# View > Ascii data: control symbols; the grid refills at the next tick.
xdotool key --delay 200 alt+v a
wait_for 5 state_has "ascii=1" || fail "Ascii data did not come on"
# The symbols in UTF-8: U+240D (CR), U+2400 (NUL), U+2421 (DEL), U+2423 (blank).
wait_for 5 grid_has $'\xe2\x90\x8d' || fail "no CR symbol in the grid"
grid_has $'\xe2\x90\x80' && grid_has $'\xe2\x90\xa1' && grid_has $'\xe2\x90\xa3' &&
    grid_has "E9 " || fail "Ascii lacks a symbol"
sleep 0.5
screenshot e2e_trace_symbols.png 1100x800+0+0

# View > Hex and Ascii, Ascii data off again: the hexadecimal cells and their characters.
xdotool key --delay 200 alt+v x
wait_for 5 state_has "hexascii=1" || fail "Hex and Ascii did not come on"
xdotool key --delay 200 alt+v a
wait_for 5 state_has "ascii=0" || fail "Ascii data did not go off"
wait_for 5 grid_has "0D " || fail "the grid did not refill in hexadecimal"
# The whole screen's width, for the 32 columns and the row headers with times.
xdotool windowsize "$wid" 1280 800
sleep 0.5
xdotool key --delay 150 alt+w t
sleep 1
screenshot e2e_trace_hex_ascii.png 1280x800+0+0
place_main_window
xdotool key --delay 150 alt+w t
sleep 0.5

# Disconnect and Connect again: two markers. The keyboard goes back to the grid with a click on
# its first row, from which six tabs reach the Connect button.
click_grid() {
    xdotool mousemove 300 118 click 1
    sleep 0.3
}
click_grid
connect_active 80
wait_for 10 grid_has "<DISCONNECTED>" || fail "no marker for the disconnect"
click_grid
connect_active 80
wait_for 10 eval '(( $(grep -o "<CONNECTED 9600 8N1>" "$grid_file" | wc -l) == 2 ))' ||
    fail "no marker for the second connect"
printf 'AT\r\n' >"$work/q"
wait_for 10 grid_has "54 " || fail "nothing read after the second connect"
sleep 1.2
screenshot e2e_trace_markers.png 1100x800+0+0

# Find the end of burst 6 and the start of burst 7 (two reads, two rows): Ctrl+F from the grid.
click_grid
xdotool key --delay 100 ctrl+f
sleep 0.3
xdotool type --delay 30 "0D 0A 52 37"
xdotool key Return
wait_for 10 state_has "find=Found at entry" || fail "the sequence was not found"
sleep 0.5
screenshot e2e_trace_find.png 1100x800+0+0
# The hit: after the marker, burst 6 ends with "0D 0A" at entries 69 and 70, and "R7" starts
# burst 7 at 71.
state_has "selection=69-72" || fail "the hit is not selected: $(cat "$state_file")"

xdotool key --delay 100 Escape
xdotool windowactivate --sync "$wid" 2>/dev/null || true
exit_through_menu
echo "PASS"
