// One run at a time: a run holds a lock of its own beside its log from
// before its first line to its end, and a run that finds it held leaves.
#pragma once

#include "platform/platform.h"

// The lock's and the second run's log's names, beside the updater.
const char kRunLockName[] = "updatelog.lock";
const char kBusyLogName[] = "updatelog.busy.txt";

// Takes the run's lock into *lock (INVALID_HANDLE_VALUE when it cannot be
// had, and then the run goes on: no one else's lock may keep it out).
// False only when another run of the user's holds it.
bool LockRun(os::HANDLE *lock);
