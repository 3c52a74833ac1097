// The start-up and the port as the Win32 backend and the fake answer them:
// the fake is a Windows too.  Nothing is taken at the start (Windows hands a
// program nothing that must be, and keeps a dead parent's id in the
// snapshot for the whole run), and every port call answers false, so that
// the logic goes the Windows way, over the calls the fake's trace records.
#include "platform/platform.h"

void StartPlatform(const RunStart &) {}

namespace port {
bool StartTool(const std::string &, const std::vector<std::string> &, os::HANDLE *,
               os::PROCESS_INFORMATION *) {
  return false;
}
bool ListProcessPaths(std::vector<ProcessPaths> *) { return false; }
bool OpenUnprovenHosts(os::HANDLE *) { return false; }
bool GetHostStart(std::string *, std::vector<std::string> *) { return false; }
bool StartProgram(const std::string &, const std::vector<std::string> &, const std::string &,
                  std::int32_t *, os::HANDLE *) {
  return false;
}
bool HostIsNamespaceInit() { return false; }
}  // namespace port
