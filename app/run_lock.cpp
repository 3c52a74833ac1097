#include "app/run_lock.h"

#include "common/paths.h"
#include "platform/platform.h"

bool LockRun(RunLock *lock) { return LockRunAt(ExeDirectory() + kRunLockName, lock); }
