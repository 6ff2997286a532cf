# shellcheck shell=bash
# What the end-to-end scripts (e2e_*.sh) and the package test share: a virtual X display and a
# window manager, a throw-away home and profile, waits on conditions, failing with a screenshot,
# screenshots and pixels, the program's main window and ports bar, and the processes ended at
# exit. Sourced, never run on its own (the test list takes only files named e2e_*.sh).
#
# A script sources it at the top and calls e2e_start, which takes the script's arguments (the
# kestrel binary and the artefacts folder) as $kestrel and $artifacts:
#
#     source "$(dirname "$0")/lib.sh"
#     e2e_start trace 1280x1024 openbox xdotool import convert
#
# Every wait has a limit and every failure ends the script through fail, so a script never hangs
# on a window that does not come.

# The sourcing script and its arguments, for e2e_start to run it again inside a display.
e2e_script=$0
e2e_args=("$@")
artifacts=${artifacts:-}

# How often wait_for tries its condition, in seconds.
E2E_POLL=0.1

# Fails unless every tool named is on the PATH.
e2e_requires() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || {
            echo "missing tool: $tool (bash tools/deps.sh)" >&2
            exit 1
        }
    done
}

# The processes to end when the script exits: entries "SIGNAL VARIABLE", in the order given.
e2e_at_exit=()

# Ends, when the script exits, the processes whose ids the named variables hold then (an array as
# "name[@]"), with SIGTERM or the signal given first (-KILL). A variable emptied once its process
# was waited for ends nothing; a variable named twice is ended once, with the first signal.
kill_at_exit() {
    local signal=TERM name entry
    if [[ "${1:-}" == -* ]]; then
        signal=${1#-}
        shift
    fi
    for name in "$@"; do
        for entry in "${e2e_at_exit[@]}"; do
            [[ "${entry#* }" == "$name" ]] && continue 2
        done
        e2e_at_exit+=("$signal $name")
    done
}

e2e_cleanup() {
    local entry name p
    for entry in "${e2e_at_exit[@]}"; do
        name=${entry#* }
        for p in ${!name:-}; do
            kill -s "${entry%% *}" "$p" 2>/dev/null || true
        done
    done
    rm -rf "$work"
}

# The scratch folder $work (/tmp/kestrel-e2e-<name>-XXXXXX), removed at exit once the processes
# named to kill_at_exit are ended. <name> also names the failure screenshot.
e2e_begin() {
    e2e_name=$1
    work=$(mktemp -d "/tmp/kestrel-e2e-$1-XXXXXX")
    trap e2e_cleanup EXIT
    if [[ -n "$artifacts" ]]; then
        mkdir -p "$artifacts"
    fi
}

# The whole start of a script that drives the program's windows: the tools checked, the script run
# again inside a virtual X display of the given size (WxH) the first time, then e2e_begin and a
# throw-away home whose profile ($profile) starts empty. The test runner asks for the offscreen
# platform; these scripts need real X windows.
e2e_start() { # <name> <screen> <tool>...
    local name=$1 screen=$2
    shift 2
    kestrel=${e2e_args[0]:?usage: $e2e_script <kestrel binary> <artefacts folder>}
    artifacts=${e2e_args[1]:?usage: $e2e_script <kestrel binary> <artefacts folder>}
    if [[ "${KESTREL_E2E_INNER:-}" != 1 ]]; then
        e2e_requires xvfb-run "$@"
        export KESTREL_E2E_INNER=1
        exec xvfb-run -a -s "-screen 0 ${screen}x24" bash "$e2e_script" "${e2e_args[@]}"
    fi
    e2e_begin "$name"
    mkdir -p "$work/home"
    export HOME=$work/home
    export XDG_CONFIG_HOME=$HOME/.config
    export QT_QPA_PLATFORM=xcb
    profile=$XDG_CONFIG_HOME/Vel-Mora/kestrel.ini
}

# Has the view write each port's grid to $work/grid/<port>.grid after each tick.
dump_grids() {
    mkdir -p "$work/grid"
    export KESTREL_GRID_DUMP=$work/grid
}

# Writes the profile the program reads when it starts: a printf format and its arguments.
write_profile() {
    mkdir -p "$(dirname "$profile")"
    # shellcheck disable=SC2059 # the format is the caller's
    printf "$@" >"$profile"
}

# Ends the script: the message, a screenshot of the display (only on the script's own virtual
# display), what the script's on_failure function adds, and the end of the program's output.
fail() {
    echo "FAIL: $*" >&2
    if [[ "${KESTREL_E2E_INNER:-}" == 1 && -n "$artifacts" ]]; then
        import -window root "$artifacts/e2e_${e2e_name}_failure.png" 2>/dev/null || true
    fi
    if declare -F on_failure >/dev/null; then
        on_failure >&2 || true
    fi
    if [[ -s "${work:-}/kestrel.log" ]]; then
        echo "the program's output ends:" >&2
        tail -n 20 "$work/kestrel.log" >&2
    fi
    exit 1
}

# Tries a command (its output dropped) every $E2E_POLL seconds until it succeeds; fails when the
# clock's whole seconds have moved on by the number given (so a limit of 2 allows 1 to 2 s).
wait_for() { # <seconds> <command>...
    local deadline=$((SECONDS + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep "$E2E_POLL"
    done
}

# Starts the window manager ($wm, ended at exit) and waits until it has announced itself on the
# root window: a window mapped while the window manager is still starting can stay unmapped.
start_window_manager() {
    openbox >/dev/null 2>&1 &
    wm=$!
    kill_at_exit wm
    wait_for 30 window_manager_ready || fail "the window manager did not start"
}
window_manager_ready() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }

# Starts a socat pair of pseudo-terminals linked as $work/<a> and $work/<b>, keeps socat's id in
# the variable named (ended at exit) and waits until both links are there.
pty_pair() { # <variable> <a> <b>
    socat pty,raw,echo=0,link="$work/$2" pty,raw,echo=0,link="$work/$3" &
    printf -v "$1" %s "$!"
    kill_at_exit "$1"
    wait_for 20 test -e "$work/$2" -a -e "$work/$3" || fail "socat made no pty pair $2 $3"
}

# Starts the program with these arguments, its output in $work/kestrel.log; $pid is its id (ended
# at exit).
start_kestrel() {
    "$kestrel" "$@" >"$work/kestrel.log" 2>&1 &
    pid=$!
    kill_at_exit pid
}

# Waits for the program started by start_kestrel to end, and fails unless it ended with status 0;
# what ended it, if given, names the failures.
expect_exit_0() { # [what]
    local what=${1:+$1: }
    wait_for 30 eval '! kill -0 "$pid"' || fail "${what}the program did not exit"
    local status=0
    wait "$pid" || status=$?
    pid=
    ((status == 0)) || fail "${what}exit status $status"
}

# Leaves through File, Exit, and expects status 0.
exit_through_menu() {
    xdotool key --delay 100 alt+f x
    expect_exit_0
}

# The visible top-level window whose title starts with "kestrel": the main window.
main_window() { xdotool search --onlyvisible --name '^kestrel' | head -n 1; }

# Waits for the main window and keeps it in $wid.
wait_main_window() {
    wait_for 30 main_window || fail "no main window"
    wid=$(main_window)
}

# Moves the main window to the top left corner at 1100x800, the area the screenshots keep.
place_main_window() {
    xdotool windowmove "$wid" 0 0 windowsize "$wid" 1100 800
    wait_for 10 main_window_placed || fail "main window did not take its size"
}
main_window_placed() { xdotool getwindowgeometry "$wid" | grep -q 'Geometry: 1100x800'; }

# Starts the program with these arguments and waits for its main window ($wid), placed.
start_placed() {
    start_kestrel "$@"
    wait_main_window
    place_main_window
}

# Keeps a screenshot in the artefacts folder: of the whole display, or of the area given (WxH+X+Y).
screenshot() { # <file name> [area]
    import -window root ${2:+-crop "$2"} "$artifacts/$1"
}

# A screenshot to read pixels from, and the colour of one of its pixels ("170,170,170").
shot() { import -window root "$work/shot.png"; }
pixel() { # <x> <y>
    convert "$work/shot.png" -crop "1x1+$1+$2" +repage txt:- |
        sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}

# The ports bar: the grey column on the left, whose buttons sit 68 pixels apart, the first 43
# pixels below the bar's top, centred at x 54. From a fresh screenshot, $bar_top is the bar's first
# row and $buttons how many positions, from the top, show a button (the rest show the bar's grey).
find_port_buttons() {
    local grey="170,170,170" k
    shot
    bar_top=$(convert "$work/shot.png" -crop 1x200+5+0 +repage txt:- |
        sed -n "s/^0,\([0-9]*\): ($grey).*/\1/p" | head -1)
    [[ -n "$bar_top" ]] || fail "no ports bar"
    buttons=0
    for ((k = 0; k < 8; k++)); do
        [[ $(pixel 54 "$(button_y "$k")") != "$grey" ]] && buttons=$((k + 1))
    done
    return 0
}
button_y() { echo $((bar_top + 43 + 68 * $1)); }

# Connects the active port window: from its grid, which has the focus in a new window, six tabs
# lead to the Connect button (baud, parity, data bits, stop bits, port name).
connect_active() { # [key delay in ms]
    xdotool key --delay "${1:-50}" Tab Tab Tab Tab Tab Tab space
}

# Opens the window of the port at a position of the ports bar and connects it.
open_and_connect() { # <position>
    xdotool mousemove 54 "$(button_y "$1")" click 1
    connect_active
}

# Opens and connects vnull0's window, then vnull1's, which is left active: the virtual pair comes
# last in the port list.
open_virtual_pair() {
    find_port_buttons
    ((buttons >= 2)) || fail "vnull0 and vnull1 have no buttons"
    open_and_connect $((buttons - 2))
    open_and_connect $((buttons - 1))
}

# Sends hex text from the active port window just connected: from Connect, four tabs (Link With,
# Clear, Send) reach the text box, and back one is Send.
send_after_connect() { # <text> [typing delay in ms]
    xdotool key --delay 50 Tab Tab Tab Tab
    xdotool type --delay "${2:-50}" "$1"
    xdotool key --delay 50 shift+Tab space
}
