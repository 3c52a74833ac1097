// A log file the Windows way: opened sharing reading only, so that no
// other writer's bytes come between a run's lines.
#include "log/log_file.h"

#include "platform/platform.h"

namespace {

// A LogFile carries the handle's bits as an integer, so casting back gives exactly the handle that
// OpenLog stored; every call below goes through this cast.
os::HANDLE HandleOf(LogFile file) { return reinterpret_cast<os::HANDLE>(file); }

}  // namespace

LogFile OpenLog(const std::string &path, bool startAfresh) {
  const os::HANDLE file =
      startAfresh
          ? os::CreateFileA(path.c_str(), os::GENERIC_WRITE, os::FILE_SHARE_READ, nullptr,
                            os::CREATE_ALWAYS, os::FILE_ATTRIBUTE_NORMAL, nullptr)
          : os::CreateFileA(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE,
                            os::FILE_SHARE_READ, nullptr, os::OPEN_EXISTING,
                            os::FILE_ATTRIBUTE_NORMAL, nullptr);
  // A null handle is refused along with INVALID_HANDLE_VALUE, so callers have only kNoLogFile to
  // test for, whichever way the open failed.
  if (file == OS_INVALID_HANDLE_VALUE || file == nullptr) return kNoLogFile;
  return reinterpret_cast<LogFile>(file);
}

void AppendAtEnd(LogFile file, const std::string &line) {
  // Moving to the end before each write puts the line after the file's current last byte; when the
  // move fails, the line is dropped and nothing is written.
  if (os::SetFilePointer(HandleOf(file), 0, nullptr, os::FILE_END) == os::INVALID_SET_FILE_POINTER)
    return;
  os::DWORD written = 0;
  os::WriteFile(HandleOf(file), line.data(), static_cast<os::DWORD>(line.size()), &written,
                nullptr);
}

void CloseLog(LogFile file) { os::CloseHandle(HandleOf(file)); }
