#!/usr/bin/env bash
# End-to-end: SIGTERM, SIGINT and SIGHUP sent to the real program while a port is connected end it
# as File, Exit does: status 0, the port's lock file gone and its line settings back as they were
# before Connect. The port is a socat pty listed in a throw-away profile. Keeps a screenshot of the
# connected window in the artefacts folder.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, socat, xdotool, stty and
# ImageMagick.
set -euo pipefail

kestrel=$1
artifacts=$2

if [[ "${KESTREL_E2E_INNER:-}" != 1 ]]; then
    for tool in xvfb-run socat xdotool stty import convert; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
    done
    export KESTREL_E2E_INNER=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

# With job control on, a background job keeps SIGINT; a script's jobs would have it ignored.
set -m

work=$(mktemp -d /tmp/kestrel-e2e-signal-XXXXXX)
pid=
socat_pid=
cleanup() {
    [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
    [[ -n "$socat_pid" ]] && kill "$socat_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home/.config/Vel-Mora" "$artifacts"
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config
export QT_QPA_PLATFORM=xcb
printf '[SerialComm]\nPort1=%s\n' "$work/pA" >"$XDG_CONFIG_HOME/Vel-Mora/kestrel.ini"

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
    import -window root "$artifacts/e2e_signal_failure.png" 2>/dev/null || true
    exit 1
}

# Locks are made in the first lock directory that exists.
lock_dir=
for dir in /run/lock /var/lock /var/lock/lockdev /var/spool/locks /var/spool/uucp /etc/locks; do
    if [[ -d $dir ]]; then
        lock_dir=$dir
        break
    fi
done
[[ -n "$lock_dir" && -w "$lock_dir" ]] || fail "no writable lock directory"

shot() { import -window root "$work/shot.png"; }
pixel() {
    convert "$work/shot.png" -crop "1x1+$1+$2" +repage txt:- |
        sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}
lock_is_ours() { [[ "$(cat "$lock" 2>/dev/null | tr -d ' \n')" == "$pid" ]]; }
settings_changed() { [[ "$(stty -g -F "$work/pA")" != "$before" ]]; }
exited() { ! kill -0 "$pid" 2>/dev/null; }

# A signal ignored where the program starts stays ignored there (nohup); such a one is not tried.
ignored=$(awk '/^SigIgn:/ {print $2}' /proc/$$/status)
signal_ignored() { (( (16#$ignored >> ($(kill -l "$1") - 1)) & 1 )); }

run_one() {
    local sig=$1
    socat pty,raw,echo=0,link="$work/pA" pty,raw,echo=0,link="$work/pB" &
    socat_pid=$!
    wait_for 10 test -e "$work/pA" || fail "socat made no pty"
    # A rate of its own, so that the restored settings can be told from Kestrel's.
    stty -F "$work/pA" 4800
    before=$(stty -g -F "$work/pA")
    lock=$lock_dir/LCK..$(basename "$(readlink -f "$work/pA")")

    "$kestrel" >"$work/kestrel.log" 2>&1 &
    pid=$!
    local wid
    wid=$(wait_for 30 xdotool search --onlyvisible --name '^kestrel' >/dev/null &&
          xdotool search --onlyvisible --name '^kestrel' | head -1) || fail "no main window"
    xdotool windowmove "$wid" 0 0 windowsize "$wid" 1100 800
    size_is() { xdotool getwindowgeometry "$wid" | grep -q 'Geometry: 1100x800'; }
    wait_for 10 size_is || fail "main window did not take its size"
    sleep 1 # the first idle pass sets the buttons

    # The ports bar is the grey column on the left; its buttons sit 68 pixels apart, and the
    # profile's port comes just before the virtual pair.
    local grey="170,170,170" bar_top buttons=0 k
    shot
    bar_top=$(convert "$work/shot.png" -crop 1x200+5+0 +repage txt:- |
              sed -n "s/^0,\([0-9]*\): ($grey).*/\1/p" | head -1)
    [[ -n "$bar_top" ]] || fail "no ports bar"
    for ((k = 0; k < 8; k++)); do
        [[ $(pixel 54 $((bar_top + 43 + 68 * k))) != "$grey" ]] && buttons=$((k + 1))
    done
    ((buttons >= 3)) || fail "the profile's port has no button"
    xdotool mousemove 54 $((bar_top + 43 + 68 * (buttons - 3))) click 1
    # The new window's grid has the focus; six tabs lead to the Connect button.
    xdotool key --delay 50 Tab Tab Tab Tab Tab Tab space
    wait_for 20 lock_is_ours || fail "no lock file of the program's: $(cat "$lock" 2>/dev/null)"
    wait_for 10 settings_changed || fail "the port's settings did not change at Connect"
    if [[ $sig == TERM ]]; then
        import -window root -crop 1100x800+0+0 "$artifacts/e2e_signal_connected.png"
    fi

    kill -s "$sig" "$pid"
    wait_for 30 exited || fail "SIG$sig did not end the program"
    local status=0
    wait "$pid" || status=$?
    pid=
    ((status == 0)) || fail "SIG$sig: exit status $status; $(cat "$work/kestrel.log")"
    [[ ! -e "$lock" ]] || fail "SIG$sig: lock file left: $lock"
    local after
    after=$(stty -g -F "$work/pA")
    [[ "$after" == "$before" ]] || fail "SIG$sig: settings not restored: $before -> $after"
    kill "$socat_pid"
    wait "$socat_pid" 2>/dev/null || true
    socat_pid=
    echo "SIG$sig: status 0, lock removed, settings restored"
}

for sig in TERM INT HUP; do
    if signal_ignored "$sig"; then
        echo "SIG$sig is ignored here; not tried"
        continue
    fi
    run_one "$sig"
done
echo "PASS"
