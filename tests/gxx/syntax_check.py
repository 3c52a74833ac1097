#!/usr/bin/env python3
"""Every C and C++ file of the native build, tests included, compiled by
Debian's g++ (and gcc) as this project's build compiles it, warnings as
errors, but only parsed and checked (-fsyntax-only): the suite's own build
is clang's, and g++ warns of things clang does not (-Wdangling-else in an
unbraced if around EXPECT_EQ).  Nothing is linked or run.

    syntax_check.py SOURCE_DIR WORK_DIR [JOBS] [-- CMAKE_ARGS...]

WORK_DIR is configured afresh with g++ and gcc (compile_commands.json);
then each of its compile commands runs with -fsyntax-only in place of its
object file.  Exit 0 when every file passes; 1 with each failing file's
messages; 77 (skipped) when g++ is missing outside CI."""
import json
import os
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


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

    def check(entry):
        words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        kept, skip = [], False
        for word in words:
            if skip:
                skip = False
            elif word == "-o":
                skip = True
            elif word != "-c":
                kept.append(word)
        run = subprocess.run(kept + ["-fsyntax-only"], cwd=entry["directory"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return entry["file"], run.returncode, run.stdout

    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, code, output in pool.map(check, entries):
            if code != 0 or output.strip():
                failed += 1
                print(f"FAIL: {os.path.relpath(name, source)}\n{output}")
    if failed:
        print(f"FAIL: {failed} of {len(entries)} files do not compile cleanly with g++")
        return 1
    print(f"PASS: {len(entries)} files compile with g++ and gcc, warnings as errors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
