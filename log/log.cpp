#include "log/log.h"

#include "log/date_time.h"
#include "platform/platform.h"

namespace {

// Each file gets its own two clock readings: the date from the first, the
// time from the second.
std::string Stamp() {
  os::SYSTEMTIME first = {}, second = {};
  os::GetLocalTime(&first);
  std::string date = DateText(first, LogSettings);
  os::GetLocalTime(&second);
  return date + " " + TimeText(second, LogSettings);
}

// Where the platform keeps the log to its own rules (Linux: no name
// followed, no file but the user's own written), it opens the file itself.
os::HANDLE OpenLog(const std::string &path, bool startAfresh) {
  os::HANDLE file = nullptr;
  if (port::OpenLogFile(path, startAfresh, &file)) return file;
  if (startAfresh)
    return os::CreateFileA(path.c_str(), os::GENERIC_WRITE, os::FILE_SHARE_READ, nullptr,
                           os::CREATE_ALWAYS, os::FILE_ATTRIBUTE_NORMAL, nullptr);
  return os::CreateFileA(path.c_str(), os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ,
                         nullptr, os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Opens an existing file for appending, allowing others only to read it.
// A failed open loses the line for this file, nothing more.
void AppendLine(const std::string &path, const std::string &tag, const std::string &message) {
  os::HANDLE file = OpenLog(path, false);
  bool open = file != OS_INVALID_HANDLE_VALUE && file != nullptr;
  // A throw here (memory running out while the line is built) must still
  // close the file: left open, it would refuse every later line of the run.
  try {
    // The clock is read whether or not the open worked: each file's line has
    // its own two readings, and a lost line does not change that.
    std::string line = Stamp() + tag + message + "\r\n";
    // Writing at any place but the end would overwrite what the file holds.
    if (open &&
        os::SetFilePointer(file, 0, nullptr, os::FILE_END) != os::INVALID_SET_FILE_POINTER) {
      os::DWORD written = 0;
      os::WriteFile(file, line.data(), static_cast<os::DWORD>(line.size()), &written, nullptr);
    }
  } catch (...) {
    if (open) os::CloseHandle(file);
    throw;
  }
  if (open) os::CloseHandle(file);
}

void StartAfresh(const std::string &path) {
  os::HANDLE file = OpenLog(path, true);
  if (file != OS_INVALID_HANDLE_VALUE && file != nullptr) os::CloseHandle(file);
}

}  // namespace

void WriteLog(const std::string &message, bool startFresh) {
  // Nothing here may reach the caller: a log that cannot be written must not
  // stop an update half way.
  try {
    std::string shared = ExeDirectory() + "log.txt";
    if (FileIsPresentAndDosDated(shared)) AppendLine(shared, "  *Update* ", message);
  } catch (...) {
  }
  try {
    std::string own = ExeDirectory() + "updatelog.txt";
    bool present = FileIsPresentAndDosDated(own);  // asked in every call, fresh or not
    if (startFresh || !present) StartAfresh(own);
    AppendLine(own, " : ", message);
  } catch (...) {
  }
}
