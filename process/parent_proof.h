// What the run's start proves of the process that started the updater, and
// what the wait for it waits on.  Windows keeps a dead parent's id and finds
// its parent whatever it runs (parent_proof_windows.cpp); Linux re-parents
// an orphan and must prove its parent while it still runs
// (parent_proof_linux.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// What a run is about, as main() read it from the run's arguments: the file
// of update mode (the target) or of restart mode (the file to start), empty
// when the arguments are invalid or name none; and in an update of two
// folders, the application's folder and the new one.
struct RunStart {
  std::string file;
  std::string appFolder, newFolder;
};
// Called in main() once it has read the run, before anything else of the
// program runs.  Windows: nothing.  Linux: the process that started the
// updater is its parent only while that can be proven, and only then
// (docs/posix-backend.md); a program that does not call it (a tool, a
// test) proves none.
void ProveParent(const RunStart &run);

// The parent's id as the system tells it, 0 for none.  Windows: the
// snapshot's record of who created the updater, which outlives that
// process; 0 when that id names a process younger than the updater now.
// Linux: the parent ProveParent proved, or 0; nothing more is asked.
std::int32_t LookUpParent();

// Linux: whether the process that started the updater is process 1 of the
// updater's pid namespace, as the start could tell: the updater's parent
// then was process 1, and it passed the proof a parent passes (it named
// itself in UPDATER_HOST, or runs the run's file, or in a folder run a file
// inside the first folder).  Such a process is never the proven parent;
// when it ends, the kernel ends every process of the namespace, the
// updater too.  False when process 1 did not start it or passes none of
// that (init of the first namespace, which adopts orphans, does not), and
// in a program that never took the proof.  Windows: false, there is no such
// namespace.
bool HostIsNamespaceInit();

// Linux, in a run whose arguments name two folders: how the host was
// started, as the proof found it at start, while the parent was held and
// still ran after the reading.  Its files are its executable, then each
// whole argument of its command line that names a regular file, resolved
// against its folder; "inside" is decided by identity from the file's
// folder up.  An executable inside the first folder: *program is it, and
// *arguments the rest of its command line (each file among them as
// resolved) when the first of them that is no option (no leading '-')
// names a file inside too (an interpreter shipped in the folder, running a
// script of it: sh run.sh, python3 -u main.py), else none.  An executable
// outside: *program is the first of its arguments inside (a script, whose
// interpreter lies outside; started by itself), no arguments.  False, with
// both left empty, when no parent was proven or none of its files lies
// inside.  Windows: false, both left as they were; there a host names its
// file itself, or is its executable.
bool GetHostStart(std::string *program, std::vector<std::string> *arguments);

// What the wait for the parent waits on: the parent by its id, opened only
// if it is older than the updater (null when it cannot be opened).  Linux,
// when no parent was proven (id 0): the processes of the user's own that
// still run the run's file, the host that could not be proven; a handle
// that signals once none of them runs, null when none runs now.  They are
// waited for, never ended: nothing proves that one of them started the
// updater.  Never the updater, nor another updater.
os::HANDLE OpenWaitedFor(std::int32_t processId);
