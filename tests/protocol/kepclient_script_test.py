#!/usr/bin/env python3
"""Runs testhost/kepclient.py against a qxkepserver on a free port."""
import re
import subprocess
import sys


def main(server, client):
    proc = subprocess.Popen([server, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        port = None
        for line in proc.stdout:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                port = m.group(1)
                break
        if port is None:
            print("qxkepserver printed no address")
            return 1
        def run(*args, stdin=None):
            out = subprocess.run([sys.executable, client, "--port", port] + list(args),
                                 capture_output=True, text=True, timeout=8, input=stdin)
            print(out.stdout, out.stderr)
            return out

        # The symbol server on 851: state {0, 0, 0}; a write to a group it does not serve is 0x701.
        state = run("state")
        if state.returncode != 0 or "payload: 0000000000000000" not in state.stdout:
            return 1
        write = run("write", "0", "0", "CAFEBABE")
        if write.returncode != 3 or "result: 0x00000701" not in write.stdout:
            return 1
        # A name to a handle, its value by handle, and a notification of it.
        handle = run("handle", "MAIN.i16")
        m = re.search(r"handle: (0x[0-9a-f]{8})", handle.stdout)
        if handle.returncode != 0 or not m:
            return 1
        value = run("read", "0xF005", m.group(1), "2")
        if value.returncode != 0 or "data: 0700" not in value.stdout:
            return 1
        d = re.search(r"handle: (0x[0-9a-f]{8})", run("handle", "MAIN.d").stdout)
        notify = run("notify", "0xF005", d.group(1) if d else "0", "4", "--delay", "100", "--wait", "0.5")
        if notify.returncode != 0 or "handle: 1" not in notify.stdout or "notification:" not in notify.stdout:
            return 1
        if run("handle", "MAIN.none").returncode != 3:
            return 1
        # JSON requests on the symbol server and on the control object: each
        # failure is answered with its code, and the structure with its members.
        def json(*args):
            return ["--timeout", "3", "json"] + list(args)
        cases = [
            (json("--no-nul", ""), None, "0x00000705"),
            (json("--no-nul", '{"symbol":"MAIN.i16"}'), None, "0x00000706"),
            (json('{"symbol":'), None, "0x00000700"),
            (json("[" * 65 + "]" * 65), None, "0x00000700"),
            (json("-"), " " * (1 << 20) + "{}", "0x00000705"),
            (json("--read-length", "4", '{"symbol":"MAIN.i16"}'), None, "0x00000705"),
            (json('{"symbol":"MAIN.st"}'), None, None),
        ]
        # All at once, on both ports: each is a client of its own.
        children = [(target, args, code,
                     subprocess.Popen([sys.executable, client, "--port", port, "--target-port", target] + args,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True), stdin)
                    for target in ("851", "500") for args, stdin, code in cases]
        for target, args, code, child, stdin in children:
            out, err = child.communicate(stdin, timeout=8)
            print(out, err)
            answered = 'answer: {"symbol":"MAIN.st","value":{"a":0,"b":0.0}}' in out
            if (child.returncode, answered if code is None else "result: " + code in out) != (3 if code else 0, True):
                print("port %s, %r: expected %s" % (target, args[3:4], code or "the structure's members"))
                return 1
        silent = subprocess.run([sys.executable, client, "--port", port, "--target-port", "10000", "--timeout", "0.3",
                                 "state"], capture_output=True, text=True, timeout=8)
        if silent.returncode != 1:
            print("a silent port must time out:", silent.stdout, silent.stderr)
            return 1
        return 0
    finally:
        proc.terminate()
        proc.wait(timeout=5)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
