#!/usr/bin/env python3
"""Where the bytes of a MinGW exe come from, read from its GNU ld link map.

    mapsize.py MAPFILE [TOP]

Sums the input sections that land in the loaded output sections (.text,
.rdata, .data, .eh_frame, .idata, ...; not .debug_* and not .bss, which
takes no room in the file) by archive or object file, and prints the TOP
biggest contributors with their share, then the biggest single members of
the archives (object files inside libstdc++.a and the like).
"""
import collections
import re
import sys

LOADED = {".text", ".rdata", ".data", ".eh_frame", ".idata", ".CRT", ".tls", ".pdata", ".xdata", ".rsrc"}


def parse(path):
    with open(path, errors="replace") as f:
        lines = f.read().split("\n")
    try:
        start = next(i for i, l in enumerate(lines) if l.startswith("Linker script and memory map"))
    except StopIteration:
        sys.exit("no memory map in " + path)
    out = None
    pending = None
    entry = re.compile(r"^\s*(\S+)?\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(.+)$")
    for raw in lines[start + 1:]:
        if raw and not raw[0].isspace():
            out = raw.split()[0] if raw.split()[0].startswith(".") else out
            pending = None
            continue
        text = raw
        if pending is not None:
            text = " " + pending + " " + raw.strip()
            pending = None
        parts = text.split()
        if len(parts) == 1 and parts[0].startswith("."):
            pending = parts[0]
            continue
        m = entry.match(text)
        if not m or not (m.group(1) or "").startswith(".") or out not in LOADED:
            continue
        size = int(m.group(3), 16)
        if size:
            yield out, m.group(4).strip(), size


def main():
    path = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    by_file = collections.Counter()
    by_member = collections.Counter()
    by_section = collections.Counter()
    for section, source, size in parse(path):
        name = source.rsplit("/", 1)[-1]
        archive = re.sub(r"\(.*\)$", "", name)
        if archive.startswith("objects.a") or archive.startswith("libupdater_logic") or archive.startswith("libplatform_"):
            archive = "the updater's own code"
        by_file[archive] += size
        by_member[name] += size
        by_section[section] += size
    total = sum(by_file.values())
    print("  loaded sections, %d bytes in all: %s" % (total, ", ".join(
        "%s %d" % kv for kv in by_section.most_common())))
    for name, size in by_file.most_common(top):
        print("  %7d  %4.1f%%  %s" % (size, 100.0 * size / total, name))
    print("  biggest single members:")
    for name, size in by_member.most_common(top):
        print("  %7d  %4.1f%%  %s" % (size, 100.0 * size / total, name))


if __name__ == "__main__":
    main()
