#!/usr/bin/env bash
# End-to-end: File > Open Report... on a recording still being written, on a virtual X server
# (1280x800) with a window manager. Opens one end of a socat pty pair named on the command line,
# connects, and records it to a file with times (File > Record to File..., the "with times" type);
# bursts written at the peer arrive in the trace and the recording. The recording is opened through
# File > Open Report... (Ctrl+O) while it grows: the report window shows what the file holds, and
# grows as more bursts arrive. Keeps a screenshot of the port window and the report window tiled
# side by side in the artefacts folder (e2e_open_report.png), and of the File menu over the report
# window, its port-only commands greyed (e2e_open_report_menu.png).
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop), socat,
# xdotool and ImageMagick. The grids are read through KESTREL_GRID_DUMP (the port window's grid as
# <port>.grid, the report window's as "<file> (report).grid").
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start open_report 1280x800 openbox xprop socat xdotool import convert
dump_grids

recording=$work/rec.txt
report_grid="$work/grid/rec.txt (report).grid"

on_failure() {
    echo "recording: $(head -c 2000 "$recording" 2>/dev/null | tr '\r' ' ')"
    echo "report grid: $(cat "$report_grid" 2>/dev/null)"
    echo "windows: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' '|')"
}

start_window_manager
pty_pair pair p q

# A burst at the peer: the bytes of the text, as one write.
burst() { printf '%s' "$1" >"$work/q"; }
# The dialog whose title is given, visible.
dialog() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
has_dialog() { test -n "$(dialog "$1")"; }
recorded() { grep -q "$1" "$recording" 2>/dev/null; }
report_shows() { grep -q "$1" "$report_grid" 2>/dev/null; }

start_placed "$work/p"
sleep 1
xdotool windowactivate --sync "$wid" 2>/dev/null || true
xdotool key --delay 150 alt+w t
sleep 0.5
connect_active 80
sleep 0.5

# File > Record to File...: the path typed in the name box, then the second file type (with times).
xdotool key --delay 150 alt+f r
wait_for 10 has_dialog "Record to File" || fail "no Record to File dialog"
sleep 0.5
xdotool key --delay 30 ctrl+a
xdotool type --delay 20 "$recording"
xdotool key --delay 100 Tab Down
sleep 0.3
xdotool key Return
wait_for 10 eval '! has_dialog "Record to File"' || fail "the Record to File dialog stayed"
wait_for 10 test -s "$recording" || fail "nothing recorded to $recording"
grep -q "^Row gap: " "$recording" || fail "the recording has no times: $(head -c 300 "$recording")"

burst "Hello"
sleep 0.3
burst $'\r\n'
wait_for 10 recorded "48  65  6C  6C  6F" || fail "the recording did not take the first burst"

# File > Open Report... by its key, on the recording that goes on.
xdotool key --delay 100 ctrl+o
wait_for 10 has_dialog "Open Report" || fail "no Open Report dialog"
sleep 0.5
xdotool type --delay 20 "$recording"
sleep 0.3
xdotool key Return
wait_for 10 eval '! has_dialog "Open Report"' || fail "the Open Report dialog stayed"
wait_for 10 report_shows "6C |6F " || fail "the report window does not show the recording"
wait_for 5 eval 'xdotool getwindowname "$wid" | grep -q "rec.txt (report)"' ||
    fail "the report window is not the active one: $(xdotool getwindowname "$wid")"

# The recording grows: the report window follows it.
for word in World Again; do
    sleep 0.3
    burst "$word"
done
wait_for 10 report_shows "41 |67 |61 |69 |6E " || fail "the report window did not follow the recording"

# Bursts of 10 bytes 150 ms apart: in the recording with times, each has a time line of its own,
# the time it was written at the peer (within 80 ms), followed by its row and nothing else.
: >"$work/sent-times"
for b in 0 1 2 3 4 5 6 7; do
    date +%s.%N >>"$work/sent-times"
    printf "B${b}abcdefgh" >"$work/q"
    sleep 0.15
done
wait_for 10 recorded "42  37  61  62" || fail "the recording lacks the last burst"
python3 - "$recording" "$work/sent-times" <<'PY' || fail "the bursts' time lines are wrong"
import datetime, re, sys
text = open(sys.argv[1], encoding="latin-1", newline="").read().split("\r\n")
sent = [float(t) for t in open(sys.argv[2]).read().split()]
rows = []
for i, line in enumerate(text):
    m = re.fullmatch(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})\]", line)
    if m and i + 1 < len(text) and text[i + 1].startswith("42  "):
        at = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
        rows.append((at, text[i + 1]))
assert len(rows) == 8, f"{len(rows)} time lines before the bursts' rows, not 8"
for b, ((at, row), t) in enumerate(zip(rows, sent)):
    want = "  ".join(f"{c:02X}" for c in f"B{b}abcdefgh".encode()) + "  "
    assert row == want, f"burst {b}: row {row!r}, expected {want!r}"
    assert -0.001 <= at - t <= 0.080, f"burst {b}: time line {at - t:+.3f} s from its write"
print("bursts: 8 time lines, each followed by its burst; largest offset "
      f"{max(at - t for (at, _), t in zip(rows, sent)) * 1000:.1f} ms")
PY

# Both windows side by side, the report window active.
xdotool key --delay 150 alt+w t
sleep 1.5
screenshot e2e_open_report.png 1100x800+0+0
# The File menu over the report window: what only a port has is greyed.
xdotool key --delay 150 alt+f
sleep 0.8
screenshot e2e_open_report_menu.png 1100x800+0+0
xdotool key Escape
sleep 0.3

xdotool windowactivate --sync "$wid" 2>/dev/null || true
exit_through_menu
echo "PASS"
