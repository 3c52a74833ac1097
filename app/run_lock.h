// One run at a time: a run holds a lock of its own beside its log from
// before its first line to its end, and a run that finds it held leaves.
// So does a run that finds the lock stamped since it was started: another
// run did its work while this one was on its way to the lock.  The stamp is
// the run's own, in the lock's file, which no one else may write; never the
// log, which a member of the user's group may be let write (umask 002).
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
// False when another run of the user's holds it, or when the lock was
// stamped since this process was started (StampedSinceStart); *lock may
// then be held, and is to be released all the same.  A run that goes on
// stamps the lock as it takes it.
bool LockRun(RunLock *lock);
// The same at path (run_lock_windows.cpp, run_lock_linux.cpp).
bool LockRunAt(const std::string &path, RunLock *lock);
void ReleaseRun(RunLock lock);

// A run that works stamps the lock it holds as it takes it and as it lets
// it go: it writes the system's clock to it (20 decimal digits, the moment
// in 100 ns units since 1601, a FILETIME's, each stamp after the one before
// through the handle it holds, so a run's two stamps stand side by side),
// and the write dates the file.  Nothing when it cannot be written.
void StampRun(RunLock lock);
// Whether the lock held was stamped while this process lived, as far as
// the clocks tell (WrittenDuringLife of its last write): another run worked
// since this one was started.  An empty lock was never stamped.  Only a
// lock's file that no one but the user (or, on Windows, the administrator)
// may write tells: a plain file with one name and no write granted to
// anyone else (Linux: no group or other write bit; Windows: the user's or
// the administrator's own, with no one else let change it); any other never
// does (run_lock_windows.cpp, run_lock_linux.cpp).
bool StampedSinceStart(RunLock lock);
// The text of one stamp.
std::string StampText(std::uint64_t moment);
// The rule over three moments on the system's clock, in 100 ns units (a
// FILETIME's): a file last written at `written` was written after a
// process created at `started`, and no later than `now`.  A
// moment too close to tell counts as before.
bool WrittenDuringLife(std::uint64_t written, std::uint64_t started, std::uint64_t now);
