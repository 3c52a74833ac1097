// The handle table, CloseHandle, WaitForSingleObject, and the /proc and
// FILETIME helpers the other files share.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/handle_linux.h"
#include "platform/posix/posix.h"

namespace posix {
namespace {

// std::mutex is constant-initialized; the table is made at its first use,
// as nothing of the updater runs before main().
std::mutex tableLock;
std::map<std::uintptr_t, Object> &Table() {
  static std::map<std::uintptr_t, Object> table;
  return table;
}
// Handle values step by 4 like kernel handles; 0 and -1 are never reached.
std::uintptr_t lastHandle = 0;

}  // namespace

os::HANDLE AddObject(Object object) {
  std::lock_guard<std::mutex> guard(tableLock);
  lastHandle += 4;
  Table().emplace(lastHandle, std::move(object));
  return reinterpret_cast<os::HANDLE>(lastHandle);
}

Object *FindObject(os::HANDLE handle) {
  std::lock_guard<std::mutex> guard(tableLock);
  std::map<std::uintptr_t, Object> &table = Table();
  auto it = table.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table.end() ? nullptr : &it->second;
}

bool RemoveObject(os::HANDLE handle) {
  Object object;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    std::map<std::uintptr_t, Object> &table = Table();
    auto it = table.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.end()) return false;
    object = std::move(it->second);
    table.erase(it);
  }
  if (object.fd >= 0) close(object.fd);
  return true;  // a Process goes with its last reference
}

std::size_t OpenObjectCount() {
  std::lock_guard<std::mutex> guard(tableLock);
  return Table().size();
}

os::HANDLE ChildHandle(pid_t pid) {
  auto process = std::make_shared<Process>();
  process->pid = pid;
  process->child = true;
  int pidfd = OpenPidfd(pid);  // our unreaped child: it cannot be gone yet
  process->pidfd = pidfd >= 0 ? pidfd : -1;
  ProcStat stat;
  if (ReadProcStat("/proc/" + std::to_string(pid), &stat)) process->startTicks = stat.startTicks;
  Object object;
  object.kind = Kind::Process;
  object.process = process;
  return AddObject(object);
}

os::HANDLE SameChildHandle(os::HANDLE child) {
  const Object *object = FindObject(child);
  if (object == nullptr || object->kind != Kind::Process) return nullptr;
  return AddObject(*object);
}

os::HANDLE PipeReadHandle(int fd) {
  Object object;
  object.kind = Kind::PipeRead;
  object.fd = fd;
  return AddObject(std::move(object));
}

os::HANDLE WaitHandle(std::function<bool(long long)> stillRuns) {
  Object object;
  object.kind = Kind::Wait;
  object.stillRuns = std::move(stillRuns);
  return AddObject(std::move(object));
}

Process::~Process() {
  if (child && !ended) {
    int status;
    waitpid(pid, &status, WNOHANG);  // a child still running is left to run
  }
  if (pidfd >= 0) close(pidfd);
}

os::FILETIME ToFileTime(std::uint64_t value) {
  os::FILETIME time;
  time.dwLowDateTime = static_cast<os::DWORD>(value);
  time.dwHighDateTime = static_cast<os::DWORD>(value >> 32);
  return time;
}

os::FILETIME FileTimeFromTimespec(long long seconds, long nanoseconds) {
  const long long epochSeconds = static_cast<long long>(kUnixEpochAsFileTime / 10000000);
  if (seconds < -epochSeconds) return ToFileTime(0);
  std::uint64_t value = static_cast<std::uint64_t>(seconds + epochSeconds) * 10000000ULL +
                        static_cast<std::uint64_t>(nanoseconds / 100);
  return ToFileTime(value);
}

std::uint64_t StartTicksToFileTime(unsigned long long ticks) {
  static const std::uint64_t bootSeconds = [] {
    std::string text;
    if (!ReadWholeFile("/proc/stat", &text)) return 0ULL;
    std::size_t at = text.find("\nbtime ");
    return at == std::string::npos ? 0ULL : std::strtoull(text.c_str() + at + 7, nullptr, 10);
  }();
  static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  return kUnixEpochAsFileTime + bootSeconds * 10000000ULL +
         static_cast<std::uint64_t>(ticks) * 10000000ULL / static_cast<std::uint64_t>(hz);
}

os::DWORD CopyTruncated(const std::string &text, char *buffer, os::DWORD size,
                        bool alwaysTerminate) {
  if (size == 0 || buffer == nullptr) return 0;
  std::size_t length = text.size();
  if (alwaysTerminate) {
    if (length < size) {
      std::memcpy(buffer, text.data(), length);
      buffer[length] = '\0';
      return static_cast<os::DWORD>(length);
    }
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = '\0';
    return size;
  }
  std::size_t n = length < size ? length : size;
  std::memcpy(buffer, text.data(), n);
  if (n < size) buffer[n] = '\0';
  return static_cast<os::DWORD>(n);
}

bool ReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// A process has ended when its pidfd is readable, or, without a pidfd, when
// its /proc entry is gone, a zombie, or belongs to a newer process; the
// parent, when getppid() no longer names it.
static bool HasEnded(Process &process, int timeoutMs) {
  if (process.ended) return true;
  if (process.pidfd >= 0) {
    pollfd p = {process.pidfd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r <= 0) return false;
  } else {
    bool gone = !ProcessRuns(process);
    if (!gone && process.child) {
      int status;
      gone = waitpid(process.pid, &status, WNOHANG) == process.pid;
      if (gone) {
        process.ended = process.reaped = true;
        process.status = status;
      }
    }
    if (!gone) {
      if (timeoutMs > 0) {
        timespec pause = {0, static_cast<long>(timeoutMs) * 1000000L};
        nanosleep(&pause, nullptr);
      }
      return false;
    }
  }
  if (process.child && !process.ended) {
    int status;
    pid_t reaped;
    while ((reaped = waitpid(process.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == process.pid) {
      process.reaped = true;
      process.status = status;
    }
  }
  process.ended = true;
  return true;
}

}  // namespace posix

namespace os {

BOOL CloseHandle(HANDLE handle) {
  if (posix::IsPseudoSelf(handle)) return TRUE;
  posix::Object *object = posix::FindObject(handle);
  if (object == nullptr || object->kind == posix::Kind::Find) return FALSE;
  return posix::RemoveObject(handle) ? TRUE : FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (posix::IsPseudoSelf(handle)) {  // the running process never signals itself
    Sleep(milliseconds);
    return WAIT_TIMEOUT;
  }
  // Only processes are waited for, one or what a wait handle stands for.
  posix::Object *object = posix::FindObject(handle);
  if (object != nullptr && object->kind == posix::Kind::Wait) {
    const std::function<bool(long long)> stillRuns = object->stillRuns;
    return stillRuns(milliseconds) ? WAIT_TIMEOUT : WAIT_OBJECT_0;
  }
  if (object == nullptr || object->kind != posix::Kind::Process) return WAIT_FAILED;
  std::shared_ptr<posix::Process> process = object->process;
  const bool forever = milliseconds == INFINITE;
  const long long deadline = proc::MonotonicMs() + milliseconds;
  for (;;) {
    long long left = forever ? INT_MAX : deadline - proc::MonotonicMs();
    if (left < 0) left = 0;
    // Without a pidfd the state is sampled every 10 ms.
    int slice = static_cast<int>(left > INT_MAX ? INT_MAX : left);
    if (process->pidfd < 0 && slice > 10) slice = 10;
    if (posix::HasEnded(*process, slice)) return WAIT_OBJECT_0;
    if (!forever && proc::MonotonicMs() >= deadline) return WAIT_TIMEOUT;
  }
}

// A child's status, once a wait has seen it end and reaped it.
BOOL GetExitCodeProcess(HANDLE process, DWORD *exitCode) {
  posix::Object *object = posix::FindObject(process);
  if (object == nullptr || object->kind != posix::Kind::Process || exitCode == nullptr)
    return FALSE;
  const posix::Process &p = *object->process;
  if (!p.child || !p.reaped) return FALSE;
  if (WIFEXITED(p.status)) {
    *exitCode = static_cast<DWORD>(WEXITSTATUS(p.status));
    return TRUE;
  }
  if (WIFSIGNALED(p.status)) {
    *exitCode = 0x10000u + static_cast<DWORD>(WTERMSIG(p.status));
    return TRUE;
  }
  return FALSE;
}

// Linux has no error windows to keep away.
UINT SetErrorMode(UINT) { return 0; }

}  // namespace os
