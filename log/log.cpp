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
  const LogFile file = OpenLog(path, false);
  const bool open = file != kNoLogFile;
  // A throw here (memory running out while the line is built) must still
  // close the file: left open, it would refuse every later line of the run.
  try {
    // The clock is read whether or not the open worked: each file's line has
    // its own two readings, and a lost line does not change that.
    std::string line = Stamp() + tag + message + "\r\n";
    if (open) AppendAtEnd(file, line);
  } catch (...) {
    if (open) CloseLog(file);
    throw;
  }
  if (open) CloseLog(file);
}

void StartAfresh(const std::string &path) {
  const LogFile file = OpenLog(path, true);
  if (file != kNoLogFile) CloseLog(file);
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

void WriteLineAlone(const std::string &fileName, const std::string &message) {
  try {
    const std::string path = ExeDirectory() + fileName;
    StartAfresh(path);
    AppendLine(path, " : ", message);
  } catch (...) {
  }
}
