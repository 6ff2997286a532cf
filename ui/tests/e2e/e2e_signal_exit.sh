#!/usr/bin/env bash
# End-to-end: SIGTERM, SIGINT and SIGHUP sent to the real program while a port is connected end it
# as File, Exit does: status 0, the port's lock file gone and its line settings back as they were
# before Connect. The port is a socat pty listed in a throw-away profile. Keeps a screenshot of the
# connected window in the artefacts folder.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, socat, xdotool, stty and
# ImageMagick.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start signal 1280x1024 socat xdotool stty import convert

# With job control on, a background job keeps SIGINT; a script's jobs would have it ignored.
set -m

# A program that does not end on the signal under test must not outlive the script.
kill_at_exit -KILL pid
write_profile '[SerialComm]\nPort1=%s\n' "$work/pA"

# Locks are made in the first lock directory that exists.
lock_dir=
for dir in /run/lock /var/lock /var/lock/lockdev /var/spool/locks /var/spool/uucp /etc/locks; do
    if [[ -d $dir ]]; then
        lock_dir=$dir
        break
    fi
done
[[ -n "$lock_dir" && -w "$lock_dir" ]] || fail "no writable lock directory"

lock_is_ours() { [[ "$(cat "$lock" 2>/dev/null | tr -d ' \n')" == "$pid" ]]; }
settings_changed() { [[ "$(stty -g -F "$work/pA")" != "$before" ]]; }

# A signal ignored where the program starts stays ignored there (nohup); such a one is not tried.
ignored=$(awk '/^SigIgn:/ {print $2}' /proc/$$/status)
signal_ignored() { (( (16#$ignored >> ($(kill -l "$1") - 1)) & 1 )); }

run_one() {
    local sig=$1
    pty_pair socat_pid pA pB
    # A rate of its own, so that the restored settings can be told from Kestrel's.
    stty -F "$work/pA" 4800
    before=$(stty -g -F "$work/pA")
    lock=$lock_dir/LCK..$(basename "$(readlink -f "$work/pA")")

    start_placed
    sleep 1 # the first idle pass sets the buttons

    # The profile's port comes just before the virtual pair.
    find_port_buttons
    ((buttons >= 3)) || fail "the profile's port has no button"
    open_and_connect $((buttons - 3))
    wait_for 20 lock_is_ours || fail "no lock file of the program's: $(cat "$lock" 2>/dev/null)"
    wait_for 10 settings_changed || fail "the port's settings did not change at Connect"
    if [[ $sig == TERM ]]; then
        screenshot e2e_signal_connected.png 1100x800+0+0
    fi

    kill -s "$sig" "$pid"
    expect_exit_0 "SIG$sig"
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
