"""A host application reduced to what tests/host/drive.sh asks of every
helper, here through host/python/updater_host.py (see tools/host_c.cpp,
also for HOST_LINGER_MS, HOST_TWICE_MS and HOST_RECORD).  Copied into an
app folder, it finds the helper through PYTHONPATH."""
import io
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "python"))
import updater_host  # noqa: E402


def out(*texts):
    for t in texts:
        sys.stdout.buffer.write(t.encode("utf-8", "surrogateescape") + b"\n")


def record(line):
    path = os.environ.get("HOST_RECORD")
    if path:
        with open(path, "a", encoding="utf-8", newline="\n") as f:
            f.write(line + "\n")


def record_start(a):
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "version"),
                  encoding="utf-8") as f:
            version = f.readline().rstrip("\r\n")
    except OSError:
        version = "-"
    record("|".join(["start", version] + a))


def start_call(start):
    """The start call, made twice HOST_TWICE_MS apart when that is set; the
    first call's error counts, each result is recorded."""
    def one():
        try:
            start()
        except updater_host.NotStarted as e:
            record("call|%s" % {"busy": 4, "not writable": 3}.get(e.reason, 3))
            return e
        except updater_host.Refused as e:
            record("call|1")
            return e
        except OSError as e:
            record("call|2")
            return e
        record("call|0")
        return None
    first = one()
    twice = os.environ.get("HOST_TWICE_MS")
    if twice:
        time.sleep(int(twice) / 1000.0)
        one()
    if first is not None:
        raise first


def shown(path):
    """A path on one line: backslash, LF and CR as two characters each."""
    return path.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def fields(o):
    """The outcome's fields, as drive.sh compares them."""
    return [o.name, o.line, shown(o.new_file), shown(o.target), "yes" if o.forced else "no",
            "yes" if o.closed else "no", "none" if o.log_time is None else "%d" % o.log_time,
            shown(o.kept_folder), shown(o.kept_version), o.why]


def outcome_all(folder, out_path):
    """Every sample of FOLDER/index (tests/host/host_samples.cpp) read in
    this one process, each in the code page its row names: a row of fields
    apart by the byte 1F each, as host_node.js writes them."""
    rows = []
    with open(os.path.join(folder, "index"), encoding="utf-8") as index:
        for row in index.read().split("\n"):
            if not row:
                continue
            name, _, cp = row.split("\x1f")[:3]
            o = updater_host.read_outcome(os.path.join(folder, name), None if cp == "0" else int(cp))
            rows.append("\x1f".join([name] + fields(o)))
    with open(out_path, "wb") as f:
        f.write(("\n".join(rows) + "\n").encode("utf-8", "surrogateescape"))


def serve(folder):
    """The readers (outcome, failed-before) for the length of a test, in
    this one process: tests/host/lib.sh hands each call over as
    FOLDER/<id>.req (its arguments, NUL after each) and takes back <id>.out,
    <id>.err and, last, <id>.rc.  Ends once FOLDER/stop or FOLDER is gone,
    or after ten idle minutes."""
    idle = time.monotonic()
    while time.monotonic() - idle < 600:
        try:
            names = os.listdir(folder)
        except OSError:
            return 0
        if "stop" in names:
            return 0
        for n in sorted(x for x in names if x.endswith(".req")):
            at = os.path.join(folder, n[:-4])
            with open(os.path.join(folder, n), "rb") as f:
                a = f.read().decode("utf-8", "surrogateescape").split("\0")[:-1]
            os.unlink(os.path.join(folder, n))
            out, err = io.BytesIO(), io.BytesIO()
            if a and a[0] in ("outcome", "failed-before"):
                saved = sys.stdout, sys.stderr
                sys.stdout = io.TextIOWrapper(out, encoding="utf-8", errors="surrogateescape")
                sys.stderr = io.TextIOWrapper(err, encoding="utf-8", errors="surrogateescape")
                try:
                    rc = command(a)
                finally:
                    # Detached, or the wrappers close the buffers as they go.
                    for stream in (sys.stdout, sys.stderr):
                        stream.flush()
                        stream.detach()
                    sys.stdout, sys.stderr = saved
            else:
                err.write(b"serve: not a reader\n")
                rc = 64
            for ext, data in ((".out", out.getvalue()), (".err", err.getvalue())):
                with open(at + ext, "wb") as f:
                    f.write(data)
            with open(at + ".rc.new", "w", encoding="ascii") as f:
                f.write("%d\n" % rc)
            os.replace(at + ".rc.new", at + ".rc")
            idle = time.monotonic()
        time.sleep(0.02)
    return 0


def main(argv):
    a = argv[1:]
    record_start(a)
    # Started again by the updater: only that start is recorded (see
    # tools/host_c.cpp).
    if os.environ.get("HOST_RESTARTED"):
        return 0
    os.environ["HOST_RESTARTED"] = "1"
    if len(a) == 2 and a[0] == "serve":
        return serve(a[1])
    rc = command(a)
    if rc is None:
        linger()
        return 0
    return rc


def command(a):
    """One of drive.sh's commands: its exit code, or None when a start call
    went through and the host must now shut down as an application does."""
    try:
        # The publisher's key, when the test gives one.
        key = os.environ.get("HOST_PUBLIC_KEY") or None
        if len(a) in (4, 5) and a[0] == "start-update":
            start_call(lambda: updater_host.start_update(a[1], a[2], a[3], a[4] if len(a) == 5 else None,
                                                         public_key=key))
        elif len(a) == 6 and a[0] == "start-update-probation":
            start_call(lambda: updater_host.start_update(a[1], a[2], a[3], a[4], probation=int(a[5]),
                                                         public_key=key))
        elif len(a) == 2 and a[0] == "confirm":
            updater_host.confirm_update(a[1])
            return 0
        elif len(a) == 3 and a[0] == "start-restart":
            updater_host.start_restart(a[1], a[2])
        elif len(a) in (4, 5) and a[0] == "start-folder-update":
            start_call(lambda: updater_host.start_folder_update(a[1], a[2], a[3], a[4] if len(a) == 5 else None,
                                                                public_key=key))
        elif len(a) in (2, 3) and a[0] == "outcome":
            o = updater_host.read_outcome(a[1], int(a[2]) if len(a) == 3 else None)
            out(*fields(o))
            return 0
        elif len(a) == 3 and a[0] == "outcome-all":
            outcome_all(a[1], a[2])
            return 0
        elif len(a) in (3, 4) and a[0] == "failed-before":
            out("yes" if updater_host.failed_before(a[1], a[2], a[3] if len(a) == 4 else None) else "no")
            return 0
        else:
            print("usage: host_py.py start-update U T N [V] | start-restart U F | outcome LOG [CP]"
                  " | failed-before U N [V] | start-folder-update U APP NEW [V] | outcome-all DIR OUT",
                  file=sys.stderr)
            return 64
    except updater_host.Refused as e:
        print(e, file=sys.stderr)
        return 1
    except updater_host.NotStarted as e:
        print(e, file=sys.stderr)
        return 3
    except OSError as e:
        print(e, file=sys.stderr)
        return 2
    return None


def linger():
    """Shutting down, as an application does.  With HOST_WAIT_FOR_LOG set to
    a log's path: until that log holds two lines (the updater has looked for
    its parent), 30 s at most, so that the updater finds this process alive
    however slow the machine is."""
    log = os.environ.get("HOST_WAIT_FOR_LOG")
    if not log:
        time.sleep(int(os.environ.get("HOST_LINGER_MS") or 500) / 1000.0)
        return
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            with open(log, "rb") as f:
                if f.read().count(b"\n") >= 2:
                    return
        except OSError:
            pass
        time.sleep(0.1)


sys.exit(main(sys.argv))
