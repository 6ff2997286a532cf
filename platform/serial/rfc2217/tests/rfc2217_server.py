#!/usr/bin/python3
"""A com port server for the remote-port tests: python3-serial's PortManager over a serial object
of this script's own, whose modem lines and line state the test drives.

Prints "port N" once listening on 127.0.0.1 (N chosen by the system), then serves one client at
a time. With "--line PATH" it serves that serial device (a pty made by the test) instead of a
driven one: settings and lines go to the device, what the device receives goes to the client,
and the commands for modem lines and the reports of settings are of no use. Commands on stdin,
one per line, each answered with "ok <command>" when done:
  cts|dsr|ri|cd 0|1    set a modem line and notify the client
  line N               send NOTIFY-LINESTATE with the value N
  send HEX             send payload bytes
  suspend|resume       ask the client to stop / go on sending data
  stopread|startread   stop / go on reading the connection
  refuse-baud N        answer a request for rate N with the rate in force
  set-baud N           change the rate in force, as the serial port's own
  close                close the client's connection
  quirk NAME           serve the next connections as a server in the field does (QUIRKS)
Reports on stdout: "connected", "data HEX" (payload as received), and what the client set:
"baud N", "bytesize N", "parity X", "stopbits X", "dtr B", "rts B", "brk B", "rtscts B",
"xonxoff B", "purge-in", "purge-out", "flow suspend", "flow resume"; and "client do 44" or
"client dont 44" for the client's answer to the server's WILL COM-PORT-OPTION (PortManager
offers it).
"""

import errno
import socket
import sys
import termios
import threading
import time

import serial
import serial.rfc2217 as rfc

out_lock = threading.Lock()

SB_ANSWER = b"\xff\xfa\x2c"  # IAC SB COM-PORT-OPTION, then the answer's code
SET_BAUDRATE, SET_DATASIZE, SET_STOPSIZE, SET_CONTROL = 101, 102, 104, 105
# The one-byte rate codes some servers answer with (see CRfc2217Protocol::RateOfIndex).
RATE_CODES = {300: 3, 600: 4, 1200: 5, 2400: 6, 4800: 7, 9600: 8, 19200: 10, 38400: 12,
              57600: 13, 115200: 14, 230400: 15}
# Payload a flooding server sends before anything else: no 0xFF, so nothing to escape.
FLOOD = bytes(i % 251 for i in range(320 * 1024))

QUIRKS = {
    "none": "PortManager as it is",
    "baud1": "rate answers in one byte, an index into RATE_CODES",
    "baud8": "rate answers in eight bytes, the rate and four zeros",
    "no-stop": "stop-size requests are never answered",
    "keep-8-bits": "every data-size request is answered with 8",
    "reorder": "the line settings' answers to one read come in reverse order",
    "no-control": "SET-CONTROL requests are never answered",
    "flow-none": "every flow-control request is answered with 1 (no flow control)",
    "dtr-off": "every request for DTR on is answered with DTR off",
    "text-close": "after the client's negotiation: 'Port already in use', then close",
    "flood": "320 KiB of payload (FLOOD) before any negotiation",
    "close-after-settings": "close right after answering a stop-size that is not a query",
    "mute-sets": "from the first rate request that is not a query on, nothing more is sent",
    "slow-mute-sets": "as mute-sets, after 2 s without a word at the start of each connection",
}


def answer_code(data):
    return data[3] if len(data) > 3 and data.startswith(SB_ANSWER) else None


def rewrite(data, quirk):
    """The server's bytes as the quirk sends them; None to send nothing."""
    if quirk == "mute":
        return None
    code = answer_code(data)
    value = data[4:-2].replace(b"\xff\xff", b"\xff") if code is not None else b""
    if code == SET_BAUDRATE and quirk in ("baud1", "baud8"):
        rate = int.from_bytes(value[:4], "big")
        value = bytes([RATE_CODES.get(rate, 0)]) if quirk == "baud1" else value[:4] + bytes(4)
    elif code == SET_DATASIZE and quirk == "keep-8-bits":
        value = b"\x08"
    elif code == SET_STOPSIZE and quirk == "no-stop":
        return None
    elif code == SET_CONTROL and quirk == "no-control":
        return None
    elif code == SET_CONTROL and quirk == "dtr-off" and value[:1] == b"\x08":
        value = b"\x09"
    elif code == SET_CONTROL and quirk == "flow-none" and value[:1] not in (
            b"\x05", b"\x06", b"\x08", b"\x09", b"\x0b", b"\x0c"):
        value = b"\x01"
    else:
        return data
    return SB_ANSWER + bytes([code]) + value.replace(b"\xff", b"\xff\xff") + b"\xff\xf0"


def say(text):
    with out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


class DrivenSerial:
    """The attributes PortManager uses; settings are reported, lines are the test's."""

    def __init__(self):
        self._baud = 9600
        self._bytesize = 8
        self._parity = serial.PARITY_NONE
        self._stopbits = serial.STOPBITS_ONE
        self.refused_baud = None
        self.cts = self.dsr = self.ri = self.cd = False
        self._rts = self._dtr = self._brk = False
        self._xonxoff = self._rtscts = False
        self.write_through = None

    def _report(name):
        def get(self):
            return getattr(self, "_" + name)

        def set_(self, value):
            if name == "baud" and value == self.refused_baud:
                raise ValueError("refused")
            setattr(self, "_" + name, value)
            say("%s %s" % (name, int(value) if isinstance(value, bool) else value))

        return property(get, set_)

    baudrate = _report("baud")
    bytesize = _report("bytesize")
    parity = _report("parity")
    stopbits = _report("stopbits")
    rts = _report("rts")
    dtr = _report("dtr")
    break_condition = _report("brk")
    xonxoff = _report("xonxoff")
    rtscts = _report("rtscts")

    def write(self, data):
        say("data " + data.hex())

    def reset_input_buffer(self):
        say("purge-in")

    def reset_output_buffer(self):
        say("purge-out")


def without_modem_lines(call):
    """call(), or False where the device has no modem lines (a pty answers ENOTTY)."""
    try:
        return call()
    except OSError as e:
        if e.errno != errno.ENOTTY:
            raise
        return False


class LineSerial(serial.Serial):
    """A serial device that may be a pty: the lines it lacks read as off and are set as nothing,
    as servers in the field report them, instead of ending the connection."""

    def _update_dtr_state(self):
        without_modem_lines(super()._update_dtr_state)

    def _update_rts_state(self):
        without_modem_lines(super()._update_rts_state)

    def _reconfigure_port(self, force_update=False):
        # A pty keeps 8 data bits and no parity, and pyserial raises termios.error for them, which
        # PortManager does not catch (the connection would go unserved). ValueError is the refusal
        # it handles: it puts the old value back and answers it.
        try:
            super()._reconfigure_port(force_update)
        except termios.error as e:
            raise ValueError("the device refused the settings: %s" % e)

    cts = property(lambda self: without_modem_lines(lambda: serial.Serial.cts.fget(self)))
    dsr = property(lambda self: without_modem_lines(lambda: serial.Serial.dsr.fget(self)))
    ri = property(lambda self: without_modem_lines(lambda: serial.Serial.ri.fget(self)))
    cd = property(lambda self: without_modem_lines(lambda: serial.Serial.cd.fget(self)))


def forward_line(port, conn, pm):
    """Sends what the device receives to the client until the connection ends."""
    while not conn.closed:
        data = port.read(port.in_waiting or 1)
        if data:
            conn.send(b"".join(pm.escape(data)))


class Connection:
    def __init__(self, sock, quirk):
        self.sock = sock
        self.lock = threading.Lock()
        self.quirk = quirk
        self.held = None  # "reorder": the line settings' answers of the read being filtered
        self.closed = False

    def write(self, data):
        data = rewrite(bytes(data), self.quirk)
        if data is None:
            return
        with self.lock:
            if self.held is not None and answer_code(data) in (101, 102, 103, 104):
                self.held.append(data)
                return
            self.send(data)

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def hold(self):
        with self.lock:
            self.held = [] if self.quirk == "reorder" else None

    def release(self):
        with self.lock:
            held, self.held = self.held or [], None
            for data in reversed(held):
                self.send(data)


def settles_stop_size(data):
    """Whether the client's bytes hold a SET-STOPSIZE that is not a query."""
    at = data.find(b"\xff\xfa\x2c\x04")
    return at >= 0 and at + 4 < len(data) and data[at + 4] != 0


def sets_baud_rate(data):
    """Whether the client's bytes hold a SET-BAUDRATE that is not a query."""
    at = data.find(b"\xff\xfa\x2c\x01")
    return at >= 0 and data[at + 4:at + 8] not in (b"", bytes(4))


def main():
    line = sys.argv[sys.argv.index("--line") + 1] if "--line" in sys.argv else None
    port = LineSerial(line, timeout=0.1) if line else DrivenSerial()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say("port %d" % listener.getsockname()[1])
    state = {"pm": None, "conn": None, "reading": threading.Event(), "quirk": "none"}
    state["reading"].set()

    def spy_on_negotiation(pm):
        negotiate = pm._telnet_negotiate_option

        def spy(command, option):
            if option == rfc.COM_PORT_OPTION and command in (rfc.DO, rfc.DONT):
                say("client %s 44" % ("do" if command == rfc.DO else "dont"))
            negotiate(command, option)

        pm._telnet_negotiate_option = spy

    def serve():
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            quirk = state["quirk"]
            if quirk == "flood":
                sock.sendall(FLOOD)
            elif quirk == "slow-mute-sets":
                time.sleep(2.0)
            conn = Connection(sock, quirk)
            pm = rfc.PortManager(port, conn)
            spy_on_negotiation(pm)
            state["pm"], state["conn"] = pm, conn
            say("connected")
            if line:
                threading.Thread(target=forward_line, args=(port, conn, pm), daemon=True).start()
            suspended = False
            while True:
                state["reading"].wait()
                try:
                    data = sock.recv(4096)
                except OSError:
                    break
                if not data:
                    break
                if quirk in ("mute-sets", "slow-mute-sets") and sets_baud_rate(data):
                    conn.quirk = "mute"  # still reads, answers nothing from here on
                conn.hold()
                payload = bytes(b"".join(pm.filter(data)))
                conn.release()
                if quirk == "text-close" or (
                        quirk == "close-after-settings" and settles_stop_size(data)):
                    if quirk == "text-close":
                        conn.send(b"Port already in use\r\n")
                    sock.shutdown(socket.SHUT_RDWR)
                    break
                if payload:
                    port.write(payload)
                now = getattr(pm, "_remote_suspend_flow", False)
                if now != suspended:
                    suspended = now
                    say("flow suspend" if now else "flow resume")
            conn.closed = True
            say("disconnected")
            sock.close()

    threading.Thread(target=serve, daemon=True).start()

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        pm, conn = state["pm"], state["conn"]
        if cmd in ("cts", "dsr", "ri", "cd"):
            setattr(port, cmd, args[0] == "1")
            pm.check_modem_lines()
        elif cmd == "line":
            pm.rfc2217_send_subnegotiation(rfc.SERVER_NOTIFY_LINESTATE, bytes([int(args[0])]))
        elif cmd == "send":
            conn.write(b"".join(pm.escape(bytes.fromhex(args[0]))))
        elif cmd == "suspend":
            pm.rfc2217_send_subnegotiation(rfc.SERVER_FLOWCONTROL_SUSPEND)
        elif cmd == "resume":
            pm.rfc2217_send_subnegotiation(rfc.SERVER_FLOWCONTROL_RESUME)
        elif cmd == "stopread":
            state["reading"].clear()
        elif cmd == "startread":
            state["reading"].set()
        elif cmd == "refuse-baud":
            port.refused_baud = int(args[0])
        elif cmd == "set-baud":
            port._baud = int(args[0])
        elif cmd == "quirk":
            state["quirk"] = args[0] if args[0] in QUIRKS else "none"
        elif cmd == "close":
            conn.sock.shutdown(socket.SHUT_RDWR)
        say("ok " + cmd)


if __name__ == "__main__":
    main()
