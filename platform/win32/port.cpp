// What the Linux backend does at a program's start and where Linux is
// ported: on Windows, nothing of the kind.  The logic goes the Windows way.
#include "platform/win32/win32.h"

// Windows hands a program nothing that must be taken before anything else,
// and keeps a dead parent's id in the snapshot for the whole run.
void StartPlatform(int, char **) {}

namespace port {
bool GetArguments(std::vector<std::string> *) { return false; }
bool GetDateTimeConventions(DateTimeConventions *) { return false; }
bool StartTool(const std::string &, const std::vector<std::string> &, os::HANDLE *,
               os::PROCESS_INFORMATION *) {
  return false;
}
}  // namespace port
