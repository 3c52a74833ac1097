// The run's lock the Windows way: the open that shares nothing is the lock,
// and the system ends it with the process, however the process ends.  The
// log's last write and the process's creation are both on the system's
// clock.
#include "app/run_lock.h"

#include "platform/platform.h"

namespace {

bool Valid(os::HANDLE h) { return h != OS_INVALID_HANDLE_VALUE && h != nullptr; }

const os::DWORD kShareAll = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE;

std::uint64_t Ticks(const os::FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A file that shares nothing is held by one handle at a time, whoever
// opened it.  So a holder counts as another run only when the file is the
// user's own (or the administrator's, as an elevated run's files are): one
// planted by someone else and held open keeps no run out.  Asking the owner
// needs no sharing, only READ_CONTROL.
bool HeldByAnotherRun(const std::string &path) {
  if (os::GetLastError() != os::ERROR_SHARING_VIOLATION) return false;
  os::HANDLE query = os::CreateFileA(
      path.c_str(), os::READ_CONTROL,
      os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE, nullptr,
      os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!Valid(query)) return false;
  const FileOwner owner = OwnerOfFile(query);
  os::CloseHandle(query);
  return owner == FileOwner::Self || owner == FileOwner::Administrator;
}

}  // namespace

bool LockRunAt(const std::string &path, RunLock *lock) {
  const os::HANDLE held = os::CreateFileA(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0,
                                          nullptr, os::CREATE_ALWAYS, os::FILE_ATTRIBUTE_NORMAL,
                                          nullptr);
  if (Valid(held)) {
    *lock = reinterpret_cast<RunLock>(held);
    return true;
  }
  *lock = kNoRunLock;
  return !HeldByAnotherRun(path);
}

void ReleaseRun(RunLock lock) { os::CloseHandle(reinterpret_cast<os::HANDLE>(lock)); }

bool WrittenSinceStart(const std::string &path) {
  // No data asked for, so no writer's sharing keeps the question out; a
  // link opens as itself and is no log.  The owner as the lock's decides.
  const os::HANDLE log =
      os::CreateFileA(path.c_str(), os::READ_CONTROL | os::FILE_READ_ATTRIBUTES, kShareAll,
                      nullptr, os::OPEN_EXISTING, os::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (!Valid(log)) return false;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const os::DWORD notAFile =
      os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT | os::FILE_ATTRIBUTE_DEVICE;
  bool ours = os::GetFileInformationByHandle(log, &information) &&
              !(information.dwFileAttributes & notAFile) && information.nNumberOfLinks == 1;
  if (ours) {
    const FileOwner owner = OwnerOfFile(log);
    ours = owner == FileOwner::Self || owner == FileOwner::Administrator;
  }
  os::CloseHandle(log);
  // Not known when it was created, the process cannot tell: it goes on.
  os::FILETIME created = {}, exited = {}, kernel = {}, user = {}, now = {};
  if (!ours || !os::GetProcessTimes(os::GetCurrentProcess(), &created, &exited, &kernel, &user))
    return false;
  os::GetSystemTimeAsFileTime(&now);
  return WrittenDuringLife(Ticks(information.ftLastWriteTime), Ticks(created), Ticks(now));
}
