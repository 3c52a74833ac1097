#!/usr/bin/env python3
"""Every C and C++ file of the native build, tests included, compiled by
Debian's g++ (and gcc) as this project's build compiles it, warnings as
errors, but only parsed and checked (-fsyntax-only): the suite's own build
is clang's, and g++ warns of things clang does not (-Wdangling-else in an
unbraced if around EXPECT_EQ).  Nothing is linked or run.

    syntax_check.py SOURCE_DIR WORK_DIR [JOBS] [-- CMAKE_ARGS...]

WORK_DIR is configured afresh with g++ and gcc (compile_commands.json);
then each of its compile commands runs with -fsyntax-only in place of its
object file, each source once for each set of flags (the crash drivers'
logic, built again only to leave out the sanitizers, repeats the logic's
and the backend's sources in unity files with the very same flags; see
once_each).  Exit 0 when every file passes; 1 with each failing file's
messages; 77 (skipped) when g++ is missing outside CI."""
import json
import os
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def without_pch(words):
    """The command without the precompiled headers that the build puts
    first: each file must still include what it uses, and a source
    compiled in two targets with the same flags is checked once."""
    pch = {i for i, w in enumerate(words[:-1])
           if w == "-include" and words[i + 1].endswith("cmake_pch.hxx")}
    return [w for i, w in enumerate(words)
            if i not in pch and i - 1 not in pch and w != "-Winvalid-pch"]


def flags_of(entry, words):
    """The command's words that decide how a source parses: all but the
    output, -c and the source itself, in order."""
    kept, skip = [], False
    for word in without_pch(words):
        if skip:
            skip = False
        elif word == "-o":
            skip = True
        elif word != "-c" and os.path.join(entry["directory"], word) != entry["file"]:
            kept.append(word)
    return tuple(kept)


def sources_of(entry):
    """The sources a command compiles: a unity file's includes, or itself.
    CMake's unity files hold nothing but includes of the target's sources
    by absolute path (and comments)."""
    name = entry["file"]
    parts = name.replace(os.sep, "/").split("/")
    if not (name.endswith(".cxx") or name.endswith(".c")) or "Unity" not in parts[-2:-1]:
        return [name]
    sources = []
    with open(name) as f:
        for line in f:
            line = line.strip()
            if line.startswith("#include"):
                sources.append(line.split('"')[1])
            elif line and not line.startswith("/*") and not line.startswith("//"):
                return [name]  # not only includes: check it whole
    return sources


def once_each(entries, words_of):
    """The entries to check, in order, and how many were left out: each
    source once for each set of flags it is compiled with.  A unity file
    goes first: parsing the headers once for several sources is what makes
    it cheap (the logic's sources in the crash drivers' seven unity files
    took a fifth of the time of the same sources one by one), and a source
    that is also compiled alone with the same flags is left out.  The clang
    build compiles those sources alone, where one that leans on another's
    includes fails; g++'s own warnings show in the unity file all the same.
    The unity files, full of GoogleTest, are also the slowest: started
    first, no long one is left running alone at the end."""
    unity = [e for e in entries if sources_of(e) != [e["file"]]]
    plain = [e for e in entries if sources_of(e) == [e["file"]]]
    checked, kept, repeats = set(), [], 0
    for entry in unity + plain:
        flags = flags_of(entry, words_of(entry))
        covers = {(source, flags) for source in sources_of(entry)}
        if covers <= checked:
            repeats += 1
            continue
        checked |= covers
        kept.append(entry)
    return kept, repeats


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    if len(args) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    source, work = args[0], args[1]
    jobs = int(args[2]) if len(args) == 3 else 2
    for tool in ("g++", "gcc"):
        if shutil.which(tool) is None:
            if os.environ.get("CI") == "true":
                print(f"FAIL: no {tool} (package g++)")
                return 1
            print(f"SKIP: no {tool} (package g++)")
            return 77
    shutil.rmtree(work, ignore_errors=True)
    configure = ["cmake", "-S", source, "-B", work, "-DCMAKE_CXX_COMPILER=g++",
                 "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                 "-DUPDATER_WERROR=ON"] + extra
    done = subprocess.run(configure, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout)
        print("FAIL: the g++ configure failed")
        return 1
    with open(os.path.join(work, "compile_commands.json")) as f:
        # A precompiled header's own entry holds only GoogleTest's and the
        # library's headers, which every file that uses it parses anyway.
        entries = [e for e in json.load(f) if not e["file"].endswith("cmake_pch.hxx.cxx")]

    def words_of(entry):
        return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])

    def check(entry):
        kept, skip = [], False
        for word in without_pch(words_of(entry)):
            if skip:
                skip = False
            elif word == "-o":
                skip = True
            elif word != "-c":
                kept.append(word)
        run = subprocess.run(kept + ["-fsyntax-only"], cwd=entry["directory"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return entry["file"], run.returncode, run.stdout

    entries, repeats = once_each(entries, words_of)
    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, output in pool.map(check, entries):
            if code != 0 or output.strip():
                failed += 1
                print(f"FAIL: {os.path.relpath(name, source)}\n{output}")
    if failed:
        print(f"FAIL: {failed} of {len(entries)} files do not compile cleanly with g++")
        return 1
    print(f"PASS: {len(entries)} files compile with g++ and gcc, warnings as errors "
          f"({repeats} commands left out: each of their sources checked already with the same flags)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
