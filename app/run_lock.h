// One run at a time: a run holds a lock of its own beside its log from
// before its first line to its end, and a run that finds it held leaves.
#pragma once

#include <cstdint>
#include <string>

// The lock's and the second run's log's names, beside the updater.
const char kRunLockName[] = "updatelog.lock";
const char kBusyLogName[] = "updatelog.busy.txt";

// The lock as the system holds it, given back when it is released or the
// process ends however it ends (a kill included): Windows a handle to a
// file that shares nothing, Linux a descriptor holding an flock(2).
// kNoRunLock: none held.
typedef std::intptr_t RunLock;
const RunLock kNoRunLock = -1;

// Takes the run's lock beside the log into *lock (kNoRunLock when it cannot
// be had, and then the run goes on: no one else's lock may keep it out).
// False only when another run of the user's holds it.
bool LockRun(RunLock *lock);
// The same at path (run_lock_windows.cpp, run_lock_linux.cpp).
bool LockRunAt(const std::string &path, RunLock *lock);
void ReleaseRun(RunLock lock);
