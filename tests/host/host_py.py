"""A host application reduced to what tests/host/drive.sh asks of every
helper, here through host/python/updater_host.py (see tools/host_c.cpp).
Copied into an app folder, it finds the helper through PYTHONPATH."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "python"))
import updater_host  # noqa: E402


def out(*texts):
    for t in texts:
        sys.stdout.buffer.write(t.encode("utf-8", "surrogateescape") + b"\n")


def shown(path):
    """A path on one line: backslash, LF and CR as two characters each."""
    return path.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def main(argv):
    a = argv[1:]
    try:
        if len(a) in (4, 5) and a[0] == "start-update":
            updater_host.start_update(a[1], a[2], a[3], a[4] if len(a) == 5 else None)
        elif len(a) == 3 and a[0] == "start-restart":
            updater_host.start_restart(a[1], a[2])
        elif len(a) in (4, 5) and a[0] == "start-folder-update":
            updater_host.start_folder_update(a[1], a[2], a[3], a[4] if len(a) == 5 else None)
        elif len(a) in (2, 3) and a[0] == "outcome":
            o = updater_host.read_outcome(a[1], int(a[2]) if len(a) == 3 else None)
            out(o.name, o.line, shown(o.new_file), shown(o.target), "yes" if o.forced else "no",
                "yes" if o.closed else "no", "none" if o.log_time is None else "%d" % o.log_time,
                shown(o.kept_folder))
            return 0
        elif len(a) in (3, 4) and a[0] == "failed-before":
            out("yes" if updater_host.failed_before(a[1], a[2], a[3] if len(a) == 4 else None) else "no")
            return 0
        else:
            print("usage: host_py.py start-update U T N [V] | start-restart U F | outcome LOG [CP]"
                  " | failed-before U N [V] | start-folder-update U APP NEW [V]", file=sys.stderr)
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
    linger()
    return 0


def linger():
    """Shutting down, as an application does.  With HOST_WAIT_FOR_LOG set to
    a log's path: until that log holds two lines (the updater has looked for
    its parent), 30 s at most, so that the updater finds this process alive
    however slow the machine is."""
    log = os.environ.get("HOST_WAIT_FOR_LOG")
    if not log:
        time.sleep(0.5)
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
