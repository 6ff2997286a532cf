#!/usr/bin/env bash
# End-to-end: the real program on a virtual X server (openbox as window manager) with its port list
# pointed at a fake sysfs tree and device folder. A fake USB adapter's entries are made and taken
# away: its button must come and go within 2 s each. The adapter's tool tip is shown and kept as a
# screenshot. Then a pty is added through File, Add Port...: it must be listed at once and again
# after a restart.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox, xdotool, socat and
# ImageMagick. The port list is read from the debugging output ("port list: ..." at each change).
set -euo pipefail

kestrel=$1
artifacts=$2

if [[ "${KESTREL_E2E_INNER:-}" != 1 ]]; then
    for tool in xvfb-run openbox xdotool socat import; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
    done
    export KESTREL_E2E_INNER=1
    exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi

work=$(mktemp -d /tmp/kestrel-e2e-hotplug-XXXXXX)
pid=
wm=
socat_pid=
usb_socat=
cleanup() {
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
    [[ -n "$socat_pid" ]] && kill "$socat_pid" 2>/dev/null || true
    [[ -n "$usb_socat" ]] && kill "$usb_socat" 2>/dev/null || true
    [[ -n "$wm" ]] && kill "$wm" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$artifacts"
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config
export QT_QPA_PLATFORM=xcb
export QT_LOGGING_RULES="kestrel=true"
export KESTREL_SYSFS_ROOT=$work/sys
export KESTREL_DEV_DIR=$work/dev

fail() {
    echo "FAIL: $*" >&2
    import -window root "$artifacts/e2e_hotplug_failure.png" 2>/dev/null || true
    [[ -f "$work/kestrel.log" ]] && grep -a "port list" "$work/kestrel.log" | tail -5 >&2
    exit 1
}

# Polls a command every 0.05 s until it succeeds or the seconds run out.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
# The port list the program last reported.
last_list() { grep -a "port list:" "$work/kestrel.log" | tail -n 1 | sed 's/.*port list: //'; }
listed() { [[ " $(last_list) " == *" $1 "* ]]; }
not_listed() { [[ " $(last_list) " != *" $1 "* ]]; }

# The fake tree: one built-in UART, an empty 8250 slot and a console, as sysfs shows them.
sys=$work/sys
mkdir -p "$sys/class/tty" "$sys/devices/virtual/tty/tty1" "$work/dev"
uart=$sys/devices/pnp0/00:04/00:04:0/00:04:0.0
mkdir -p "$uart/tty/ttyS0" "$sys/bus/pnp/drivers/serial"
ln -s ../../../bus/pnp/drivers/serial "$sys/devices/pnp0/00:04/driver"
printf '4\n' >"$uart/tty/ttyS0/type"
printf '0x3F8\n' >"$uart/tty/ttyS0/port"
ln -s ../../../00:04:0.0 "$uart/tty/ttyS0/device"
ln -s ../../devices/pnp0/00:04/00:04:0/00:04:0.0/tty/ttyS0 "$sys/class/tty/ttyS0"
slot=$sys/devices/platform/serial8250/serial8250:0/serial8250:0.1
mkdir -p "$slot/tty/ttyS1"
printf '0\n' >"$slot/tty/ttyS1/type"
ln -s ../../../serial8250:0.1 "$slot/tty/ttyS1/device"
ln -s ../../devices/platform/serial8250/serial8250:0/serial8250:0.1/tty/ttyS1 "$sys/class/tty/ttyS1"
ln -s ../../devices/virtual/tty/tty1 "$sys/class/tty/tty1"

# The adapter's node leads to one end of a socat pair, as a real node would lead to the tty.
# Ending that socat is pulling the adapter out of a connected window. A second pair gives the
# port that File, Add Port... lists.
socat pty,raw,echo=0,link="$work/usb-end" pty,raw,echo=0,link="$work/usb-far" &
usb_socat=$!
socat pty,raw,echo=0,link="$work/pA" pty,raw,echo=0,link="$work/pB" &
socat_pid=$!
wait_for 20 test -e "$work/usb-end" || fail "socat made no pty"
wait_for 20 test -e "$work/pB" || fail "socat made no pty"

usb=$sys/devices/pci0000:00/0000:00:14.0/usb1/1-1
plug() {
    mkdir -p "$usb/1-1:1.0/ttyUSB0/tty/ttyUSB0" "$sys/bus/usb-serial/drivers/ftdi_sio"
    printf '0403\n' >"$usb/idVendor"
    printf '6001\n' >"$usb/idProduct"
    printf 'FTDI\n' >"$usb/manufacturer"
    printf 'FT232R USB UART\n' >"$usb/product"
    printf 'A50285BI\n' >"$usb/serial"
    printf '00\n' >"$usb/1-1:1.0/bInterfaceNumber"
    ln -sfn ../../../../../../../bus/usb-serial/drivers/ftdi_sio "$usb/1-1:1.0/ttyUSB0/driver"
    ln -sfn ../../../ttyUSB0 "$usb/1-1:1.0/ttyUSB0/tty/ttyUSB0/device"
    ln -sfn ../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0 \
        "$sys/class/tty/ttyUSB0"
    mkdir -p "$work/dev/serial/by-id" "$work/dev/serial/by-path"
    ln -sfn ../../ttyUSB0 "$work/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
    ln -sfn ../../ttyUSB0 "$work/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"
    ln -sfn "$(readlink -f "$work/usb-end")" "$work/dev/ttyUSB0"
}
unplug() {
    rm -f "$sys/class/tty/ttyUSB0" "$work/dev/ttyUSB0" "$work/dev/serial/by-id/"* \
        "$work/dev/serial/by-path/"*
    rm -rf "$usb"
}

openbox >/dev/null 2>&1 &
wm=$!
sleep 1 # let the window manager take the display before the first window maps

start() {
    "$kestrel" >"$work/kestrel.log" 2>&1 &
    pid=$!
    wait_for 30 xdotool search --onlyvisible --name '^kestrel' || fail "no main window"
    win=$(xdotool search --onlyvisible --name '^kestrel' | head -n 1)
    wait_for 10 grep -aq "port list:" "$work/kestrel.log" || fail "no port list reported"
}
quit() {
    xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
    xdotool key --window "$win" alt+f
    sleep 0.5
    xdotool key x || true
    wait_for 20 bash -c "! kill -0 $pid" || fail "the program did not end"
    local status=0
    wait "$pid" || status=$?
    pid=
    ((status == 0)) || fail "exit status $status"
}

start
grep -aq "port watch: inotify" "$work/kestrel.log" || fail "no inotify watch on the device folder"
[[ "$(last_list)" == "ttyS0 vnull0 vnull1" ]] || fail "first list: $(last_list)"

# Plugged in: listed within 2 s, between the UART and the virtual pair.
t=$(now)
plug
wait_for 2 listed ttyUSB0 || fail "adapter not listed within 2 s"
echo "adapter listed after $(elapsed "$t") s: $(last_list)"
[[ "$(last_list)" == "ttyS0 ttyUSB0 vnull0 vnull1" ]] || fail "order: $(last_list)"

# Its tool tip: the pointer rests on the second button (centre x 54, 68 pixels below the first,
# which sits 43 pixels under the menu bar).
# Qt shows tool tips in the active window only.
xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
geometry=$(xdotool getwindowgeometry "$win")
xdotool mousemove --window "$win" 54 $((24 + 43 + 68)) >/dev/null
sleep 0.3
xdotool mousemove --window "$win" 55 $((24 + 43 + 68 + 1)) >/dev/null
sleep 2
import -window root "$artifacts/e2e_hotplug_tooltip.png"
echo "window: $geometry"

# Its window, connected (Alt+C is the Connect button's key), with the Port box's tool tip: the box
# is the first field of the window's bottom bar, which the tiled window puts at the frame's foot.
xdotool click 1
wait_for 10 xdotool search --onlyvisible --name '^kestrel - Kestrel1( \(.*\))?$' || fail "no port window"
sleep 0.5
xdotool key alt+c
sleep 1
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove --window "$win" 168 $((HEIGHT - 120)) >/dev/null
sleep 0.3
xdotool mousemove --window "$win" 169 $((HEIGHT - 119)) >/dev/null
sleep 2
import -window root "$artifacts/e2e_hotplug_port_window.png"

# Pulled out of the connected window: the node goes, and its pty hangs up.
t=$(now)
kill "$usb_socat"
usb_socat=
unplug
wait_for 2 not_listed ttyUSB0 || fail "adapter still listed 2 s after it went"
echo "adapter gone after $(elapsed "$t") s: $(last_list)"
sleep 1.5
import -window root "$artifacts/e2e_hotplug_pulled.png"
# Dismiss the message box, if one came.
xdotool key Return
sleep 0.5
xdotool mousemove --window "$win" 400 200 >/dev/null
import -window root "$artifacts/e2e_hotplug_unplugged.png"

# File, Add Port... with the other end of the pair.
added=$(readlink -f "$work/pB")
xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
xdotool key --window "$win" alt+f
sleep 0.5
xdotool key p
wait_for 10 xdotool search --onlyvisible --name '^Add Port$' || fail "no Add Port dialog"
dialog=$(xdotool search --onlyvisible --name '^Add Port$' | head -n 1)
xdotool windowactivate --sync "$dialog" >/dev/null 2>&1 || true
sleep 0.3
xdotool key ctrl+a
xdotool type "$added"
import -window root "$artifacts/e2e_hotplug_add_port.png"
t=$(now)
xdotool key Return
wait_for 2 listed "$added" || fail "added port not listed at once"
echo "added port listed after $(elapsed "$t") s: $(last_list)"
grep -q "$added" "$XDG_CONFIG_HOME/Vel-Mora/kestrel.ini" || fail "added port not in the profile"
sleep 0.5
import -window root "$artifacts/e2e_hotplug_added.png"
quit

start
listed "$added" || fail "added port not listed after a restart: $(last_list)"
echo "after a restart: $(last_list)"
import -window root "$artifacts/e2e_hotplug_restart.png"
quit
echo "PASS"
