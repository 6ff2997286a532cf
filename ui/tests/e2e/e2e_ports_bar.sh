#!/usr/bin/env bash
# End-to-end: the ports bar with more ports than buttons, on a virtual X server (1280x800) with
# openbox, its port list pointed at a fake sysfs tree and device folder. Eleven ports are listed:
# a built-in UART, one end of a socat pty pair, seven profile ports that do not exist, and the
# virtual pair. The pty, named on the command line, is connected in its window: its button must
# show the connected mark, and its tool tip (kept as e2e_ports_own_tooltip.png) says where it is
# connected. Then, with the bar on its last page, a fake USB adapter is plugged in: its place in the
# list is above that page, and the bar must page to it and mark it (e2e_ports_plugged.png). Pulled
# out again, the status bar names it (e2e_ports_unplugged.png).
#
# Arguments: the kestrel binary, the artefacts folder. Needs xvfb-run, openbox (with xprop),
# xdotool, socat and ImageMagick. The port list is read from the debugging output ("port list: ..."
# at each change).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_start ports 1280x800 openbox xprop xdotool socat import convert
export QT_LOGGING_RULES="kestrel=true"
export KESTREL_SYSFS_ROOT=$work/sys
export KESTREL_DEV_DIR=$work/dev

# The colours the bar paints: a new port's mark beside its button, the connected mark's dot.
new_mark="255,214,102"
connected_dot="40,170,60"

on_failure() {
    [[ -f "$work/kestrel.log" ]] && grep -a "port list" "$work/kestrel.log" | tail -3
    echo "bar strip: $(strip_colours)"
}

# The port list the program last reported.
last_list() { grep -a "port list:" "$work/kestrel.log" | tail -n 1 | sed 's/.*port list: //'; }
listed() { [[ " $(last_list) " == *" $1 "* ]]; }
not_listed() { [[ " $(last_list) " != *" $1 "* ]]; }
# The colours of the bar's strip left of each position's button, from a fresh screenshot.
strip_colours() {
    local k out=""
    shot
    for ((k = 0; k < 8; k++)); do
        out+="$(pixel 5 "$(button_y "$k")") "
    done
    echo "$out"
}
marked_at() { # <position>
    shot
    [[ $(pixel 5 "$(button_y "$1")") == "$new_mark" ]]
}
# The connected mark's dot sits in the button's lower right corner, 8 pixels right of the centre
# and 3 below it.
connected_mark_at() { # <position>
    shot
    [[ $(pixel 62 $(($(button_y "$1") + 3))) == "$connected_dot" ]]
}

# The fake tree: one built-in UART, as sysfs shows it.
sys=$work/sys
mkdir -p "$sys/class/tty" "$work/dev"
uart=$sys/devices/pnp0/00:04/00:04:0/00:04:0.0
mkdir -p "$uart/tty/ttyS0" "$sys/bus/pnp/drivers/serial"
ln -s ../../../bus/pnp/drivers/serial "$sys/devices/pnp0/00:04/driver"
printf '4\n' >"$uart/tty/ttyS0/type"
printf '0x3F8\n' >"$uart/tty/ttyS0/port"
ln -s ../../../00:04:0.0 "$uart/tty/ttyS0/device"
ln -s ../../devices/pnp0/00:04/00:04:0/00:04:0.0/tty/ttyS0 "$sys/class/tty/ttyS0"

# The pty port (socat holds its master side and a descriptor of the port beside it), and the pty
# the adapter's node leads to.
pty_pair socat_pid pA pB
pty_pair usb_socat usb-end usb-far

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
    ln -sfn "$(readlink -f "$work/usb-end")" "$work/dev/ttyUSB0"
}
unplug() {
    rm -f "$sys/class/tty/ttyUSB0" "$work/dev/ttyUSB0"
    rm -rf "$usb"
}

# The profile lists the pty and seven paths where nothing is.
{
    printf '[SerialComm]\nPort1=%s\n' "$work/pA"
    for n in 2 3 4 5 6 7 8; do
        printf 'Port%d=%s\n' "$n" "$work/missing-$n"
    done
} >"$work/serialcomm.ini"
write_profile '%s' "$(cat "$work/serialcomm.ini")"

start_window_manager
# The main window at the top left, low enough for its status bar to stay on the screen.
start_kestrel "$work/pA"
wait_main_window
# (Its title bar, which openbox draws above the window, stays on the screen too.)
xdotool windowmove "$wid" 0 24 windowsize "$wid" 1100 740
wait_for 10 eval 'xdotool getwindowgeometry "$wid" | grep -q "Geometry: 1100x740"' ||
    fail "main window did not take its size"
wait_for 10 grep -aq "port list:" "$work/kestrel.log" || fail "no port list reported"
# shellcheck disable=SC2207 # the names hold no blanks
names=($(last_list))
((${#names[@]} == 11)) || fail "11 ports wanted: $(last_list)"
[[ "${names[0]} ${names[1]}" == "ttyS0 $work/pA" ]] || fail "order: $(last_list)"
wait_for 10 xdotool search --onlyvisible --name '^kestrel - Kestrel1 \(' || fail "no window for pA"
find_port_buttons
((buttons == 8)) || fail "$buttons buttons shown, 8 wanted"

# Connected in its window: the button gets its mark.
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
sleep 0.5
connect_active 80
wait_for 5 connected_mark_at 1 || fail "pA's button has no connected mark: $(pixel 62 $(($(button_y 1) + 3)))"

# Its tool tip, shown by resting the pointer on its button (Qt shows tips in the active window
# only).
xdotool mousemove 54 "$(button_y 1)"
sleep 0.3
xdotool mousemove 55 $(($(button_y 1) + 1))
sleep 2
screenshot e2e_ports_own_tooltip.png 1100x800+0+0

# The last page: the down arrow sits right of the centre above the first button.
xdotool mousemove 400 300
sleep 0.3
xdotool mousemove 75 $((bar_top + 11)) click 1
sleep 0.5
marked_at 0 && fail "a mark before anything was plugged in"

plug
wait_for 3 listed ttyUSB0 || fail "adapter not listed within 3 s"
[[ "$(last_list)" == "ttyS0 ttyUSB0 "* ]] || fail "order: $(last_list)"
# Paged back to it, and marked: its place is the second of the list, the first position now.
wait_for 2 marked_at 0 || fail "the adapter's button is not in view and marked: $(strip_colours)"
xdotool mousemove 400 300
screenshot e2e_ports_plugged.png 1100x800+0+0
# The mark goes after a few seconds.
wait_for 8 eval '! marked_at 0' || fail "the mark stays"

unplug
wait_for 3 not_listed ttyUSB0 || fail "adapter still listed 3 s after it went"
sleep 0.5
screenshot e2e_ports_unplugged.png 1100x800+0+0

xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
exit_through_menu
echo "PASS"
