// Other processes: the snapshot, opening, ending, times and executable path.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix.h"

namespace posix {

// A pidfd makes the wait exact and immune to pid reuse; kernels before 5.3
// have none, and the wait then samples /proc instead.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return fd;  // close-on-exec by nature
  return errno == ESRCH ? -2 : -1;
#else
  (void)pid;
  return -1;
#endif
}

// Linux hands an orphan to init or to a "subreaper" and leaves no trace of
// the parent that forked it.  Windows keeps the dead parent's id, which the
// logic checks; here the adopter would be waited for and killed.  A host
// usually quits right after starting the updater, so the parent is read as
// the process starts, before any other initializer, and that reading is
// what the snapshot reports for the updater's own entry.  It reports no
// parent when the parent is init or sits in another session: a child
// inherits its parent's session, and an adopter (systemd --user, a
// container's init) has one of its own.  A session leader cannot tell, and
// keeps what the kernel says.
static pid_t ByTheRules(pid_t self, pid_t session, pid_t ppid, pid_t parentSession) {
  if (ppid <= 1) return 0;
  if (session == self || parentSession == session) return ppid;
  return 0;
}

static pid_t ForkingParent(const ProcStat &self) {
  if (self.ppid <= 1) return 0;
  ProcStat parent;
  if (self.session != self.pid && !ReadProcStat("/proc/" + std::to_string(self.ppid), &parent))
    return self.ppid;
  return ByTheRules(self.pid, self.session, self.ppid, parent.session);
}

namespace {

struct EarlyParent {
  pid_t self = 0;  // 0: nothing was captured
  pid_t ppid = 0;  // after the rules
  unsigned long long startTicks = 0;  // 0: unknown
};

EarlyParent CaptureParent() {
  EarlyParent early;
  pid_t self = getpid(), ppid = getppid();
  if (ppid <= 1) {
    early.self = self;
    return early;
  }
  ProcStat parent;
  pid_t session = getsid(0);
  bool read = ReadProcStat("/proc/" + std::to_string(ppid), &parent);
  if (getppid() != ppid) {
    // It ended during the reading (the kernel re-parents before the
    // parent becomes a zombie), so what was read may be another process's.
    // It was the parent all the same, and the id of a dead parent is what
    // Windows reports.
    early.self = self;
    early.ppid = ppid;
    return early;
  }
  if (!read || session < 0) return early;  // no /proc: the fallback decides
  early.self = self;
  early.ppid = ByTheRules(self, session, ppid, parent.session);
  early.startTicks = parent.startTicks;
  return early;
}

// The earliest constructor priority open to a program (101) runs before
// every C++ initializer of it, the work-off of pending deletions included.
EarlyParent earlyParent;
__attribute__((constructor(101))) void CaptureParentEarly() { earlyParent = CaptureParent(); }

}  // namespace

// A fork that did not exec shares the capture of another process; it is
// not that process's, and the fallback is the reading of now.
static pid_t ParentOf(const ProcStat &self) {
  if (earlyParent.self != self.pid) return ForkingParent(self);
  pid_t ppid = earlyParent.ppid;
  if (ppid > 0 && earlyParent.startTicks != 0) {
    // The id of a parent that has ended may belong to a newer process by
    // now; that one is not ours, whatever the clock's resolution says.
    ProcStat now;
    if (ReadProcStat("/proc/" + std::to_string(ppid), &now) &&
        now.startTicks != earlyParent.startTicks)
      return 0;
  }
  return ppid;
}

}  // namespace posix

namespace os {

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE GetCurrentProcess() { return InvalidHandle(); }

HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  pid_t pid = static_cast<pid_t>(processId);
  if (pid <= 0) return nullptr;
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
  posix::ProcStat stat;
  if (!posix::ReadProcStat("/proc/" + std::to_string(process.pid), &stat) ||
      stat.startTicks != process.startTicks)
    return FALSE;  // the id now names someone else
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

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS)) return InvalidHandle();
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return InvalidHandle();
  posix::Object object;
  object.kind = posix::Kind::Snapshot;
  while (dirent *entry = readdir(proc)) {
    const char *name = entry->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name))
      continue;
    posix::ProcStat stat;
    if (!posix::ReadProcStat(std::string("/proc/") + name, &stat)) continue;  // just ended
    if (stat.pid == getpid()) stat.ppid = posix::ParentOf(stat);
    object.entries.push_back({stat.pid, stat.ppid, stat.threads, stat.comm});
  }
  closedir(proc);
  std::sort(object.entries.begin(), object.entries.end(),
            [](const posix::SnapshotEntry &a, const posix::SnapshotEntry &b) {
              return a.pid < b.pid;
            });
  return posix::AddObject(std::move(object));
}

static BOOL FillEntry(HANDLE snapshot, PROCESSENTRY32 *entry, bool first) {
  posix::Object *object = posix::FindObject(snapshot);
  if (object == nullptr || object->kind != posix::Kind::Snapshot || entry == nullptr ||
      entry->dwSize < sizeof(PROCESSENTRY32))
    return FALSE;
  if (first) object->next = 0;
  if (object->next >= object->entries.size()) return FALSE;
  const posix::SnapshotEntry &e = object->entries[object->next++];
  DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof(PROCESSENTRY32));
  entry->dwSize = size;
  entry->th32ProcessID = static_cast<DWORD>(e.pid);
  entry->th32ParentProcessID = static_cast<DWORD>(e.ppid);
  entry->cntThreads = e.threads;
  entry->pcPriClassBase = 8;
  std::size_t n = std::min(e.name.size(), sizeof entry->szExeFile - 1);
  std::memcpy(entry->szExeFile, e.name.data(), n);
  return TRUE;
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32 *entry) {
  return FillEntry(snapshot, entry, true);
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32 *entry) {
  return FillEntry(snapshot, entry, false);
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
    posix::ProcStat stat;
    if (!posix::ReadProcStat(dir, &stat) || stat.startTicks != object->process->startTicks)
      return 0;
  }
  std::string path;
  if (!posix::ExecutablePath(dir, &path)) return 0;
  return posix::CopyTruncated(path, fileName, size, false);
}

}  // namespace os
