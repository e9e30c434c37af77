#!/usr/bin/env python3
"""A protocol client for qxkepserver's loopback bridge.

Frames are the 32-byte header followed by the data, little-endian, both ways.
The bridge stamps its own net id as the source of every frame sent here, so
the source address below is only a placeholder.

  python3 testhost/kepclient.py [--port N] state | info | read G O LEN |
      write G O HEX | rw G O RLEN HEX | notify G O MODE | handle NAME |
      json TEXT | save | load

"handle NAME" asks the symbol server for the handle of a symbol name
(read-write of index group 0xF003); "read 0xF005 H 2" then reads its value.
"save" and "load" send write control 7 and 8 to the control object on port
500, which saves or loads its retain data through the archive service.

Exit status: 0 answered with result 0, 3 answered with a failure, 1 no answer
(time-out or connection), 2 usage (argparse; also a request text
that cannot be read or encoded), 4 standard output closed or not
writable (nothing is sent when it is closed), 130 interrupted (Ctrl-C), 141
standard output's reader gone (e.g. | head).
"""
import sys

if __name__ == "__main__":
    # Ctrl-C from the first line on, the imports below included: one line and
    # 130, whatever the program was doing.
    import os
    import signal

    def interrupted(signum, frame):
        try:
            sys.stdout.flush()
        except BaseException:
            pass  # closed, full, or the signal came inside a write
        try:
            os.write(2, b"kepclient: interrupted\n")
        except OSError:
            pass
        os._exit(130)

    signal.signal(signal.SIGINT, interrupted)

import argparse
import math
import secrets
import os
import socket
import struct
import time

HEADER = struct.Struct("<6sH6sHHHIII")
FLAG_RESPONSE = 0x0001
FLAG_KEP = 0x0004
STATES = ["INVALID", "IDLE", "RESET", "INIT", "START", "RUN", "STOP", "SAVECFG", "LOADCFG",
          "POWERFAILURE", "POWERGOOD", "ERROR", "SHUTDOWN", "SUSPEND", "RESUME", "CONFIG", "RECONFIG"]


# The protocol's texts of its error codes, as the server's own table has them.
CODE_TEXTS = {
    0x700: "generic error", 0x701: "service is not supported by server", 0x702: "invalid indexGroup",
    0x703: "invalid indexOffset", 0x704: "reading/writing not permitted", 0x705: "parameter size not correct",
    0x706: "invalid parameter value(s)", 0x707: "device is not in a ready state", 0x708: "device is busy",
    0x709: "invalid context (must be InWindows)", 0x70A: "out of memory", 0x70B: "invalid parameter value(s)",
    0x70C: "not found (files, ...)", 0x70D: "syntax error in comand or file", 0x70E: "objects do not match",
    0x70F: "object already exists", 0x710: "symbol not found", 0x711: "symbol version invalid",
    0x712: "server is in invalid state", 0x713: "KepTransMode not supported",
    0x714: "Notification handle is invalid", 0x715: "Notification client not registered",
    0x716: "no more notification handles", 0x717: "size for watch to big", 0x718: "device not initialized",
    0x719: "device has a timeout", 0x71A: "query interface failed", 0x71B: "wrong interface required",
    0x71C: "class ID is invalid", 0x71D: "object ID is invalid", 0x71E: "request is pending",
    0x71F: "request is aborted", 0x720: "signal warning", 0x721: "invalid array index",
    0x722: "symbol not active -> release handle and try again", 0x723: "access denied",
    0x72C: "exception in device specific code", 0x733: "function ID is invalid", 0x734: "out of range",
    0x735: "invalid alignment", 0x736: "wrong platform level",
}
# Errors the router puts in a frame's header.
ROUTER_ERRORS = {
    7: "no such target: the port is not open, or the connection ended",
    11: "refused: only the router's own net id may send this command",
    14: "wrong payload length for this router command",
}


class OutputFailed(Exception):
    """Standard output did not take what was printed (a full disk, a descriptor not open for writing)."""


class ReaderGone(Exception):
    """Standard output's reader went away (| head); not an OSError, so never taken for the connection's."""


def to_stdout(write):
    try:
        write()
    except BrokenPipeError:
        raise ReaderGone()
    except OSError as e:
        raise OutputFailed(e.strerror or str(e))


def say(text):
    """A line on standard output."""
    to_stdout(lambda: print(text))


def warn(text):
    """A line on standard error, if there is one."""
    if sys.stderr is not None:
        try:
            print("kepclient: " + text, file=sys.stderr)
        except OSError:
            pass


class Parser(argparse.ArgumentParser):
    """argparse, whose help must reach standard output like any answer (argparse drops a failed write).
    No abbreviations, in the commands' options too: "--target 851" would be taken for an option it only starts."""

    def __init__(self, *args, **kwargs):
        kwargs["allow_abbrev"] = False
        super().__init__(*args, **kwargs)

    def print_help(self, file=None):
        if file is not None:
            return super().print_help(file)
        if sys.stdout is None:
            raise OutputFailed("standard output is closed")
        to_stdout(lambda: (sys.stdout.write(self.format_help()), sys.stdout.flush()))


def code_text(code, table=CODE_TEXTS):
    """ " (meaning)" of a known code, else nothing."""
    text = table.get(code)
    return " (%s)" % text if text else ""


def whole(text, top, what):
    """A whole number from 0 to top (decimal, or 0x hex); a value outside is
    refused, never cut to fit."""
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text)
    if not 0 <= value <= top:
        raise argparse.ArgumentTypeError("%r is not %s (0 to %d)" % (text, what, top))
    return value


def net_id(text):
    parts = text.split(".")
    if len(parts) != 6:
        raise argparse.ArgumentTypeError("a net id has six numbers: %r" % text)
    return bytes(whole(p, 0xFF, "a net id's number") for p in parts)


def number(text):
    return whole(text, 0xFFFFFFFF, "a 32-bit word")


def port(text):
    return whole(text, 0xFFFF, "a port number")


DAY = 86400


def seconds(text, what, zero_allowed):
    """A finite number of seconds, at most a day (a socket takes no more than
    a bounded time-out; nan, inf and 1e300 are no waiting time)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text)
    if not (math.isfinite(value) and (value >= 0 if zero_allowed else value > 0) and value <= DAY):
        raise argparse.ArgumentTypeError("%r is not %s (%s, at most %d seconds)" %
                                         (text, what, "0 or more" if zero_allowed else "above 0", DAY))
    return value


def timeout(text):
    return seconds(text, "a time-out", False)


def wait_time(text):
    return seconds(text, "a waiting time", True)


def encoded(codec, what):
    """A text argument as the bytes sent; one the codec cannot take (a
    character outside it, or bytes the locale could not decode) is refused."""
    def encode(text):
        try:
            return text.encode(codec)
        except UnicodeEncodeError:
            raise argparse.ArgumentTypeError("not %s: %r" % (what, text))
    return encode


def hex_bytes(text):
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not hex: %r" % text)


class NoTimeLeft(Exception):
    """The request's time-out passed."""


class Client:
    """One connection. Every wait of a request (connecting, sending, each part of the answer) ends at one
    deadline: a server that answers a byte at a time cannot stretch it."""

    def __init__(self, port, target_net, target_port, timeout):
        self.deadline = time.monotonic() + timeout
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.target = (target_net, target_port)
        # Not known in advance: another connection cannot answer ahead of the server.
        self.invoke = secrets.randbits(32)

    @staticmethod
    def left(deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise NoTimeLeft()
        return remaining

    def send(self, command, payload, deadline):
        self.invoke = (self.invoke + 1) & 0xFFFFFFFF
        header = HEADER.pack(self.target[0], self.target[1], bytes(6), 32905, command, FLAG_KEP,
                             len(payload), 0, self.invoke)
        self.sock.settimeout(self.left(deadline))
        try:
            self.sock.sendall(header + payload)
        except socket.timeout:
            raise NoTimeLeft()
        return self.invoke

    def read_exact(self, n, deadline):
        data = b""
        while len(data) < n:
            self.sock.settimeout(self.left(deadline))
            try:
                chunk = self.sock.recv(n - len(data))
            except socket.timeout:
                raise NoTimeLeft()
            if not chunk:
                raise ConnectionError("connection closed")
            data += chunk
        return data

    def receive(self, deadline):
        """The next frame before the deadline: (fields, data) or None."""
        try:
            fields = HEADER.unpack(self.read_exact(HEADER.size, deadline))
            return fields, self.read_exact(fields[6], deadline)
        except NoTimeLeft:
            return None

    def request(self, command, payload, deadline=None):
        """The answer to a request within the deadline (the client's own, set when it was made), or None."""
        deadline = self.deadline if deadline is None else deadline
        try:
            invoke = self.send(command, payload, deadline)
        except NoTimeLeft:
            return None
        while True:
            frame = self.receive(deadline)
            if frame is None:
                return None
            fields, data = frame
            # Only from where the request went: the bridge stamps every frame
            # with its sender's net id, so no other connection can be taken
            # for the server.
            if fields[5] & FLAG_RESPONSE and fields[8] == invoke and (fields[2], fields[3]) == self.target:
                return fields, data
            show_other(fields, data)


def show_other(fields, data):
    if fields[4] == 8 and not fields[5] & FLAG_RESPONSE:
        show_notification(data)
    else:
        say("frame: command %d flags 0x%04x invoke %d data %s" % (fields[4], fields[5], fields[8], data.hex()))


def show_notification(data):
    length = struct.unpack_from("<I", data)[0] if len(data) >= 4 else 0
    say("notification: %d bytes %s" % (length, data[4:4 + length].hex()))


def word(data, index):
    at = 4 * index
    return struct.unpack_from("<I", data, at)[0] if len(data) >= at + 4 else None


def show_result(data):
    result = word(data, 0)
    if result is None:
        say("result: none (%d data bytes)" % len(data))
        return 3
    say("result: 0x%08x%s" % (result, code_text(result)))
    return 0 if result == 0 else 3


def show_data(data):
    length = word(data, 1)
    if length is not None:
        body = data[8:8 + length]
        say("length: %d" % length)
        say("data: %s" % body.hex())


def main(argv):
    parser = Parser(description="Send one request to qxkepserver.")
    parser.add_argument("--port", type=port, default=47100, help="qxkepserver's TCP port (default 47100)")
    parser.add_argument("--net", type=net_id, default=net_id("127.0.0.1.1.1"), help="target net id")
    parser.add_argument("--target-port", type=port, default=None,
                        help="target router port (default 851; 500 for json, save and load)")
    parser.add_argument("--timeout", type=timeout, default=5.0,
                        help="seconds the request may take in all, its answer included")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("state", help="read state")
    sub.add_parser("info", help="read device info")
    p = sub.add_parser("handle", help="the symbol handle of NAME (index group 0xF003)")
    p.add_argument("name", type=encoded("latin-1", "a Latin-1 name"))
    def addressed(name, text, *fields):
        p = sub.add_parser(name, help=text)
        p.add_argument("group", type=number)
        p.add_argument("offset", type=number)
        for field, kind in fields:
            p.add_argument(field, type=kind)
        return p

    addressed("read", "read LEN bytes at index group G, offset O", ("length", number))
    addressed("write", "write the bytes HEX at G, O", ("data", hex_bytes))
    addressed("rw", "write HEX, then read RLEN bytes, at G, O", ("read_length", number), ("data", hex_bytes))
    p = sub.add_parser("json", help="a JSON request TEXT (index group 0xF070) to the control object on port 500")
    p.add_argument("text", type=encoded("utf-8", "UTF-8 text"), help="the request; - reads it from standard input")
    p.add_argument("--read-length", type=number, default=4096, help="room for the answer (default 4096)")
    p.add_argument("--no-nul", action="store_true", help="send the text without its final NUL")
    sub.add_parser("save", help="write control 7: the control object on port 500 saves its retain data")
    sub.add_parser("load", help="write control 8: the control object on port 500 loads its retain data")
    p = addressed("notify", "add a notification of mode MODE at G, O and show what arrives", ("mode", number))
    p.add_argument("--length", type=number, default=4, help="watched bytes (default 4)")
    p.add_argument("--cycle", type=number, default=0, help="cycle time")
    p.add_argument("--delay", type=number, default=0, help="maximum delay")
    p.add_argument("--wait", type=wait_time, default=2.0, help="seconds to show notifications")
    args = parser.parse_args(argv)
    if args.target_port is None:
        args.target_port = 500 if args.command in ("json", "save", "load") else 851

    if args.command == "json" and args.text == b"-":
        # Read before connecting: a request that cannot be read is not sent.
        try:
            if sys.stdin is None:
                raise OSError("standard input is closed")
            args.text = sys.stdin.buffer.read()
        except OSError as e:
            warn("cannot read the request from standard input: %s" % (e.strerror or e))
            return 2
    if sys.stdout is None:
        # Nobody would see the answer, not even of a write that changed something.
        warn("standard output is closed: nothing sent")
        return 4
    try:
        client = Client(args.port, args.net, args.target_port, args.timeout)
    except OSError as e:
        warn("cannot connect to 127.0.0.1:%d: %s" % (args.port, e))
        return 1

    if args.command == "state":
        command, payload = 4, b""
    elif args.command == "info":
        command, payload = 1, b""
    elif args.command in ("save", "load"):
        command, payload = 5, struct.pack("<HHI", 7 if args.command == "save" else 8, 0, 0)
    elif args.command == "handle":
        command, payload = 9, struct.pack("<IIII", 0xF003, 0, 4, len(args.name)) + args.name
    elif args.command == "read":
        command, payload = 2, struct.pack("<III", args.group, args.offset, args.length)
    elif args.command == "write":
        command, payload = 3, struct.pack("<III", args.group, args.offset, len(args.data)) + args.data
    elif args.command == "json":
        text = args.text
        if not args.no_nul:
            text += b"\0"
        command, payload = 9, struct.pack("<IIII", 0xF070, 0, args.read_length, len(text)) + text
    elif args.command == "rw":
        command = 9
        payload = struct.pack("<IIII", args.group, args.offset, args.read_length, len(args.data)) + args.data
    else:
        command = 6
        payload = struct.pack("<IIIIII16s", args.group, args.offset, args.length, args.mode, args.delay,
                              args.cycle, bytes(16))

    try:
        return converse(client, args, command, payload)
    except (OSError, ConnectionError) as e:
        warn(str(e))
        return 1


def converse(client, args, command, payload):
    """The request, its answer shown, and for a notification what arrives."""
    answer = client.request(command, payload)
    if answer is None:
        warn("no answer within %g s" % args.timeout)
        return 1
    fields, data = answer
    if fields[7] != 0:
        say("error: 0x%08x%s" % (fields[7], code_text(fields[7], ROUTER_ERRORS) or code_text(fields[7])))
        return 3
    say("payload: %s" % data.hex())
    status = show_result(data)
    if args.command == "state" and len(data) >= 8:
        state, device = struct.unpack_from("<HH", data, 4)
        say("state: %d (%s), device state %d" % (state, STATES[state] if state < len(STATES) else "?", device))
    elif args.command == "info" and len(data) >= 24:
        major, minor, build = struct.unpack_from("<BBH", data, 4)
        say("version: %d.%d.%d" % (major, minor, build))
        say("name: %s" % data[8:24].split(b"\0")[0].decode("latin-1"))
    elif args.command in ("read", "rw"):
        show_data(data)
    elif args.command == "json" and status == 0 and len(data) > 8:
        say("answer: %s" % data[8:].split(b"\0")[0].decode("utf-8", "replace"))
    elif args.command == "handle" and status == 0:
        handle = word(data, 2)
        if handle is None:
            warn("the answer holds no handle (%d data bytes)" % len(data))
            return 3
        say("handle: 0x%08x" % handle)
    elif args.command == "notify" and status == 0:
        handle = word(data, 1)
        say("handle: %s" % handle)
        deadline = time.monotonic() + args.wait
        while True:
            frame = client.receive(deadline)
            if frame is None:
                break
            show_other(*frame)
        if handle is not None:
            client.request(7, struct.pack("<I", handle), time.monotonic() + args.timeout)
    return status


def run(argv):
    """main, and what became of its output: a reader that went away ends it
    quietly (141), a write that failed is named (4)."""
    try:
        status = main(argv)
        if sys.stdout is not None:
            to_stdout(sys.stdout.flush)
        return status
    except ReaderGone:
        status = 141
    except OutputFailed as e:
        warn("cannot write to standard output: %s" % e)
        status = 4
    # What is left in the buffer cannot go anywhere; the flush at exit must not try again.
    if sys.stdout is not None:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return status


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
