#!/usr/bin/env python3
"""Prints bench/run's table from its raw results.

    table.py RESULTS

RESULTS holds "key value" lines, one per measurement, in the order taken;
a key that recurs is a series.  Lines starting with "#" are passed through
as the table's head.  Ratios are taken run by run (the n-th value of one
series against the n-th of the other; the runs are interleaved), and their
median, min and max shown.
"""
import statistics
import sys


def load(path):
    series, head = {}, []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                head.append(line[1:].strip())
                continue
            if not line.strip():
                continue
            key, value = line.split(None, 1)
            series.setdefault(key, []).append(value)
    return series, head


def numbers(series, key):
    return [float(v) for v in series.get(key, []) if v not in ("invalid", "skipped")]


def invalid(series, key):
    return sum(1 for v in series.get(key, []) if v == "invalid")


def fmt(x, unit):
    if unit == "B":
        return "%d" % round(x)
    if unit == "KiB":
        return "%d" % round(x)
    if abs(x) >= 100:
        return "%.0f" % x
    if abs(x) >= 10:
        return "%.1f" % x
    if abs(x) >= 1:
        return "%.2f" % x
    return "%.3f" % x


# (figure, label, key or (numerator, denominator), unit, target: (op, limit) or None)
def rows():
    out = []
    for plat in ("native", "wine"):
        for mode in ("update", "restart"):
            fig = "1 hand-over, %s, %s run" % (plat, mode)
            base = "f1.%s.%s." % (plat, mode)
            out.append((fig, "updater", base + "updater", "ms", None))
            out.append((fig, "floor", base + "floor", "ms", None))
            if plat == "native" and mode == "update":
                out.append((fig, "layers: floor's steps via os:: calls", base + "calls", "ms", None))
                out.append((fig, "layers: InstallNewFile+OpenWithShell", base + "swap", "ms", None))
                out.append((fig, "layers: log line + RunUpdateMode", base + "mode", "ms", None))
            out.append((fig, "ratio updater/floor", (base + "updater", base + "floor"), "x",
                        ("<", 1.5) if plat == "native" else None))
    for plat in ("native", "wine"):
        fig = "2 parent-exit noticed, %s" % plat
        base = "f2.%s." % plat
        out.append((fig, "updater (line written)", base + "updater", "ms", ("<", 20.0)))
        out.append((fig, "floor (line written)", base + "floor", "ms", None))
        out.append((fig, "updater - floor", ("-", base + "updater", base + "floor"), "ms", None))
    fig = "3 swap, native, one ext4"
    for size in ("1KiB", "100MiB", "1GiB"):
        out.append((fig, "new file of " + size, "f3." + size, "ms", None))
    out.append((fig, "ratio 1GiB/1KiB", ("f3.1GiB", "f3.1KiB"), "x", ("<", 2.0)))
    fig = "4 size of updater.exe"
    out.append((fig, "shipped (-s, as built)", "f4.size.shipped", "B", ("<", 262144)))
    out.append((fig, "bench build, unstripped", "f4.size.unstripped", "B", None))
    out.append((fig, "bench build, stripped", "f4.size.stripped", "B", ("<", 262144)))
    for plat in ("native", "wine"):
        fig = "4 peak RSS, %s, update run" % plat
        base = "f4.rss.%s." % plat
        out.append((fig, "updater", base + "updater", "KiB", None))
        out.append((fig, "floor", base + "floor", "KiB", None))
        out.append((fig, "app (trivial program)", base + "app", "KiB", None))
    for plat in ("native", "wine"):
        fig = "5 log cost, %s, update run" % plat
        base = "f5.%s." % plat
        for what, title in (("wall", "wall"), ("cpu", "CPU")):
            for log, text in (("none", "no log.txt"), ("1KiB", "log.txt of 1 KiB"), ("100MiB", "log.txt of 100 MiB")):
                out.append((fig, "%s, %s" % (title, text), base + what + "." + log, "ms", None))
            out.append((fig, "%s, 100 MiB minus 1 KiB" % title,
                        ("-", base + what + ".100MiB", base + what + ".1KiB"), "ms",
                        ("<", "f5.read100MiB") if what == "cpu" else None))
    out.append(("5 log cost, reference", "one read of the 100 MiB file (cached)", "f5.read100MiB", "ms", None))
    for size, kind in [(s, k) for s in ("1KiB", "100MiB", "1GiB") for k in ("", "readonly", "foreign")]:
        fig = "6 durable hand-over, %s%s" % (size, ", " + kind if kind else "")
        base = "f6.%s.%s" % (size, kind + "." if kind else "")
        out.append((fig, "updater", base + "updater", "ms", None))
        out.append((fig, "durable floor", base + "durable", "ms", None))
        out.append((fig, "floor (no fsync)", base + "floor", "ms", None))
        out.append((fig, "ratio updater/durable floor", (base + "updater", base + "durable"), "x",
                    ("<", 1.2)))
        out.append((fig, "fsyncs: durable floor - floor", ("-", base + "durable", base + "floor"),
                    "ms", None))
        out.append((fig, "other updater (BENCH_OTHER_UPDATER)", base + "other", "ms", None))
        out.append((fig, "ratio other/durable floor", (base + "other", base + "durable"), "x", None))
        out.append((fig, "ratio updater/other", (base + "updater", base + "other"), "x", None))
    for plat in ("native", "wine"):
        fig = "7 owner report, %s" % plat
        for holders, text in (("0", "file held by none"), ("1", "held by 1 process"),
                              ("50", "held by 50 processes")):
            out.append((fig, text, "f7.%s.%s" % (plat, holders), "ms", ("<", 5000.0)))
    out.append(("7 size of handle.exe", "shipped (-s, as built)", "f7.size", "B", ("<", 262144)))
    fig = "8 probation, native, update run"
    out.append((fig, "hand-over, no probation", "f8.updater", "ms", None))
    out.append((fig, "hand-over, probation 5 s", "f8.probation", "ms", None))
    out.append((fig, "probation - none", ("-", "f8.probation", "f8.updater"), "ms", None))
    out.append((fig, "new version crashes: host end to old running", "f8.crashing", "ms", None))
    out.append((fig, "crash to old version running", "f8.back", "ms", None))
    return out


def main():
    series, head = load(sys.argv[1])
    for line in head:
        print(line)
    print()
    widths = (33, 38, 3, 8, 8, 8, 4, 15)
    title = ("figure", "what", "n", "median", "min", "max", "unit", "target")
    print("  ".join(t.ljust(w) if i < 2 or i > 5 else t.rjust(w) for i, (t, w) in enumerate(zip(title, widths))))
    print("-" * (sum(widths) + 2 * (len(widths) - 1)))
    last = None
    verdicts = []
    for fig, label, key, unit, target in rows():
        if isinstance(key, tuple) and key[0] == "-":
            a, b = numbers(series, key[1]), numbers(series, key[2])
            vals = [x - y for x, y in zip(a, b)] if len(a) == len(b) else []
            bad = 0
        elif isinstance(key, tuple):
            a, b = series.get(key[0], []), series.get(key[1], [])
            vals = []
            for x, y in zip(a, b):
                try:
                    vals.append(float(x) / float(y))
                except (ValueError, ZeroDivisionError):
                    pass
            bad = max(len(a), len(b)) - len(vals)
        else:
            vals = numbers(series, key)
            bad = invalid(series, key)
        if not vals and key not in series and not isinstance(key, tuple):
            continue
        if isinstance(key, tuple) and not vals:
            continue
        med = statistics.median(vals) if vals else float("nan")
        cells = [fig if fig != last else "", label, "%d" % len(vals) + ("!" if bad else ""),
                 fmt(med, unit) if vals else "-", fmt(min(vals), unit) if vals else "-",
                 fmt(max(vals), unit) if vals else "-", unit, ""]
        last = fig
        if target and isinstance(target[1], str):  # another series' median
            ref = numbers(series, target[1])
            target = (target[0], statistics.median(ref)) if ref else None
        if target and vals:
            op, limit = target
            ok = med < limit
            cells[7] = "%s %s: %s" % (op, fmt(limit, unit) if unit != "B" else "256 KiB", "met" if ok else "MISSED")
            verdicts.append((fig, label, ok))
        print("  ".join(c.ljust(w) if i < 2 or i > 5 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))))
    print()
    print("n: runs used; '!' marks a series with runs that went wrong (see the run's output).")
    print("Targets are judged on the median; ratios and differences are taken run by run.")
    print(HOW)


HOW = """
How each figure is taken:
1  Host end: bench_host's last act before it exits is to write the realtime
   clock (CLOCK_REALTIME; under Wine GetSystemTimePreciseAsFileTime, which is
   that clock).  App start: bench_app writes the same clock first thing in
   main.  Floor: bench_floor, started by the host in the updater's place, one
   blocking wait on the host, then only the calls of the swap and the launch
   (rename, renameat2 NOREPLACE, unlink, the posix backend's detached launch;
   under Wine MoveFileExA, MoveFileA, DeleteFileA, ShellExecuteA).  A run counts
   only when the updater (floor) was waiting for a live host.  Layers
   (bench_steps, floor's wait): the same four steps through the posix backend;
   the logic's InstallNewFile and OpenWithShell; the "closed normally" line and
   RunUpdateMode, which is all the updater does after its wait.
2  bench_watch watches the folder with inotify and reads the clock when it
   wakes for the write that carries "closed normally" (the floor: the line
   "closed" it writes right after its wait), minus the host's last stamp.  An
   upper bound: it holds the host's own exit, the line's write and the
   watcher's wake-up.  The host ends at a random point of a 200 ms wait slice
   (it lingers 250-449 ms natively, 1000-1199 ms under Wine), so a wait that
   polled once a slice would show tens to 200 ms here.  Target: under a tenth
   of a slice.
3  bench_swap (the updater's logic and posix backend) times InstallNewFile with
   CLOCK_MONOTONIC; the new file is fully written (not sparse), the old one
   1 KiB, both on one ext4 under build/bench-data; includes its 3 log lines.
4  Sizes by stat; stripped: i686-w64-mingw32-strip of the unstripped link.
   Peak RSS: ru_maxrss from wait4 by a subreaper (what /usr/bin/time -v
   reports; time itself cannot be the updater's parent, the updater would wait
   for it).  Under Wine it is the VmHWM of the Unix process that runs the exe,
   Wine's loader and DLLs (ntdll, kernel32, user32, shell32...) included: the
   floor, which only waits, moves and calls ShellExecuteA, needs as much.
5  Update runs with no log.txt, one of 1 KiB and one of 100 MiB beside the
   updater.  Wall: host end to the updater's end (seen by the subreaper); CPU:
   the updater's user+system time.  Target: the 100 MiB file costs less CPU
   than reading it once would.
6  Figure 1's update run, on ext4 (build/bench), with a new file the host wrote
   without fsync just before it started: 1 KiB (a script that execs the app),
   100 MiB and 1 GiB (the app with random bytes behind it); plain, read-only
   (mode 0555: flushed through a reader), or another user's (copied beside
   the target, as the Windows exe copies a read-only file).  Durable floor:
   the floor plus only the fsyncs a power cut needs, after the wait: the new
   file and its folder before the renames, the target's folder (and the new
   file's) after them, before the old file goes.  Floor (no fsync): figure
   1's floor; durable floor minus it is what the fsyncs cost.  Target:
   within 1.2 times the durable floor.
7  The probe's "tool" (tools/probe.cpp), which is the updater's RunTool,
   asks the project's handle.exe about a file: under Wine through ComSpec /C
   and the one read, in the bench's 32-bit prefix (every holder is a
   32-bit process whose modules the tool reads too); natively the Linux tool,
   started straight.  The file is held by none, by 1 or by 50 processes
   (handle_double --copies, holding until the answer is written).  From the
   call to the answer in hand, the interpreter's start and end included.
   Target: within the 5 s the updater waits for the interpreter."""


if __name__ == "__main__":
    main()
