// The run's lock the Windows way: the open that shares nothing is the lock,
// and the system ends it with the process, however the process ends.  The
// file is opened as it stands, never emptied: it keeps the last run's
// stamp, which is read through the lock itself, as is the process's
// creation, both on the system's clock.
#include "app/run_lock.h"

#include <string>

#include "platform/platform.h"

namespace {

bool Valid(os::HANDLE h) { return h != OS_INVALID_HANDLE_VALUE && h != nullptr; }

const os::DWORD kShareAll = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE;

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
  os::HANDLE held = os::CreateFileA(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                                    os::CREATE_NEW, os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!Valid(held))
    held = os::CreateFileA(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr,
                           os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Valid(held)) {
    *lock = reinterpret_cast<RunLock>(held);
    return true;
  }
  *lock = kNoRunLock;
  return !HeldByAnotherRun(path);
}

void ReleaseRun(RunLock lock) { os::CloseHandle(reinterpret_cast<os::HANDLE>(lock)); }

void StampRun(RunLock lock) {
  os::FILETIME now = {};
  os::GetSystemTimeAsFileTime(&now);
  const std::string text = StampText(os::FileTimeTicks(now));
  os::DWORD written = 0;
  // Cut short, it dates the file all the same.
  os::WriteFile(reinterpret_cast<os::HANDLE>(lock), text.data(),
                static_cast<os::DWORD>(text.size()), &written, nullptr);
}

bool StampedSinceStart(RunLock lock) {
  const os::HANDLE held = reinterpret_cast<os::HANDLE>(lock);
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const os::DWORD notAFile =
      os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_REPARSE_POINT | os::FILE_ATTRIBUTE_DEVICE;
  if (!os::GetFileInformationByHandle(held, &information) ||
      (information.dwFileAttributes & notAFile) || information.nNumberOfLinks != 1 ||
      (information.nFileSizeHigh == 0 && information.nFileSizeLow == 0))
    return false;
  // A lock that another may write could hold anyone's word.
  const FileOwner owner = OwnerOfFile(held);
  if ((owner != FileOwner::Self && owner != FileOwner::Administrator) || OthersMayChange(held))
    return false;
  // Not known when it was created, the process cannot tell: it goes on.
  os::FILETIME created = {}, exited = {}, kernel = {}, user = {}, now = {};
  if (!os::GetProcessTimes(os::GetCurrentProcess(), &created, &exited, &kernel, &user))
    return false;
  os::GetSystemTimeAsFileTime(&now);
  return WrittenDuringLife(os::FileTimeTicks(information.ftLastWriteTime),
                           os::FileTimeTicks(created), os::FileTimeTicks(now));
}
