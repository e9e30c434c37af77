#!/usr/bin/env python3
"""Runs testhost/kepclient.py against a qxkepserver on a free port."""
import contextlib
import importlib.util
import io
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
        # failure is answered with its code, and the structure with its
        # members. The client's main runs here: one interpreter for all.
        spec = importlib.util.spec_from_file_location("kepclient", client)
        kepclient = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(kepclient)

        def json(target, stdin, *args):
            out, saved = io.StringIO(), sys.stdin
            sys.stdin = io.TextIOWrapper(io.BytesIO(stdin.encode()))
            try:
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
                    status = kepclient.main(["--port", port, "--target-port", target, "--timeout", "3", "json"] +
                                            list(args))
            finally:
                sys.stdin = saved
            print(out.getvalue())
            return status, out.getvalue()

        failures = [
            ("", ["--no-nul", ""], "0x00000705"),
            ("", ["--no-nul", '{"symbol":"MAIN.i16"}'], "0x00000706"),
            ("", ['{"symbol":'], "0x00000700"),
            ("", ["[" * 65 + "]" * 65], "0x00000700"),
            (" " * (1 << 20) + "{}", ["-"], "0x00000705"),
            ("", ["--read-length", "4", '{"symbol":"MAIN.i16"}'], "0x00000705"),
        ]
        for target in ("851", "500"):
            for stdin, args, code in failures:
                status, out = json(target, stdin, *args)
                if status != 3 or "result: " + code not in out:
                    print("port %s, json %r: expected %s" % (target, args[-1][:20], code))
                    return 1
            status, out = json(target, "", '{"symbol":"MAIN.st"}')
            if status != 0 or 'answer: {"symbol":"MAIN.st","value":{"a":0,"b":0.0}}' not in out:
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
