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
        out = subprocess.run([sys.executable, client, "--port", port, "write", "0", "0", "CAFEBABE"],
                             capture_output=True, text=True, timeout=8)
        print(out.stdout, out.stderr)
        # The echo port answers with the request's own payload: group 0 reads as result 0.
        if out.returncode != 0 or "payload: 000000000000000004000000cafebabe" not in out.stdout:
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
