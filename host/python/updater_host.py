"""Start the updater from a Python host, and read what its last run did.

    start_update(updater, target, new_file)   then quit within 15 seconds
    start_restart(updater, file)              then quit within 15 seconds
    read_outcome(log_path) -> (name, line)    at the next start

Standard library only; Python 3.6 or later.  Relative paths are made
absolute.  A path that cannot reach the updater intact raises Refused and
starts nothing: empty, holding a double quote (the updater's command line
has no escape for it), 260 characters or longer (the updater's file calls
fail on such paths), or naming the updater itself.  OSError means that the
updater could not be started.

Never wait for the updater (subprocess.run would): it waits for this
process to end, and ends it by force after 15 seconds.

Windows: one quoted command line, no handle inherited, outside this
process's job when the job allows breakaway.  Linux: an argument list, in a
new session, standard streams on /dev/null, and UPDATER_HOST="<pid>:<start>"
in the updater's environment, which names this process to the updater.
"""

import os
import subprocess
import sys

__all__ = ["Refused", "start_update", "start_restart", "read_outcome", "make_executable",
           "OUTCOMES"]

# Names of the outcomes, as docs/log.md gives them.
OUTCOMES = ("no log", "still running", "updated", "rolled back", "needs attention", "not run",
            "restarted", "restart failed")

_WINDOWS = sys.platform == "win32"
_CREATE_BREAKAWAY_FROM_JOB = 0x01000000


class Refused(ValueError):
    """A path that cannot be passed to the updater; nothing was started."""


def _full(path):
    if not path or '"' in path:
        raise Refused("cannot be passed to the updater: %r" % (path,))
    full = os.path.abspath(path)
    # Windows counts UTF-16 units, in which a character beyond the BMP takes
    # two; Linux counts bytes.
    size = len(full.encode("utf-16-le")) // 2 if _WINDOWS else len(os.fsencode(full))
    if size >= 260:
        raise Refused("260 characters or longer: %r" % (full,))
    return full


def _same(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.normcase(a) == os.path.normcase(b)


def _self_mark():
    # Field 22 of /proc/self/stat, the start time; field 2, "(comm)", may
    # hold blanks and ')', so fields are counted after the last ')'.
    with open("/proc/self/stat", "rb") as f:
        text = f.read()
    fields = text[text.rindex(b")") + 1:].split()
    return "%d:%s" % (os.getpid(), fields[22 - 3].decode())


def _start(updater, first, second):
    exe = _full(updater)
    args = [first if first == "RESTART" else _full(first)]
    if second is not None:
        args.append(_full(second))
    if any(_same(exe, a) for a in args):
        raise Refused("the updater cannot replace or restart itself")
    if _WINDOWS:
        # Every argument quoted: blanks are carried, and nothing needs an
        # escape (the updater knows none).
        line = " ".join('"%s"' % a for a in [exe] + args)
        try:
            subprocess.Popen(line, executable=exe, close_fds=True,
                             creationflags=_CREATE_BREAKAWAY_FROM_JOB)
        except OSError as e:
            if getattr(e, "winerror", None) != 5:  # 5: a job without breakaway
                raise
            subprocess.Popen(line, executable=exe, close_fds=True)
    else:
        env = dict(os.environ)
        try:
            env["UPDATER_HOST"] = _self_mark()
        except (OSError, ValueError, IndexError):
            env.pop("UPDATER_HOST", None)
        subprocess.Popen([exe] + args, env=env, close_fds=True, start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)


def start_update(updater, target, new_file):
    """Starts the updater to put new_file in target's place, then start target."""
    if target == "RESTART":
        raise Refused("a target named RESTART selects restart mode")
    _start(updater, target, new_file)


def start_restart(updater, file):
    """Starts the updater to start file again once this process has ended.
    Always name the file: without one the updater starts this process's
    executable, which for a script is the bare interpreter."""
    _start(updater, "RESTART", file)


def make_executable(path):
    """A downloaded file has no execute bit, and on Linux the updater starts
    the target only when it has one.  Sets it wherever the file is readable."""
    if not _WINDOWS:
        mode = os.stat(path).st_mode & 0o7777
        os.chmod(path, mode | ((mode & 0o444) >> 2))


def _lines(text):
    # Lines end in CR LF; a line of an owner report may end in CR alone.
    return [l for l in text.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n") if l]


def _classify(lines):
    """(name, index of the deciding line or None).  Each line starts with
    the date, the time and " : "; the first " : " ends that prefix."""
    mode = None
    renamed = failed = 0
    swap_error = second_rename = None
    for i, line in enumerate(lines):
        cut = line.find(b" : ")
        if cut < 0:
            continue  # a line of an owner report
        m = line[cut + 3:]
        if (m == b"ERROR: Invalid Parameters specified. Exiting." or m == b"ERROR: Update Failed."
                or (m.startswith(b"ERROR: Process ")
                    and m.endswith(b" refuses to die after 10 seconds. Exiting !"))):
            return "not run", i
        if mode is None:
            if m.startswith(b" Updating: "):
                mode = "update"
            elif m.startswith(b" Restarting: "):
                mode = "restart"
            continue
        if mode == "restart":
            if m == b"SUCCESS: Update Complete.":
                return "restarted", i
            if m.startswith(b"ERROR: "):
                return "restart failed", i
            continue
        if m.startswith(b"ERROR: Cant rename: ") and b" back to: " in m:
            return "needs attention", i
        if m.startswith(b"SUCCESS: Renamed: "):
            renamed += 1
            if renamed == 2:
                second_rename = i
        if swap_error is None and renamed < 2 and (m.startswith(b"ERROR: ")
                                                   or m.startswith(b" ERROR: ")):
            swap_error = i
        if m == b" Update failed - attempting restart of original app.":
            failed = 1
        if m == b"SUCCESS: Update complete.":
            if failed:
                return "rolled back", swap_error if swap_error is not None else i
            if second_rename is not None:
                return "updated", second_rename
    return "still running", (len(lines) - 1 if lines else None)


def read_outcome(log_path):
    """(name, line): one of OUTCOMES and the log line that decided it; for
    "still running" the last line so far, for "no log" an empty line."""
    try:
        with open(log_path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return "no log", ""
    lines = _lines(text)
    name, index = _classify(lines)
    raw = lines[index] if index is not None else b""
    # The log is in the ANSI code page on Windows, the locale's encoding on Linux.
    line = raw.decode("mbcs", "replace") if _WINDOWS else os.fsdecode(raw)
    return name, line
