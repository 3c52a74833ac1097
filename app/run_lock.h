// One run at a time: a run holds a lock of its own beside its log from
// before its first line to its end, and a run that finds it held leaves.
// So does a run that finds the log written since it was started: another
// run did its work while this one was on its way to the lock.
#pragma once

#include <cstdint>
#include <string>

// The lock's, the update log's and the second run's log's names, beside
// the updater.
const char kRunLockName[] = "updatelog.lock";
const char kUpdateLogName[] = "updatelog.txt";
const char kBusyLogName[] = "updatelog.busy.txt";

// The lock as the system holds it, given back when it is released or the
// process ends however it ends (a kill included): Windows a handle to a
// file that shares nothing, Linux a descriptor holding an flock(2).
// kNoRunLock: none held.
typedef std::intptr_t RunLock;
const RunLock kNoRunLock = -1;

// Takes the run's lock beside the log into *lock (kNoRunLock when it cannot
// be had, and then the run goes on: no one else's lock may keep it out).
// False when another run of the user's holds it, or when the update log
// was written since this process was started (WrittenSinceStart); *lock
// may then be held, and is to be released all the same.
bool LockRun(RunLock *lock);
// The same at path (run_lock_windows.cpp, run_lock_linux.cpp).
bool LockRunAt(const std::string &path, RunLock *lock);
void ReleaseRun(RunLock lock);

// Whether the log at path was last written while this process lived, as
// far as the clocks tell: only a plain file of the user's own, with one
// name, opened as it stands (a link is never followed), counts; nothing
// there, another's file, a link or a folder never does
// (run_lock_windows.cpp, run_lock_linux.cpp).
bool WrittenSinceStart(const std::string &path);
// The rule over three moments on the system's clock, in 100 ns units (a
// FILETIME's): a file last written at `written` was written after a
// process created at `started`, and no later than `now`.  A
// moment too close to tell counts as before.
bool WrittenDuringLife(std::uint64_t written, std::uint64_t started, std::uint64_t now);
