#!/usr/bin/python3
"""A com port server for the remote-port tests: python3-serial's PortManager over a serial object
of this script's own, whose modem lines and line state the test drives.

Prints "port N" once listening on 127.0.0.1 (N chosen by the system), then serves one client at
a time. Commands on stdin, one per line, each answered with "ok <command>" when done:
  cts|dsr|ri|cd 0|1    set a modem line and notify the client
  line N               send NOTIFY-LINESTATE with the value N
  send HEX             send payload bytes
  suspend|resume       ask the client to stop / go on sending data
  stopread|startread   stop / go on reading the connection
  refuse-baud N        answer a request for rate N with the rate in force
  close                close the client's connection
Reports on stdout: "connected", "data HEX" (payload as received), and what the client set:
"baud N", "bytesize N", "parity X", "stopbits X", "dtr B", "rts B", "brk B", "rtscts B",
"xonxoff B", "purge-in", "purge-out", "flow suspend", "flow resume".
"""

import socket
import sys
import threading

import serial
import serial.rfc2217 as rfc

out_lock = threading.Lock()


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


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            try:
                self.sock.sendall(bytes(data))
            except OSError:
                pass


def main():
    port = DrivenSerial()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say("port %d" % listener.getsockname()[1])
    state = {"pm": None, "conn": None, "reading": threading.Event()}
    state["reading"].set()

    def serve():
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(sock)
            pm = rfc.PortManager(port, conn)
            state["pm"], state["conn"] = pm, conn
            say("connected")
            suspended = False
            while True:
                state["reading"].wait()
                try:
                    data = sock.recv(4096)
                except OSError:
                    break
                if not data:
                    break
                payload = bytes(b"".join(pm.filter(data)))
                if payload:
                    port.write(payload)
                now = getattr(pm, "_remote_suspend_flow", False)
                if now != suspended:
                    suspended = now
                    say("flow suspend" if now else "flow resume")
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
        elif cmd == "close":
            conn.sock.shutdown(socket.SHUT_RDWR)
        say("ok " + cmd)


if __name__ == "__main__":
    main()
