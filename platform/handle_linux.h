// Linux only: what the logic's Linux files hand the posix backend, so that
// what they start or find themselves comes back as a handle that the calls
// the logic makes on handles serve (WaitForSingleObject, GetExitCodeProcess,
// ReadFile, PeekNamedPipe, CloseHandle).  Each takes over what it is given.
#pragma once

#include <sys/types.h>

#include <functional>

#include "platform/platform.h"

namespace posix {

// The parent proven as the run starts (process/parent_proof_linux.cpp):
// its pid, its start in clock ticks, and a pidfd opened while getppid()
// still named it (-1 where the kernel has none).  From then on, in this
// process only (not in a fork of it), OpenProcess of its pid acts through
// that pidfd (without one, while getppid() still names it), never on the
// pid's next owner, also once it has ended.
// Called once, before anything else asks for a process.
void HoldParent(pid_t pid, int pidfd, unsigned long long startTicks);

// A child of this process, as fork gave it: the waits reap it, and
// GetExitCodeProcess then tells its status.
os::HANDLE ChildHandle(pid_t pid);
// A second handle on the process a ChildHandle stands for, as Windows gives
// a main thread's beside its process's: the two share one wait and one
// reaping, and each is closed on its own.
os::HANDLE SameChildHandle(os::HANDLE child);

// The read end of a pipe: ReadFile, PeekNamedPipe, CloseHandle.
os::HANDLE PipeReadHandle(int fd);

// Something to wait for that no one descriptor stands for: a handle that
// WaitForSingleObject sees signalled once stillRuns, asked with the
// milliseconds the wait may take at most, answers false (it returns as
// soon as it knows, and may take the whole time when it answers true).
os::HANDLE WaitHandle(std::function<bool(long long ms)> stillRuns);

}  // namespace posix
