// The run's lock the Windows way: the open that shares nothing is the lock,
// and the system ends it with the process, however the process ends.
#include "app/run_lock.h"

#include "platform/platform.h"

namespace {

bool Valid(os::HANDLE h) { return h != OS_INVALID_HANDLE_VALUE && h != nullptr; }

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
