#include "common/paths.h"
#include "log/log.h"

#include "files/presence.h"
#include "log/date_time.h"
#include "log/log_file.h"
#include "platform/platform.h"

namespace {

// Each file gets its own two clock readings: the date from the first, the
// time from the second.
std::string Stamp() {
  os::SYSTEMTIME first = {}, second = {};
  os::GetLocalTime(&first);
  std::string date = DateText(first, LogSettings());
  os::GetLocalTime(&second);
  return date + " " + TimeText(second, LogSettings());
}

// Opens an existing file for appending, allowing others only to read it.
// A failed open loses the line for this file, nothing more.
void AppendLine(const std::string &path, const std::string &tag, const std::string &message) {
  // Closed however the line ends, a throw too (memory running out while the
  // line is built): left open, the file would refuse every later line.
  struct Closed {
    LogFile file;
    ~Closed() {
      if (file != kNoLogFile) CloseLog(file);
    }
  } log = {OpenLog(path, false)};
  // The clock is read whether or not the open worked: each file's line has
  // its own two readings, and a lost line does not change that.
  std::string line = Stamp() + tag + message + "\r\n";
  if (log.file != kNoLogFile) AppendAtEnd(log.file, line);
}

void StartAfresh(const std::string &path) {
  const LogFile file = OpenLog(path, true);
  if (file != kNoLogFile) CloseLog(file);
}

// Memory running out while a line is built loses that line, not the run.
// The Windows exe is built without exceptions: there it ends the process
// at once instead, as a kill would (platform/win32/runtime.cpp).
template <typename Write>
void LosingTheLineOnThrow(Write write) {
#if __cpp_exceptions
  try {
    write();
  } catch (...) {
  }
#else
  write();
#endif
}

}  // namespace

void WriteLog(const std::string &message, bool startFresh) {
  // Nothing here may reach the caller: a log that cannot be written must not
  // stop an update half way.
  LosingTheLineOnThrow([&] {
    std::string shared = ExeDirectory() + "log.txt";
    if (FileIsPresentAndDosDated(shared)) AppendLine(shared, "  *Update* ", message);
  });
  LosingTheLineOnThrow([&] {
    std::string own = ExeDirectory() + "updatelog.txt";
    bool present = FileIsPresentAndDosDated(own);  // asked in every call, fresh or not
    if (startFresh || !present) StartAfresh(own);
    AppendLine(own, " : ", message);
  });
}

void WriteLineAlone(const std::string &fileName, const std::string &message) {
  LosingTheLineOnThrow([&] {
    const std::string path = ExeDirectory() + fileName;
    StartAfresh(path);
    AppendLine(path, " : ", message);
  });
}
