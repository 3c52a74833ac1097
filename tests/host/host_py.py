"""A host application reduced to what tests/host/drive.sh asks of every
helper, here through host/python/updater_host.py (see tools/host_c.cpp)."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "host", "python"))
import updater_host  # noqa: E402


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "start-update":
            updater_host.start_update(argv[2], argv[3], argv[4])
        elif len(argv) == 4 and argv[1] == "start-restart":
            updater_host.start_restart(argv[2], argv[3])
        elif len(argv) == 3 and argv[1] == "outcome":
            name, line = updater_host.read_outcome(argv[2])
            print(name)
            print(line)
            return 0
        else:
            print("usage: host_py.py start-update U T N | start-restart U F | outcome LOG", file=sys.stderr)
            return 64
    except updater_host.Refused as e:
        print(e, file=sys.stderr)
        return 1
    except OSError as e:
        print(e, file=sys.stderr)
        return 2
    time.sleep(0.5)  # shutting down, as an application does
    return 0


sys.exit(main(sys.argv))
