"""Start the updater from a Python host, and read what its last run did.

    start_update(updater, target, new_file, version=None, public_key=None)
                                                            then quit within 15 s
    start_restart(updater, file)                            then quit within 15 s
    start_folder_update(updater, app_folder, new_folder, version=None, public_key=None)
                                                            then quit within 15 s
    read_outcome(log_path, code_page=None) -> Outcome       at the next start
    failed_before(updater, new_file, version=None) -> bool  before trying again

Standard library only; Python 3.6 or later.  Relative paths are made
absolute.  A path that cannot reach the updater intact raises Refused and
starts nothing: empty, holding a double quote (the updater's command line
has no escape for it), 260 characters or longer (the updater's file calls
fail on such paths), or naming the updater itself.  NotStarted means that
the updater could not write a log of its own or that an earlier run is, or
may still be, at work (it holds "updatelog.lock", or its log is unfinished
and fresh): nothing was started, and str(e) says why in words an
application can show.  OSError means that the updater could not be started.
The updater itself lets one run at a time do anything (a second run ends at
once, touching nothing, with one line in "updatelog.busy.txt"); this check
only saves starting it in vain.

With public_key, the publisher's key (minisign's public key line, "RW"
and 54 more characters), the updater installs only what that key signed,
and never a version older than one it installed: the key is set as
UPDATER_PUBLIC_KEY in the updater's environment alone (not this
process's).  A value that is not such a line raises Refused.

Before starting, the previous run's log is moved aside to
"updatelog.previous.txt", so that what is read afterwards is this run's log
or none ("no log"), never an older one.

A folder update puts the whole new folder in the app folder's place and
starts this application again as it was started: the interpreter
(sys.executable) with the main script at its path in the new folder and the
same arguments (sys.argv[1:]), or, frozen, its executable alone.  The helper
names that start to the updater (UPDATER_HOST_START in its environment), so
that the updater knows it even when this process has ended before the
updater looked.  Interpreter options (-u, -X) are not carried.  Before it
starts anything it raises Refused for what the updater would refuse and the
host can see: either argument not a folder, or a link; one folder inside
the other; the updater inside the app folder; the main script outside the
app folder or without a counterpart at the same path in the new folder (nor
the interpreter, when it is shipped in the app folder); an application
started with -m, -c or interactively (start it as "python3 path/main.py",
or freeze it); an argument that cannot be passed on (empty, or holding a
double quote).  "Inside" is judged by identity (each folder above compared
with os.path.samefile), and the updater checks again.

Never wait for the updater (subprocess.run would): it waits for this
process to end, and ends it by force after 15 seconds.

Windows: one quoted command line, no handle inherited, outside this
process's job when the job allows breakaway.  Linux: an argument list, in a
new session, standard streams on /dev/null, and UPDATER_HOST="<pid>:<start>"
in the updater's environment, which names this process to the updater.
"""

import errno
import hashlib
import os
import subprocess
import sys
import time

__all__ = ["Refused", "NotStarted", "Outcome", "start_update", "start_restart",
           "start_folder_update", "read_outcome",
           "failed_before", "make_executable", "confirm_update", "OUTCOMES", "FAILED"]

# Names of the outcomes, as docs/log.md gives them.
OUTCOMES = ("no log", "unreadable", "still running", "updated", "rolled back",
            "rolled back: the new version did not start", "needs attention",
            "not run", "restarted", "restart failed", "refused: not signed by the publisher",
            "refused: downgrade")
# The outcomes of an update that did not happen: the version is recorded, and
# failed_before() tells the application not to try it again.
FAILED = ("rolled back", "rolled back: the new version did not start", "needs attention",
          "not run", "refused: not signed by the publisher", "refused: downgrade")

_WINDOWS = sys.platform == "win32"
_CREATE_BREAKAWAY_FROM_JOB = 0x01000000
# A run writes a line at least this often; a log without a closing line and
# younger than this may still be growing.
_QUIET_SECONDS = 60

LOG = "updatelog.txt"
PREVIOUS = "updatelog.previous.txt"
ATTEMPT = "updatelog.attempt.txt"
FAILED_RECORD = "updatelog.failed.txt"
LOCK = "updatelog.lock"
HOST_START = "UPDATER_HOST_START"
PROBATION = "UPDATER_PROBATION"
PUBLIC_KEY = "UPDATER_PUBLIC_KEY"
CONFIRMED = "updatelog.confirmed.txt"
_NOT_STARTED = b"ERROR: The new version did not start: "
# Refusals that say nothing of the version, but of the run's own setting
# (the host's program, the key it was given, the user's record of
# versions): a later try may work.
_NOT_THE_VERSIONS = (b", the host's program is not known",
                     b", UPDATER_PUBLIC_KEY is not a minisign public key")
# The publisher's check's refusals: each is the swap's first error line.
_UNSIGNED = b"ERROR: Not signed by the publisher: "
_OLDER = b"ERROR: Older than the version installed: "
_NO_RECORD = b"ERROR: The versions installed before cannot be read: "


class Refused(ValueError):
    """A path that cannot be passed to the updater; nothing was started."""


class NotStarted(RuntimeError):
    """Nothing was started, for a reason an application can show (str(e)).
    reason is "not writable" or "busy"."""

    def __init__(self, reason, message):
        RuntimeError.__init__(self, message)
        self.reason = reason


class Outcome(object):
    """What the last run did.  Unpacks as (name, line), as earlier versions
    returned.

    name      one of OUTCOMES
    line      the line that decided it, decoded; for "still running" the
              last line so far; "" for "no log" and "unreadable"
    line_bytes  the same line as the log holds it
    new_file, target  the paths the run named ("" when the log has none;
              a restart names only its file, as target)
    forced    the host was ended by force ("Terminating parent process: ")
    closed    the run wrote its closing line
    log_time  the log's last-write time (seconds since the epoch), or None
    kept_folder  the old folder that a folder update kept, with what the
              new folder has not (the user's data): move what the
              application needs from there; "" when none was kept
    how       for "rolled back: the new version did not start": how it
              failed ("exit code 0xC0000135 (STATUS_DLL_NOT_FOUND)",
              "signal 11 (SIGSEGV)", a launch error's text); else ""
    kept_version  for "rolled back: the new version did not start": the
              new version that did not start, kept under its "000" name
              for its developers until the target's next successful update
              or the next version kept in its place; else ""
    why       for "refused: not signed by the publisher": why ("the file is
              not the one signed", "signed by another key <key id>", ...);
              for "refused: downgrade": "version <version> below
              <highest>", or "" when the record of versions cannot be
              read; else ""
    """

    __slots__ = ("name", "line", "line_bytes", "new_file", "target", "forced", "closed",
                 "log_time", "kept_folder", "how", "kept_version", "why")

    def __init__(self, name, line="", line_bytes=b"", new_file="", target="", forced=False,
                 closed=False, log_time=None, kept_folder="", how="", kept_version="", why=""):
        self.name, self.line, self.line_bytes = name, line, line_bytes
        self.new_file, self.target = new_file, target
        self.forced, self.closed, self.log_time = forced, closed, log_time
        self.kept_folder = kept_folder
        self.how = how
        self.kept_version = kept_version
        self.why = why

    def __iter__(self):
        return iter((self.name, self.line))

    def __repr__(self):
        return "Outcome(%r, %r, forced=%r)" % (self.name, self.line, self.forced)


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


# ---- the files beside the log ------------------------------------------------

def _beside(updater, name):
    return os.path.join(os.path.dirname(updater), name)


def _not_writable(detail):
    return NotStarted("not writable",
                      "the updater's folder is not writable: no log could be written; install "
                      "where the user can write, or start the updater elevated (%s)" % detail)


def _held(e):
    # Windows: the log is open in another program, as a running updater
    # holds it.
    return getattr(e, "winerror", None) in (32, 33) or e.errno == errno.EBUSY


def _busy_error():
    return NotStarted("busy", "another run of the updater is at work (it holds updatelog.lock): "
                              "try again once it has ended")


def _lock_state(exe):
    """"held" while a run of the updater holds its lock (the file open
    sharing nothing on Windows, under an exclusive flock on Linux), "free"
    when the lock is there and no run holds it, None when there is none (an
    updater that takes none) or it cannot be asked.  Only asked: this
    process never holds it."""
    path = _beside(exe, LOCK)
    if _WINDOWS:
        try:
            with open(path, "rb"):
                return "free"
        except OSError as e:
            return "held" if getattr(e, "winerror", None) == 32 else None
    import fcntl
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except OSError as e:
        return "held" if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN) else None
    finally:
        os.close(fd)
    return "free"


def _clear_log(exe):
    """Moves the previous log aside, so that reading finds this run's log or
    none; True when there was one to move.  Raises NotStarted when that
    cannot be done or when an earlier run may still be writing it."""
    # No updater, nothing to make room for: the start fails as it should.
    if not os.path.lexists(exe):
        return False
    lock = _lock_state(exe)
    if lock == "held":
        raise _busy_error()
    log = _beside(exe, LOG)
    try:
        st = os.stat(log)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise _not_writable(e)
    if st is not None:
        try:
            with open(log, "rb") as f:
                closed = _classify(_lines(f.read()))[2]["closed"]
        except OSError:
            closed = True  # unreadable: nothing tells that a run is alive
        # Where the lock is there and free, an unfinished log is a killed
        # run's; without one, only its age tells.
        if not closed and lock != "free" and abs(time.time() - st.st_mtime) < _QUIET_SECONDS:
            raise NotStarted("busy", "an earlier run of the updater may still be at work (its log "
                                     "has no closing line and was written less than a minute "
                                     "ago): try again in a minute")
        try:
            os.replace(log, _beside(exe, PREVIOUS))
        except FileNotFoundError:
            return False  # moved meanwhile, by another start
        except OSError as e:
            if _held(e):
                raise NotStarted("busy", "the updater's log is held open by another program, "
                                         "perhaps a run of the updater: try again in a minute")
            raise _not_writable(e)
        # A run that began meanwhile may have had its log moved: back it goes.
        if _lock_state(exe) == "held":
            try:
                if not os.path.lexists(log):
                    os.replace(_beside(exe, PREVIOUS), log)
            except OSError:
                pass
            raise _busy_error()
        return True
    # No log to move: show that one can be made.
    probe = _beside(exe, "updatelog.probe.%d" % os.getpid())
    try:
        os.close(os.open(probe, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        os.remove(probe)
    except OSError as e:
        raise _not_writable(e)
    return False


def _identity(new_file, version):
    """The key under which a failed update is recorded: the version the
    application gives, or a hash of the new file's bytes (a new folder: its
    path, for its files are many)."""
    if version is not None:
        return " ".join(str(version).split())
    if os.path.isdir(new_file):
        return "folder:" + new_file
    digest = hashlib.sha256()
    try:
        with open(new_file, "rb") as f:
            for block in iter(lambda: f.read(1 << 16), b""):
                digest.update(block)
    except OSError:
        return "missing:" + new_file
    return "sha256:" + digest.hexdigest()


def _write_text(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def _start(updater, first, second, version=None, host_start=None, probation=None,
           public_key=None):
    exe = _full(updater)
    public_key = _key(public_key)
    args = [first if first == "RESTART" else _full(first)]
    if second is not None:
        args.append(_full(second))
    if any(_same(exe, a) for a in args):
        raise Refused("the updater cannot replace or restart itself")
    moved = _clear_log(exe)
    attempt = _beside(exe, ATTEMPT)
    try:
        try:
            if first == "RESTART":
                if os.path.lexists(attempt):
                    os.remove(attempt)
            else:
                _write_text(attempt, _identity(args[1], version) + "\n")
        except OSError as e:
            raise _not_writable(e)
        _spawn(exe, args, host_start, probation, public_key)
    except (OSError, NotStarted):
        _undo_start(exe, moved)
        raise


def _undo_start(exe, moved):
    """After a start that did not happen: everything as it was.  A log that
    a run made meanwhile stays."""
    try:
        attempt = _beside(exe, ATTEMPT)
        if os.path.lexists(attempt):
            os.remove(attempt)
        if moved and not os.path.lexists(_beside(exe, LOG)):
            os.replace(_beside(exe, PREVIOUS), _beside(exe, LOG))
    except OSError:
        pass

def _quoted(words):
    """Words in the updater's own command-line form: each in double quotes,
    which carries blanks; nothing needs an escape (the updater knows none)."""
    return " ".join('"%s"' % w for w in words)


_BASE64 = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")


def _key(public_key):
    """The publisher's key as the updater takes it, checked: minisign's key
    line, base64 of "Ed", the key id and the key (42 bytes, 56 characters).
    Anything else would have the updater refuse every version."""
    if public_key is None:
        return None
    if not (isinstance(public_key, str) and len(public_key) == 56 and public_key[:2] == "RW"
            and public_key[2] in "QRST"
            and all(c in _BASE64 for c in public_key)):
        raise Refused("the publisher's key is not minisign's public key line (the line of 56 "
                      "characters, beginning RW, under the untrusted comment of its .pub "
                      "file): %r" % (public_key,))
    return public_key


def _spawn(exe, args, host_start=None, probation=None, public_key=None):
    env = dict(os.environ)
    env.pop(HOST_START, None)
    env.pop(PROBATION, None)
    if public_key is not None:
        env[PUBLIC_KEY] = public_key
    if host_start:
        env[HOST_START] = _quoted(host_start)
    if probation is not None:
        env[PROBATION] = str(int(probation))
    if _WINDOWS:
        line = _quoted([exe] + args)
        try:
            subprocess.Popen(line, executable=exe, close_fds=True, env=env,
                             creationflags=_CREATE_BREAKAWAY_FROM_JOB)
        except OSError as e:
            if getattr(e, "winerror", None) != 5:  # 5: a job without breakaway
                raise
            subprocess.Popen(line, executable=exe, close_fds=True, env=env)
    else:
        try:
            env["UPDATER_HOST"] = _self_mark()
        except (OSError, ValueError, IndexError):
            env.pop("UPDATER_HOST", None)
        subprocess.Popen([exe] + args, env=env, close_fds=True, start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)


def start_update(updater, target, new_file, version=None, probation=None, public_key=None):
    """Starts the updater to put new_file in target's place, then start target.
    version names what new_file is, for failed_before(); without it the new
    file's bytes identify it.  probation: seconds (5 to 120) for which the
    old version is kept while the new one shows that it starts (it ends
    with 0, runs on, or calls confirm_update); one that does not is undone.
    public_key: the publisher's minisign key line; new_file then goes in
    only with a good "<new_file>.minisig" by that key."""
    if target == "RESTART":
        raise Refused("a target named RESTART selects restart mode")
    _start(updater, target, new_file, version, probation=probation, public_key=public_key)


def start_restart(updater, file):
    """Starts the updater to start file again once this process has ended.
    Always name the file: without one the updater starts this process's
    executable, which for a script is the bare interpreter."""
    _start(updater, "RESTART", file)


def _lies_in(inner, outer):
    """The part of inner below outer ("" for outer itself), or None when inner
    is not outer nor inside it.  Each folder above inner is compared with
    outer by identity: spelling (case, 8.3 names, links) decides nothing."""
    at = inner
    while True:
        if _same_identity(at, outer):
            return os.path.relpath(inner, at) if at != inner else ""
        up = os.path.dirname(at)
        if up == at:
            return None
        at = up


def _same_identity(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _is_folder(path):
    return os.path.isdir(path) and not os.path.islink(path) and not _is_junction(path)


def _is_junction(path):
    junction = getattr(os.path, "isjunction", None)  # Python 3.12 on
    if junction is not None:
        return junction(path)
    try:
        return bool(os.lstat(path).st_file_attributes & 0x400)  # a reparse point
    except (OSError, AttributeError):
        return False


def _host_start():
    """How this application was started, as the updater starts it again:
    a frozen application's executable alone, else the interpreter with the
    main script and this process's arguments.  Refused when that cannot be
    said or passed on."""
    if getattr(sys, "frozen", False):
        return [os.path.abspath(sys.executable)]
    main = sys.modules.get("__main__")
    script = getattr(main, "__file__", None)
    interpreter = sys.executable
    if not _WINDOWS:
        # A copy of an interpreter that does not find its own files names
        # its build's instead; a virtual environment's link names the same
        # program as the process runs, and is kept for the environment.
        try:
            running = os.readlink("/proc/self/exe")
            if not interpreter or not _same_identity(interpreter, running):
                interpreter = running
        except OSError:
            pass
    if not script or getattr(main, "__spec__", None) is not None or not interpreter:
        raise Refused("this application was not started from a script file (interactive, -c or "
                      "-m, or no sys.executable): start it as 'python3 path/to/main.py', or "
                      "freeze it")
    words = [os.path.abspath(interpreter), os.path.abspath(script)] + sys.argv[1:]
    for w in words:
        if not w or '"' in w:
            raise Refused("an argument of this application cannot be passed on to its next "
                          "start (empty, or holding a double quote): %r" % (w,))
    return words


def start_folder_update(updater, app_folder, new_folder, version=None, probation=None,
                        public_key=None):
    """Starts the updater to put new_folder in app_folder's place as a whole,
    then start this application again from it.  The updater must lie outside
    app_folder; version names what new_folder is, for failed_before();
    probation as for start_update; public_key: the publisher's minisign key
    line, new_folder then goes in only with its signed manifest
    ("updater-manifest.txt" and ".minisig") listing exactly what it holds."""
    exe, app, new = _full(updater), _full(app_folder), _full(new_folder)
    _key(public_key)
    if not _is_folder(app) or not _is_folder(new):
        raise Refused("not a folder, or a link: %r, %r" % (app, new))
    if _lies_in(new, app) is not None or _lies_in(app, new) is not None:
        raise Refused("one folder lies inside the other: %r, %r" % (app, new))
    if _lies_in(exe, app) is not None:
        raise Refused("the updater lies inside the app folder: %r" % (exe,))
    start = _host_start()
    own = start[0] if len(start) == 1 else start[1]
    below = _lies_in(own, app)
    if not below:
        raise Refused("this application's file is not inside the app folder: %r" % (own,))
    # The interpreter too, when it is shipped in the app folder.
    for word in start[:2]:
        inside = _lies_in(word, app)
        if inside and not os.path.isfile(os.path.join(new, inside)):
            raise Refused("the new folder has no %r" % (inside,))
    _start(exe, app, new, version, start, probation, public_key)


def confirm_update(updater):
    """Called by a new version once it has started well: an updater that
    watches it on probation keeps it at once and deletes the old version.
    Harmless when no update is watched."""
    try:
        with open(_beside(_full(updater), CONFIRMED), "ab"):
            pass
    except OSError:
        pass


def make_executable(path):
    """A downloaded file has no execute bit, and on Linux the updater starts
    the target only when it has one.  Sets it wherever the file is readable."""
    if not _WINDOWS:
        mode = os.stat(path).st_mode & 0o7777
        os.chmod(path, mode | ((mode & 0o444) >> 2))


# ---- reading the log ---------------------------------------------------------

def _lines(text):
    # A line ends at CR LF, at CR or at LF.  Empty lines are kept: one ends
    # an owner report.
    return text.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")


def _paths(updating, parameters):
    """(new file, target) from " Updating: <new>, <target>".  A path may hold
    ", ", so the split is the one that the Parameters line confirms."""
    cuts = [i for i in range(len(updating)) if updating.startswith(b", ", i)]
    for i in cuts:
        new, target = updating[:i], updating[i + 2:]
        if parameters.endswith(b" Param(1) = " + target + b" Param(2) = " + new):
            return new, target
    if cuts:
        return updating[:cuts[0]], updating[cuts[0] + 2:]
    return updating, b""


_KEPT = b"WARNING: Kept old folder: "
_KEPT_FAILED = b"SUCCESS: Kept the new version that did not start: "
_KEPT_TAIL = b", it holds what the new folder has not: "


def _kept(rest, temp):
    """The kept folder of "WARNING: Kept old folder: <temp>, it holds ...",
    rest being what follows its head: the old folder's name of the first
    rename when the line names it, else the text up to the first tail."""
    if temp is not None and rest.startswith(temp + _KEPT_TAIL):
        return temp
    cut = rest.find(_KEPT_TAIL)
    return rest[:cut] if cut >= 0 else b""


def _unquote(text):
    r"""A path as the log writes one that holds a line break (between double
    quotes, with \\ \" \n \r inside, and \t \xHH from older logs) back to
    its characters; any other text as it stands."""
    if not text.startswith('"'):
        return text
    out, i = [], 1
    while i < len(text) and text[i] != '"':
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            e = text[i + 1]
            i += 2
            if e == "x" and len(text) >= i + 2 and all(h in "0123456789abcdefABCDEF" for h in text[i:i + 2]):
                out.append(chr(int(text[i:i + 2], 16)))
                i += 2
            else:
                out.append({"n": "\n", "r": "\r", "t": "\t"}.get(e, e))
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _classify(lines):
    """(name, index of the deciding line or None, facts).  Each line starts
    with the date, the time and " : "; the first " : " ends that prefix.  An
    owner report, after its heading, runs to the first empty line and is not
    judged: its lines are another program's words."""
    mode = None
    renamed = 0
    failed = False
    decided = reason = second_rename = last = not_started = None
    facts = {"closed": False, "forced": False, "new": b"", "target": b"", "kept": b"", "kept_version": b"",
             "how": b"", "why": b""}
    refusal = "rolled back"
    temp = None  # the old file's (or folder's) name, from the first rename
    updating = parameters = b""
    report = 0  # 1: the next line opens a report; 2: inside one
    for i, line in enumerate(lines):
        if line:
            last = i
        if report == 1:
            cut = line.find(b" : ")
            report = 2 if cut >= 0 and line[cut + 3:] else 0
            continue
        if report == 2:
            if not line:
                report = 0
            continue
        cut = line.find(b" : ")
        if cut < 0:
            continue
        m = line[cut + 3:]
        if m.startswith(b"Terminating parent process: "):
            facts["forced"] = True
        if m in (b"ERROR: Processes owning the target file:", b"ERROR: Processes owning this file:"):
            report = 1
            continue
        if mode is None:
            if m == b"ERROR: Invalid Parameters specified. Exiting." or m == b"ERROR: Update Failed.":
                facts["closed"] = True
                decided = decided or ("not run", i)
            elif (m.startswith(b"ERROR: Process ")
                  and m.endswith(b" refuses to die after 10 seconds. Exiting !")):
                decided = decided or ("not run", i)
            elif m.startswith(b"Parameters: "):
                parameters = m
            elif m.startswith(b" Updating: "):
                mode = "update"
                facts["new"], facts["target"] = _paths(m[len(b" Updating: "):], parameters)
            elif m.startswith(b" Restarting: "):
                mode = "restart"
                facts["target"] = m[len(b" Restarting: "):]
            continue
        if mode == "restart":
            if m == b"SUCCESS: Update Complete.":
                facts["closed"] = True
                decided = decided or ("restarted", i)
            elif m.startswith(b"ERROR: "):
                facts["closed"] = True
                decided = decided or ("restart failed", i)
            continue
        if m.startswith(b"ERROR: Cant rename: ") and b" back to: " in m:
            decided = decided or ("needs attention", i)
        if m.startswith(b"SUCCESS: Renamed: "):
            renamed += 1
            head = b"SUCCESS: Renamed: " + facts["target"] + b" to "
            if renamed == 1 and facts["target"] and m.startswith(head):
                temp = m[len(head):]
            if renamed == 2:
                second_rename = i
        if m.startswith(_KEPT):
            facts["kept"] = _kept(m[len(_KEPT):], temp)
        if m.startswith(_KEPT_FAILED):
            # "<target> to <temp>": the target the run named, else the last
            # " to " (a "000" name holds none).
            rest = m[len(_KEPT_FAILED):]
            head = facts["target"] + b" to "
            facts["kept_version"] = (rest[len(head):] if facts["target"] and rest.startswith(head)
                                     else rest.rsplit(b" to ", 1)[-1])
        if reason is None and renamed < 2 and (m.startswith(b"ERROR: ") or m.startswith(b" ERROR: ")):
            reason = i
            for head, name in ((_UNSIGNED, FAILED[4]), (_OLDER, FAILED[5]), (_NO_RECORD, FAILED[5])):
                if m.startswith(head):
                    refusal = name
                    # "<head><new file>, <why>": the new file the run named,
                    # else up to the first ", " (a path seldom holds one; a
                    # reason may).
                    rest = m[len(head):]
                    if head == _NO_RECORD:
                        pass
                    elif facts["new"] and rest.startswith(facts["new"] + b", "):
                        facts["why"] = rest[len(facts["new"]) + 2:]
                    else:
                        facts["why"] = rest.split(b", ", 1)[-1] if b", " in rest else b""
        if m.startswith(_NOT_STARTED) and not_started is None:
            not_started = i
            # The last ", " ends the path: no text of how it failed holds one.
            facts["how"] = m.rsplit(b", ", 1)[-1]
        if m == b" Update failed - attempting restart of original app.":
            failed = True
        if m == b"SUCCESS: Update complete.":
            facts["closed"] = True
            if failed and not_started is not None:
                decided = decided or ("rolled back: the new version did not start", not_started)
            elif failed:
                decided = decided or (refusal if reason is not None else "rolled back",
                                      reason if reason is not None else i)
            elif second_rename is not None:
                decided = decided or ("updated", second_rename)
    if decided:
        return decided[0], decided[1], facts
    return "still running", last, facts


def _system_code_page():
    """The system's ANSI code page as the updater finds it: the registry's
    ACP, then the system locale's default.  Not the process's code page."""
    try:
        import winreg
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE,
                            r"SYSTEM\CurrentControlSet\Control\Nls\CodePage") as key:
            value = int(winreg.QueryValueEx(key, "ACP")[0])
            if value:
                return value
    except (OSError, ValueError, ImportError):
        pass
    try:
        import ctypes
        buf = ctypes.create_unicode_buffer(16)
        # LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE
        if ctypes.windll.kernel32.GetLocaleInfoW(0x800, 0x1004, buf, 16):
            return int(buf.value)
    except (OSError, ValueError, AttributeError):
        pass
    return None


def _decode(raw, code_page):
    """The log's bytes as text.  code_page None: the log's own, which on
    Windows is the system's ANSI code page and on Linux the locale's
    encoding."""
    if code_page is None and _WINDOWS:
        code_page = _system_code_page()
    if code_page is None:
        return os.fsdecode(raw)
    name = "utf-8" if code_page == 65001 else "cp%d" % code_page
    try:
        return raw.decode(name, "replace")
    except LookupError:
        return raw.decode("latin-1")


def _settle(log_path, outcome):
    """Records the version of an update that failed, once the log tells so."""
    folder = os.path.dirname(os.path.abspath(log_path))
    attempt = os.path.join(folder, ATTEMPT)
    if outcome.name not in FAILED + ("updated",) or not os.path.exists(attempt):
        return
    try:
        if (outcome.name in FAILED and not outcome.line_bytes.endswith(_NOT_THE_VERSIONS)
                and _NO_RECORD not in outcome.line_bytes):
            with open(attempt, encoding="utf-8") as f:
                key = f.readline().rstrip("\n")
            if key and key not in _failed_keys(folder):
                with open(os.path.join(folder, FAILED_RECORD), "a", encoding="utf-8",
                          newline="\n") as f:
                    f.write("%s\t%s\n" % (key, outcome.name))
        os.remove(attempt)
    except OSError:
        pass  # a folder that cannot be written keeps no record


def _failed_keys(folder):
    try:
        with open(os.path.join(folder, FAILED_RECORD), encoding="utf-8") as f:
            return {l.rstrip("\n").split("\t")[0] for l in f if l.strip()}
    except OSError:
        return set()


def read_outcome(log_path, code_page=None):
    """What the run whose log is log_path ("updatelog.txt" beside the
    updater) did, as an Outcome (see there).  code_page decodes the lines
    (e.g. 1252, 932, 65001); None takes the log's own.  Never raises for
    what the log holds; reading also records a failed update for
    failed_before()."""
    try:
        log_time = os.stat(log_path).st_mtime
    except (FileNotFoundError, NotADirectoryError):
        return Outcome("no log")
    except OSError:
        return Outcome("unreadable")
    try:
        with open(log_path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return Outcome("no log")
    except OSError:
        return Outcome("unreadable", log_time=log_time)
    lines = _lines(text)
    name, index, facts = _classify(lines)
    raw = lines[index] if index is not None else b""
    path = lambda key: _unquote(_decode(facts[key], code_page))  # noqa: E731
    how = _decode(facts["how"], code_page) if name == FAILED[1] else ""
    kept_version = path("kept_version") if name == FAILED[1] else ""
    why = _decode(facts["why"], code_page) if name in FAILED[4:] else ""
    outcome = Outcome(name, _decode(raw, code_page), raw, path("new"), path("target"),
                      facts["forced"], facts["closed"], log_time, path("kept"), how, kept_version,
                      why)
    _settle(log_path, outcome)
    return outcome


def failed_before(updater, new_file, version=None):
    """True when an update to this version (or, without one, to a file with
    new_file's bytes) was tried through this helper and did not happen: do
    not try it again.  Delete "updatelog.failed.txt" beside the updater to
    forget every such version."""
    exe = os.path.abspath(updater)
    read_outcome(_beside(exe, LOG))
    return _identity(os.path.abspath(new_file), version) in _failed_keys(os.path.dirname(exe))
