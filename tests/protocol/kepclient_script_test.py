#!/usr/bin/env python3
"""Runs testhost/kepclient.py against a qxkepserver on a free port.

  kepclient_script_test.py SERVER CLIENT           requests of every kind
  kepclient_script_test.py SERVER CLIENT retain    save, restart, load
  kepclient_script_test.py SERVER CLIENT own-folder the default archive folder, as root and as another user
  kepclient_script_test.py SERVER CLIENT failures  closed and failing descriptors, bad time-outs, Ctrl-C
"""
import contextlib
import importlib.util
import io
import os
import re
import resource
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time


@contextlib.contextmanager
def serving(server, *args, preexec_fn=None, env=None):
    """A qxkepserver on a free port; its port as text, None when it printed none."""
    proc = subprocess.Popen([server, "--port", "0"] + list(args), stdout=subprocess.PIPE, text=True,
                            preexec_fn=preexec_fn, env=env)
    try:
        port = None
        for line in proc.stdout:
            print(line, end="")
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                port = m.group(1)
                break
        if port is None:
            print("qxkepserver printed no address")
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=60)


def runner(client, port):
    def run(*args, stdin=None):
        out = subprocess.run([sys.executable, client, "--port", port] + list(args),
                             capture_output=True, text=True, timeout=60, input=stdin)
        print(out.stdout, out.stderr)
        return out
    return run


def retain(server, client):
    """The control object's value saved, the server restarted on the same folder, the value loaded."""
    with tempfile.TemporaryDirectory() as top:
        folder = os.path.join(top, "archive")
        with serving(server, "--archive-dir", folder, "--retain-mode", "2") as port:
            if port is None:
                return 1
            run = runner(client, port)
            empty = run("load")
            if empty.returncode != 3 or "result: 0x0000070c" not in empty.stdout:
                print("a load before any save finds nothing")
                return 1
            if run("--target-port", "500", "write", "0xF100", "4", "efbeadde").returncode != 0:
                return 1
            save = run("save")
            if save.returncode != 0 or "result: 0x00000000" not in save.stdout:
                return 1
        if os.listdir(folder) != ["QXKEPSERVER.retain"]:
            print("the folder holds", os.listdir(folder))
            return 1
        with serving(server, "--archive-dir", folder, "--retain-mode", "2") as port:
            if port is None:
                return 1
            run = runner(client, port)
            if "data: 00000000" not in run("--target-port", "500", "read", "0xF100", "4", "4").stdout:
                return 1
            if run("load").returncode != 0:
                return 1
            if "data: efbeadde" not in run("--target-port", "500", "read", "0xF100", "4", "4").stdout:
                print("the load did not bring the value back")
                return 1
            # A name that leaves the folder gets no handle, and no file.
            escape = run("--target-port", "10000", "write", "100", "3", b"../escaped\0".hex())
            if escape.returncode != 3 or "result: 0xffffffff" not in escape.stdout:
                return 1
            if os.path.exists(os.path.join(top, "escaped.retain")) or os.listdir(folder) != ["QXKEPSERVER.retain"]:
                print("a file was made for a name that leaves the folder")
                return 1
        # Past a file-size limit a save fails with its code, the file stays
        # whole, and the server goes on serving.
        before = open(os.path.join(folder, "QXKEPSERVER.retain"), "rb").read()
        limit = len(before) // 2

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        with serving(server, "--archive-dir", folder, "--retain-mode", "2", preexec_fn=small_files) as port:
            if port is None:
                return 1
            run = runner(client, port)
            if run("--target-port", "500", "write", "0xF100", "4", "01020304").returncode != 0:
                return 1
            save = run("save")
            if save.returncode != 3 or "result: 0x00000000" in save.stdout:
                print("a save past the file-size limit must fail")
                return 1
            if run("state").returncode != 0:
                print("the server ended with the save")
                return 1
        if open(os.path.join(folder, "QXKEPSERVER.retain"), "rb").read() != before:
            print("the failed save changed the file")
            return 1
    return 0


def own_folder(server, client):
    """The default archive folder is the user's own, as root and as another user: made private, never
    another user's or reached through a link, nothing written through a link planted in it. A named
    folder the user may not write keeps the server from starting; a save the archive cannot take (the
    folder turned so while it runs) fails, exit 3."""
    root = os.geteuid() == 0
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        temp = os.path.join(top, "tmp")
        os.mkdir(temp)
        os.chmod(temp, 0o1777)
        victim = os.path.join(top, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        env = dict(os.environ, TMPDIR=temp)
        for uid in [None] + ([65534] if root else []):
            me = os.geteuid() if uid is None else uid
            print("as uid", me)
            own = os.path.join(temp, "qxkepserver-archive-%d" % me)
            with serving(server, "--retain-mode", "2", preexec_fn=as_user(uid), env=env) as port:
                if port is None:
                    return 1
                run = runner(client, port)
                if run("--target-port", "500", "write", "0xF100", "4", "efbeadde").returncode != 0:
                    return 1
                if run("save").returncode != 0 or run("load").returncode != 0:
                    return 1
            st = os.lstat(own)
            if not stat.S_ISDIR(st.st_mode) or st.st_uid != me or stat.S_IMODE(st.st_mode) != 0o700:
                print("the default folder is not the user's own and private:", oct(st.st_mode), st.st_uid)
                return 1
            if os.listdir(own) != ["QXKEPSERVER.retain"]:
                print("the default folder holds", os.listdir(own))
                return 1
            # What another user made there first, or a link, keeps the server from starting.
            shutil.rmtree(own)
            elsewhere = os.path.join(top, "elsewhere-%d" % me)
            os.mkdir(elsewhere)
            os.chown(elsewhere, me, me)
            planted = [("a link to a folder of its own", None)]
            if root:
                planted.append(("another user's folder with a link in it", 0 if me != 0 else 65534))
            for what, other in planted:
                if other is None:
                    os.symlink(elsewhere, own)
                else:
                    os.mkdir(own)
                    os.symlink(victim, os.path.join(own, "QXKEPSERVER.retain.partial1"))
                    os.chown(own, other, other)
                started = subprocess.run([server, "--port", "0", "--retain-mode", "1"], capture_output=True,
                                         text=True, timeout=60, env=env, preexec_fn=as_user(uid))
                if started.returncode != 1 or "cannot use the archive folder" not in started.stderr:
                    print(what, ": the server started:", started.returncode, started.stdout, started.stderr)
                    return 1
                if os.listdir(elsewhere) or open(victim).read() != "keep":
                    print(what, ": something was written through it")
                    return 1
                if os.path.islink(own):
                    os.remove(own)
                else:
                    shutil.rmtree(own)
        # A named folder the user may not write keeps the server from starting, named.
        closed = os.path.join(top, "closed")
        os.mkdir(closed)
        user = 65534 if root else None
        if not root:
            os.chmod(closed, 0o555)
        started = subprocess.run([server, "--port", "0", "--archive-dir", closed], capture_output=True, text=True,
                                 timeout=60, preexec_fn=as_user(user))
        if started.returncode != 1 or "cannot use the archive folder %s: no file can be made in it" % closed \
                not in started.stderr:
            print("a folder the user may not write: the server started:", started.returncode, started.stderr)
            return 1
        # One that turns so while the server runs: the save gets no handle and says so.
        os.chmod(closed, 0o755)
        if root:
            os.chown(closed, 65534, 65534)
        with serving(server, "--archive-dir", closed, "--retain-mode", "1", preexec_fn=as_user(user)) as port:
            if port is None:
                return 1
            os.chmod(closed, 0o555)
            save = runner(client, port)("save")
            if save.returncode != 3 or "result: 0x00000704" not in save.stdout:
                print("a save into a folder the user may not write must fail")
                return 1
        if os.listdir(closed):
            return 1
    return 0


def has_socket(pid):
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(folder, name)).startswith("socket:"):
                return True
        except OSError:
            pass
    return False


def unwritable_output(server):
    """A standard output that cannot be written is said, with code 1; the server does not go on unheard."""
    with tempfile.TemporaryDirectory() as folder:
        readonly = os.path.join(folder, "readonly")
        open(readonly, "w").close()
        outputs = [(readonly, os.O_RDONLY, "Bad file descriptor")]
        if os.path.exists("/dev/full"):
            outputs.append(("/dev/full", os.O_WRONLY, "No space left on device"))
        for path, mode, reason in outputs:
            for args in (["--port", "0", "--archive-dir", folder], ["--version"], ["--help"]):
                fd = os.open(path, mode)
                try:
                    proc = subprocess.Popen([server] + args, stdout=fd, stderr=subprocess.PIPE, text=True)
                finally:
                    os.close(fd)
                try:
                    _, err = proc.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()
                    print("standard output %s, %s: still running" % (path, args))
                    return 1
                if proc.returncode != 1 or "qxkepserver: cannot write to standard output: %s\n" % reason not in err:
                    print("standard output %s, %s:" % (path, args), proc.returncode, err)
                    return 1
    return 0


def finished(proc, what):
    """Its exit code, standard output and standard error once it ended (what of them is in a pipe); None after
    60 s (it is killed)."""
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        print("%s: still running" % what)
        return None, "", ""
    return proc.returncode, out or "", err or ""


def lines_until_listening(stream):
    """The start-up lines up to the address; False when it printed none."""
    for line in stream:
        if "listening on 127.0.0.1:" in line:
            return True
    return False


def as_user(uid, first=None):
    """What a child runs before its program: first, then with uid's rights only (None: as it is)."""
    def preexec():
        if first:
            first()
        if uid is not None:
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
    return preexec


def python_for(uid):
    """An interpreter the user may run: this one, else the system's; None when there is none."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        try:
            if subprocess.run([candidate, "-c", ""], preexec_fn=as_user(uid)).returncode == 0:
                return candidate
        except OSError:
            pass
    return None


def open_to_all(folder):
    os.chmod(folder, 0o777)
    return folder


def server_descriptors(server, uid):
    """A closed standard output or error is refused at start, with the reason on the other; a closed standard
    input is no matter. The closing line: a reader gone is no failure, a line cut short by a file-size limit is."""
    with tempfile.TemporaryDirectory() as folder:
        open_to_all(folder)
        start = [server, "--port", "0", "--archive-dir", os.path.join(folder, "archive")]
        for args, closed, reason in ((start, 1, "qxkepserver: standard output is closed: not started\n"),
                                     (start, 2, "qxkepserver: standard error is closed: not started\n"),
                                     ([server, "--help"], 1, "qxkepserver: standard output is closed\n"),
                                     ([server, "--version"], 1, "qxkepserver: standard output is closed\n")):
            other = subprocess.PIPE
            proc = subprocess.Popen(args, stdout=other, stderr=other, text=True,
                                    preexec_fn=as_user(uid, lambda fd=closed: os.close(fd)))
            code, out, err = finished(proc, args)
            said = out if closed == 2 else err
            if code != 1 or said != reason:
                print("%s with descriptor %d closed:" % (args[1], closed), code, repr(said))
                return 1

        proc = subprocess.Popen(start, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                preexec_fn=as_user(uid, lambda: os.close(0)))
        if not lines_until_listening(proc.stdout):
            print("a closed standard input: no address")
            proc.kill()
            return 1
        proc.terminate()
        code, out, err = finished(proc, "closed standard input")
        if code != 0 or out != "qxkepserver: stopped\n" or err:
            print("a closed standard input:", code, err)
            return 1

        proc = subprocess.Popen(start, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                preexec_fn=as_user(uid))
        if not lines_until_listening(proc.stdout):
            proc.kill()
            return 1
        proc.stdout.close()  # the reader goes away
        proc.terminate()
        code, _, err = finished(proc, "reader gone")
        if code != 0 or err:
            print("the reader gone before the closing line:", code, err)
            return 1

        # The limit lowered to what it wrote: not a byte of the closing line fits.
        log = os.path.join(folder, "log")
        with open(log, "w") as out:
            proc = subprocess.Popen(start, stdout=out, stderr=subprocess.PIPE, text=True, preexec_fn=as_user(uid))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and "listening on" not in open(log).read():
            time.sleep(0.01)
        size = os.path.getsize(log)
        # Lowered by a process of the server's user: another user's limits are not everyone's to change.
        subprocess.run([python_for(uid), "-c", "import resource, sys\n"
                        "resource.prlimit(int(sys.argv[1]), resource.RLIMIT_FSIZE, (int(sys.argv[2]),) * 2)",
                        str(proc.pid), str(size)], check=True, preexec_fn=as_user(uid))
        proc.terminate()
        code, _, err = finished(proc, "file-size limit")
        if code != 1 or err != "qxkepserver: cannot write its closing line to standard output: File too large\n":
            print("the closing line past a file-size limit:", code, err)
            return 1
    return 0


def client_failures(client, port, uid):
    """kepclient.py: each failure one line on standard error with its exit code, never a traceback."""
    python = python_for(uid)
    if python is None:
        print("no Python interpreter the user %d may run: its client cases are skipped" % uid)
        return 0

    def client_run(args, **kw):
        proc = subprocess.Popen([python, client, "--port", port] + args, stdout=kw.pop("stdout", subprocess.PIPE),
                                stderr=subprocess.PIPE, text=True, preexec_fn=as_user(uid, kw.pop("preexec_fn", None)),
                                **kw)
        code, _, err = finished(proc, args)
        return code, err

    for value in ("-1", "nan", "inf", "1e300", "0"):
        code, err = client_run(["--timeout", value, "state"])
        if code != 2 or "is not a time-out (above 0, at most 86400 seconds)" not in err or "Traceback" in err:
            print("--timeout", value, code, err)
            return 1
    # A request text that cannot be sent as it is: refused before connecting.
    unreadable = lambda: os.dup2(os.open(os.devnull, os.O_WRONLY), 0)
    for args, stdin_setup, reason in (
            (["handle", "\u20ac"], None, "argument name: not a Latin-1 name: '\u20ac'"),
            (["handle", b"\xff"], None, "argument name: not a Latin-1 name: '\\udcff'"),
            (["json", b"\xff"], None, "argument text: not UTF-8 text: '\\udcff'"),
            (["json", "-"], lambda: os.close(0), "cannot read the request from standard input: standard input is "
                                                 "closed"),
            (["json", "-"], unreadable, "cannot read the request from standard input: Bad file descriptor")):
        code, err = client_run(args, preexec_fn=stdin_setup)
        if code != 2 or reason not in err or "Traceback" in err:
            print(args, code, err)
            return 1
    if os.path.exists("/dev/full"):
        with open("/dev/full", "w") as full:
            code, err = client_run(["state"], stdout=full)
        if code != 4 or err != "kepclient: cannot write to standard output: No space left on device\n":
            print(">/dev/full:", code, err)
            return 1
    # Its help is an answer too (argparse alone drops a write that failed).
    for args in (["--help"], ["notify", "-h"]):
        for closed in (False, True):
            if closed:
                code, err = client_run(args, preexec_fn=lambda: os.close(1))
            elif os.path.exists("/dev/full"):
                with open("/dev/full", "w") as full:
                    code, err = client_run(args, stdout=full)
            else:
                continue
            reason = "standard output is closed" if closed else "No space left on device"
            if code != 4 or err != "kepclient: cannot write to standard output: %s\n" % reason:
                print(args, ">&-" if closed else ">/dev/full", code, err)
                return 1
    # Nothing is sent when nobody could see the answer: the value stays.
    code, err = client_run(["--target-port", "500", "write", "0xF100", "4", "01020304"],
                           preexec_fn=lambda: os.close(1))
    if code != 4 or err != "kepclient: standard output is closed: nothing sent\n":
        print(">&-:", code, err)
        return 1
    proc = subprocess.run([sys.executable, client, "--port", port, "--target-port", "500", "read", "0xF100", "4",
                           "4"], capture_output=True, text=True, timeout=60)
    if "data: 01020304" in proc.stdout:
        print("a request was sent although its answer could not be shown")
        return 1

    # Ctrl-C while its imports run: a module of the shim folder takes the place
    # of one the client imports, says it runs and waits there.
    with tempfile.TemporaryDirectory() as shim:
        open_to_all(shim)
        ready = os.path.join(shim, "ready")
        with open(os.path.join(shim, "argparse.py"), "w") as f:
            f.write("import os, time\nopen(os.environ['QX_READY'], 'w').close()\nwhile True:\n    time.sleep(1)\n")
        env = dict(os.environ, PYTHONPATH=shim, QX_READY=ready)
        proc = subprocess.Popen([python, client, "state"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env,
                                preexec_fn=as_user(uid, lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not os.path.exists(ready):
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        code, _, err = finished(proc, "Ctrl-C while starting")
        if code != 130 or err != "kepclient: interrupted\n":
            print("Ctrl-C while starting:", code, err)
            return 1
    return 0


def command_lines(server, client, port):
    """What qxkepserver and kepclient.py tell of a wrong start, a port in use, an unwritable output, Ctrl-C and a
    closed pipe."""
    for args, words in ((["--port", "99999"], "--port '99999' is not a port number"),
                        (["--retain-mode=7"], "--retain-mode '7' is not a retain mode"),
                        (["--prot", "1"], "unknown flag '--prot'")):
        out = subprocess.run([server] + args, capture_output=True, text=True, timeout=60)
        if out.returncode != 2 or words not in out.stderr:
            print(args, out.returncode, out.stderr)
            return 1
    with tempfile.TemporaryDirectory() as folder:
        taken = subprocess.run([server, "--port", port, "--archive-dir", folder], capture_output=True, text=True,
                               timeout=60)
    if taken.returncode != 1 or "cannot listen on 127.0.0.1:%s: Address already in use" % port not in taken.stderr:
        print("a port in use:", taken.returncode, taken.stderr)
        return 1
    if unwritable_output(server) != 0:
        return 1
    # Ctrl-C while the client waits for an answer that never comes.
    waiting = subprocess.Popen([sys.executable, client, "--port", port, "--target-port", "100", "--timeout", "20",
                                "state"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # Once its socket is open the client is in its request, however slowly it started.
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not has_socket(waiting.pid):
        time.sleep(0.01)
    time.sleep(0.2)
    waiting.send_signal(signal.SIGINT)
    _, err = waiting.communicate(timeout=60)
    if waiting.returncode != 130 or "Traceback" in err:
        print("Ctrl-C:", waiting.returncode, err)
        return 1
    # A reader that went away before the answer was printed.
    reader = subprocess.Popen([sys.executable, client, "--port", port, "state"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    reader.stdout.close()
    err = reader.stderr.read()
    reader.wait(timeout=60)
    if reader.returncode != 141 or "Traceback" in err:
        print("closed pipe:", reader.returncode, err)
        return 1
    return 0


def answer_deadline(client):
    """--timeout is the request's in all: a server that drips an answer a byte at a time, for ever, is given up
    on when it runs out (a limit on each read would wait for ever)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    stop = threading.Event()

    def drip():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            # An answer's header announcing a gigabyte, then its bytes one by one.
            header = struct.pack("<6sH6sHHHIII", bytes(6), 0, bytes(6), 851, 4, 0x0005, 1 << 30, 0, 0x4B01)
            try:
                conn.sendall(header)
                while not stop.is_set():
                    conn.sendall(b"\0")
                    time.sleep(0.1)
            except OSError:
                pass  # the client left

    dripper = threading.Thread(target=drip)
    dripper.start()
    try:
        proc = subprocess.Popen([sys.executable, client, "--port", str(listener.getsockname()[1]), "--timeout", "1",
                                 "state"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        code, _, err = finished(proc, "an answer dripping in")
    finally:
        stop.set()
        listener.close()
        dripper.join()
    if code != 1 or err != "kepclient: no answer within 1 s\n":
        print("an answer dripping in:", code, err)
        return 1
    return 0


def one_request(client, args, answers):
    """kepclient.py against a stand-in server that reads one request and sends answers(request header fields):
    (exit code, standard output, standard error)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    header = struct.Struct("<6sH6sHHHIII")

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(8)
            try:
                data = b""
                while len(data) < header.size:
                    chunk = conn.recv(header.size - len(data))
                    if not chunk:
                        return
                    data += chunk
                fields = header.unpack(data)
                for source_net, source_port, invoke, payload in answers(fields):
                    conn.sendall(header.pack(fields[2], fields[3], source_net, source_port, fields[4], 0x0005,
                                             len(payload), 0, invoke) + payload)
                conn.recv(1)  # until the client leaves
            except OSError:
                pass

    server = threading.Thread(target=serve)
    server.start()
    try:
        proc = subprocess.Popen([sys.executable, client, "--port", str(listener.getsockname()[1]), "--timeout", "3"] +
                                args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        code, out, err = finished(proc, " ".join(args))
    finally:
        listener.close()
        server.join()
    return code, out, err


def answers_of_others(client):
    """kepclient.py takes the answer to its own request only: one from another address (another connection the
    bridge stamped), or under an invoke id it did not send, is shown as another frame, never as the answer. A
    handle answer too short to hold one is one line and exit 3; an abbreviated option is refused."""
    forged = struct.pack("<I", 0x0DF0AD0B)
    real = struct.pack("<IBBH16s", 0, 3, 1, 7, b"QXKEPSERVER")

    def mixed(fields):
        target_net, target_port, invoke = fields[0], fields[1], fields[8]
        return [(bytes([10, 0, 0, 9, 1, 1]), target_port, invoke, forged),
                (target_net, target_port ^ 1, invoke, forged),
                (target_net, target_port, (invoke + 1) & 0xFFFFFFFF, forged),
                (target_net, target_port, 0x4B01 if invoke != 0x4B01 else 0x4B02, forged),
                (target_net, target_port, invoke, real)]
    code, out, err = one_request(client, ["info"], mixed)
    if code != 0 or "payload: " + forged.hex() in out or "payload: " + real.hex() not in out:
        print("answers of others:", code, out, err)
        return 1
    code, out, err = one_request(client, ["handle", "MAIN.i16"],
                                 lambda f: [(f[0], f[1], f[8], struct.pack("<II", 0, 4))])
    if code != 3 or "Traceback" in err or len(err.splitlines()) != 1:
        print("a short handle answer:", code, out, err)
        return 1
    out = subprocess.run([sys.executable, client, "--port", "1", "--target", "851", "save"], capture_output=True,
                         text=True, timeout=60)
    if out.returncode != 2:
        print("--target taken for --target-port:", out.returncode, out.stdout, out.stderr)
        return 1
    return 0


def thread_limits(server):
    """A server that cannot start one of its threads (a process limit of its user) says why on standard error,
    prints no address, and exits 1, whichever thread it is. Root only: the limit is that of a user of the test's
    own, whose threads no other process counts (root's are not limited)."""
    if os.geteuid() != 0:
        return 0
    uid = 2000000000 + os.getpid() % 1000000
    with tempfile.TemporaryDirectory() as folder:
        open_to_all(folder)
        for limit in (1, 2, 3, 4):
            proc = subprocess.Popen([server, "--port", "0", "--archive-dir", os.path.join(folder, "archive")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    preexec_fn=as_user(uid, lambda limit=limit: resource.setrlimit(
                                        resource.RLIMIT_NPROC, (limit, limit))))
            code, out, err = finished(proc, "%d threads at most" % limit)
            if code != 1 or out or "qxkepserver: " not in err or "Resource temporarily unavailable" not in err:
                print("%d threads at most:" % limit, code, repr(out), err)
                return 1
    return 0


def main(server, client):
    with tempfile.TemporaryDirectory() as folder, serving(server, "--archive-dir", folder) as port:
        if port is None:
            return 1
        run = runner(client, port)

        # The symbol server on 851: state {0, 0, 0}; a write to a group it does not serve is 0x701.
        state = run("state")
        if state.returncode != 0 or "payload: 0000000000000000" not in state.stdout:
            return 1
        write = run("write", "0", "0", "CAFEBABE")
        if write.returncode != 3 or "result: 0x00000701 (service is not supported by server)" not in write.stdout:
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
        # Shown for 3 s: MAIN.d changes every 100 ms, also on a loaded machine.
        notify = run("notify", "0xF005", d.group(1) if d else "0", "4", "--delay", "100", "--wait", "3")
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
        # A value outside its field is refused (argparse's exit 2), never cut to fit.
        for args, words in ((["--target-port", "70000", "state"], "'70000' is not a port number"),
                            (["--net", "300.0.0.1.1.1", "state"], "'300' is not a net id's number"),
                            (["read", "0x4020", "0", "-1"], "'-1' is not a 32-bit word"),
                            (["read", "0x1FFFFFFFF", "0", "4"], "'0x1FFFFFFFF' is not a 32-bit word"),
                            (["read", "0x4020", "0", "four"], "not a whole number: 'four'")):
            err = io.StringIO()
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
                try:
                    status = kepclient.main(["--port", port] + args)
                except SystemExit as e:
                    status = e.code
            if status != 2 or words not in err.getvalue():
                print(args, status, err.getvalue())
                return 1
        silent = subprocess.run([sys.executable, client, "--port", port, "--target-port", "100", "--timeout", "0.3",
                                 "state"], capture_output=True, text=True, timeout=60)
        if silent.returncode != 1:
            print("a silent port must time out:", silent.stdout, silent.stderr)
            return 1
        if answer_deadline(client) != 0 or answers_of_others(client) != 0:
            return 1
        # The archive service answers what it does not serve.
        archive = run("--target-port", "10000", "state")
        if archive.returncode != 3 or "result: 0x00000701" not in archive.stdout:
            return 1
        return command_lines(server, client, port)


def failures(server, client):
    with tempfile.TemporaryDirectory() as folder, serving(server, "--archive-dir", folder) as port:
        if port is None:
            return 1
        # As this user and, for root, as an unprivileged one.
        for uid in [None] + ([65534] if os.geteuid() == 0 else []):
            if server_descriptors(server, uid) or client_failures(client, port, uid):
                print("as uid", uid if uid is not None else os.geteuid())
                return 1
        return thread_limits(server)


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[3] == "retain":
        sys.exit(retain(sys.argv[1], sys.argv[2]))
    if len(sys.argv) > 3 and sys.argv[3] == "own-folder":
        sys.exit(own_folder(sys.argv[1], sys.argv[2]))
    if len(sys.argv) > 3 and sys.argv[3] == "failures":
        sys.exit(failures(sys.argv[1], sys.argv[2]))
    sys.exit(main(sys.argv[1], sys.argv[2]))
