// Other processes: opening, ending, times and executable path.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/handle_linux.h"
#include "platform/posix/posix.h"

namespace posix {
namespace {

// The parent as HoldParent was handed it; constant-initialized, so that it
// reads as "none" in a program that proved none.
struct HeldParent {
  pid_t self = 0;  // the process that holds it; 0: none handed over
  pid_t pid = 0;
  int pidfd = -1;
  unsigned long long startTicks = 0;
};
HeldParent held;

// A fork that did not exec inherits the record, and the parent it names is
// not the fork's.
const HeldParent &Current() {
  static const HeldParent kNone;
  return held.self == getpid() ? held : kNone;
}

bool StillRuns(const HeldParent &parent) {
  if (parent.pid <= 0) return false;
  return parent.pidfd >= 0 ? proc::Runs(parent.pid, parent.pidfd, parent.startTicks)
                           : getppid() == parent.pid;
}

}  // namespace

void HoldParent(pid_t pid, int pidfd, unsigned long long startTicks) {
  if (held.pidfd >= 0) close(held.pidfd);
  held.self = getpid();
  held.pid = pid;
  held.pidfd = pidfd;
  held.startTicks = startTicks;
}

pid_t ProvenParent() { return Current().pid; }

std::shared_ptr<Process> OpenProvenParent() {
  const HeldParent &c = Current();
  if (!StillRuns(c)) return nullptr;
  auto process = std::make_shared<Process>();
  process->pid = c.pid;
  process->parent = true;
  process->startTicks = c.startTicks;
  process->pidfd = c.pidfd >= 0 ? fcntl(c.pidfd, F_DUPFD_CLOEXEC, 3) : -1;
  if (c.pidfd >= 0 && process->pidfd < 0) return nullptr;  // rather none than unheld
  return process;
}

bool ProcessRuns(const Process &process) {
  if (process.ended) return false;
  if (process.pidfd < 0 && process.parent) return getppid() == process.pid;
  return proc::Runs(process.pid, process.pidfd, process.startTicks);
}

}  // namespace posix

namespace os {

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE GetCurrentProcess() { return InvalidHandle(); }

HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  pid_t pid = static_cast<pid_t>(processId);
  if (pid <= 0) return nullptr;
  if (pid == posix::ProvenParent()) {
    // Its identity, never whoever holds the pid now.
    std::shared_ptr<posix::Process> parent = posix::OpenProvenParent();
    if (parent == nullptr) return nullptr;
    if (desiredAccess & PROCESS_TERMINATE) {
#ifdef SYS_pidfd_send_signal
      if (parent->pidfd >= 0 &&
          syscall(SYS_pidfd_send_signal, parent->pidfd, 0, nullptr, 0) != 0 && errno == EPERM)
        return nullptr;
#endif
      if (parent->pidfd < 0 && kill(parent->pid, 0) != 0 && errno == EPERM) return nullptr;
    }
    posix::Object object;
    object.kind = posix::Kind::Process;
    object.process = parent;
    return posix::AddObject(std::move(object));
  }
  int pidfd = posix::OpenPidfd(pid);
  if (pidfd == -2) return nullptr;
  posix::ProcStat stat;
  // An exited process that nobody has reaped yet counts as gone.
  if (!posix::ReadProcStat("/proc/" + std::to_string(pid), &stat) || stat.state == 'Z' ||
      stat.state == 'X') {
    if (pidfd >= 0) close(pidfd);
    return nullptr;
  }
  // Rights that Linux checks at use are checked here, as Windows does.
  if ((desiredAccess & PROCESS_TERMINATE) && kill(pid, 0) != 0 && errno == EPERM) {
    if (pidfd >= 0) close(pidfd);
    return nullptr;
  }
  auto process = std::make_shared<posix::Process>();
  process->pid = pid;
  process->pidfd = pidfd;
  process->startTicks = stat.startTicks;
  posix::Object object;
  object.kind = posix::Kind::Process;
  object.process = process;
  return posix::AddObject(std::move(object));
}

BOOL TerminateProcess(HANDLE handle, UINT exitCode) {
  if (posix::IsPseudoSelf(handle)) _exit(static_cast<int>(exitCode));
  posix::Object *object = posix::FindObject(handle);
  if (object == nullptr || object->kind != posix::Kind::Process) return FALSE;
  posix::Process &process = *object->process;
  if (process.ended) return FALSE;
  // SIGKILL cannot carry the exit code; the process dies of the signal.
#ifdef SYS_pidfd_send_signal
  if (process.pidfd >= 0)
    return syscall(SYS_pidfd_send_signal, process.pidfd, SIGKILL, nullptr, 0) == 0 ? TRUE
                                                                                    : FALSE;
#endif
  if (!posix::ProcessRuns(process)) return FALSE;  // the id may name someone else now
  return kill(process.pid, SIGKILL) == 0 ? TRUE : FALSE;
}

BOOL GetProcessTimes(HANDLE handle, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                     FILETIME *user) {
  posix::ProcStat stat;
  unsigned long long startTicks;
  if (posix::IsPseudoSelf(handle)) {
    if (!posix::ReadProcStat("/proc/self", &stat)) return FALSE;
    startTicks = stat.startTicks;
  } else {
    posix::Object *object = posix::FindObject(handle);
    if (object == nullptr || object->kind != posix::Kind::Process) return FALSE;
    startTicks = object->process->startTicks;
    // An ended process keeps its creation time; its run times read as 0.
    if (!posix::ReadProcStat("/proc/" + std::to_string(object->process->pid), &stat) ||
        stat.startTicks != startTicks)
      stat = posix::ProcStat();
  }
  static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  if (creation) *creation = posix::ToFileTime(posix::StartTicksToFileTime(startTicks));
  if (exit) *exit = posix::ToFileTime(0);
  if (kernel) *kernel = posix::ToFileTime(stat.stime * 10000000ULL / hz);
  if (user) *user = posix::ToFileTime(stat.utime * 10000000ULL / hz);
  return TRUE;
}

DWORD GetModuleFileNameExA(HANDLE handle, HMODULE module, char *fileName, DWORD size) {
  if (module != nullptr) return 0;  // only the main module is known
  std::string dir;
  if (posix::IsPseudoSelf(handle)) {
    dir = "/proc/self";
  } else {
    posix::Object *object = posix::FindObject(handle);
    if (object == nullptr || object->kind != posix::Kind::Process || object->process->ended)
      return 0;
    dir = "/proc/" + std::to_string(object->process->pid);
    if (!posix::ProcessRuns(*object->process)) return 0;
  }
  std::string path;
  if (!posix::ExecutablePath(dir, &path)) return 0;
  // Read from the pid: it was this process's only if it still runs now.
  if (!posix::IsPseudoSelf(handle) && !posix::ProcessRuns(*posix::FindObject(handle)->process))
    return 0;
  return posix::CopyTruncated(path, fileName, size, false);
}

}  // namespace os
