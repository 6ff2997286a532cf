#!/usr/bin/env bash
# End-to-end: the real program on a virtual X server (openbox as window manager) with its port list
# pointed at a fake sysfs tree and device folder. A fake USB adapter's entries are made and taken
# away: its button must come and go within 2 s each. The adapter's tool tip is shown and kept as a
# screenshot. Then a pty is added through File, Add Port...: it must be listed at once and again
# after a restart.
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop),
# xdotool, socat and ImageMagick. The port list is read from the debugging output ("port list: ..."
# at each change).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start hotplug 1024x768 openbox xprop xdotool socat import
# The 2 s limits below are measured by these polls: try twice as often as the other scripts.
E2E_POLL=0.05
export QT_LOGGING_RULES="kestrel=true"
export KESTREL_SYSFS_ROOT=$work/sys
export KESTREL_DEV_DIR=$work/dev

on_failure() {
    [[ -f "$work/kestrel.log" ]] && grep -a "port list" "$work/kestrel.log" | tail -5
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
pty_pair usb_socat usb-end usb-far
pty_pair socat_pid pA pB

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

start_window_manager

start() {
    start_kestrel
    wait_main_window
    wait_for 10 grep -aq "port list:" "$work/kestrel.log" || fail "no port list reported"
}
quit() {
    xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
    xdotool key --window "$wid" alt+f
    sleep 0.5
    xdotool key x || true
    expect_exit_0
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
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
geometry=$(xdotool getwindowgeometry "$wid")
xdotool mousemove --window "$wid" 54 $((24 + 43 + 68)) >/dev/null
sleep 0.3
xdotool mousemove --window "$wid" 55 $((24 + 43 + 68 + 1)) >/dev/null
sleep 2
screenshot e2e_hotplug_tooltip.png
echo "window: $geometry"

# Its window, connected (Alt+C is the Connect button's key), with the Port box's tool tip: the box
# is the first field of the window's bottom bar, which the tiled window puts at the frame's foot.
xdotool click 1
wait_for 10 xdotool search --onlyvisible --name '^kestrel - Kestrel1( \(.*\))?$' || fail "no port window"
sleep 0.5
xdotool key alt+c
sleep 1
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove --window "$wid" 168 $((HEIGHT - 120)) >/dev/null
sleep 0.3
xdotool mousemove --window "$wid" 169 $((HEIGHT - 119)) >/dev/null
sleep 2
screenshot e2e_hotplug_port_window.png

# Pulled out of the connected window: the node goes, and its pty hangs up.
t=$(now)
kill "$usb_socat"
usb_socat=
unplug
wait_for 2 not_listed ttyUSB0 || fail "adapter still listed 2 s after it went"
echo "adapter gone after $(elapsed "$t") s: $(last_list)"
sleep 1.5
screenshot e2e_hotplug_pulled.png
# The lost connection is told in the window, never by a message box that waits for an answer.
[[ -z $(xdotool search --onlyvisible --name '^kestrel$' 2>/dev/null) ]] ||
    fail "a message box came for the lost connection"
xdotool mousemove --window "$wid" 400 200 >/dev/null
screenshot e2e_hotplug_unplugged.png

# File, Add Port... with the other end of the pair.
added=$(readlink -f "$work/pB")
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key --window "$wid" alt+f
sleep 0.5
xdotool key p
wait_for 10 xdotool search --onlyvisible --name '^Add Port$' || fail "no Add Port dialog"
dialog=$(xdotool search --onlyvisible --name '^Add Port$' | head -n 1)
xdotool windowactivate --sync "$dialog" >/dev/null 2>&1 || true
sleep 0.3
xdotool key ctrl+a
xdotool type "$added"
screenshot e2e_hotplug_add_port.png
t=$(now)
xdotool key Return
wait_for 2 listed "$added" || fail "added port not listed at once"
echo "added port listed after $(elapsed "$t") s: $(last_list)"
grep -q "$added" "$profile" || fail "added port not in the profile"
sleep 0.5
screenshot e2e_hotplug_added.png
quit

start
listed "$added" || fail "added port not listed after a restart: $(last_list)"
echo "after a restart: $(last_list)"
screenshot e2e_hotplug_restart.png
quit
echo "PASS"
