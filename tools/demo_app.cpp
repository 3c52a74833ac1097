// demo_app: the sample host application, built twice with DEMO_VERSION 1
// and 2.  Every start appends "version N started" to "<exe dir>/versions.txt".
//
// Version 1 started as `demo_app --update NEWFILE` plays a host that has
// fetched its new version: it starts the updater that lies beside it
// ("updater.exe" on Windows, "updater" elsewhere) with its own path and
// NEWFILE, does not wait for it, takes half a second to shut down, as an
// application does, and quits.  Any other start only records.
// The trigger is an argument, not a file on disk, so that an application
// restarted after a failed update records once and stops instead of
// starting the updater again.
//
// Exit code: 0; 3 when the updater could not be started.

#include <cstdio>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "tool_util.h"

#ifndef DEMO_VERSION
#error "DEMO_VERSION must be defined"
#endif

namespace {

void Record(const std::string &dir) {
  tool::AppendLine(dir + "versions.txt", "version " + std::to_string(DEMO_VERSION) + " started");
}

[[maybe_unused]] bool StartUpdater(const std::string &updater, const std::string &self, const std::string &newFile) {
#ifdef _WIN32
  // Always quoted: the updater splits on blanks and knows no escapes.
  std::string line = "\"" + updater + "\" \"" + self + "\" \"" + newFile + "\"";
  PROCESS_INFORMATION pi;
  DWORD error = 0;
  if (!tool::StartCommandLine(line, &pi, &error)) return false;
  CloseHandle(pi.hProcess);
  return true;
#else
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execl(updater.c_str(), updater.c_str(), self.c_str(), newFile.c_str(), (char *)nullptr);
    _exit(127);
  }
  return true;
#endif
}

}  // namespace

int main(int argc, char **argv) {
  std::string self = tool::SelfPath();
  std::string dir = tool::DirOf(self);
  Record(dir);
#if DEMO_VERSION == 1
  if (argc == 3 && std::strcmp(argv[1], "--update") == 0) {
#ifdef _WIN32
    std::string updater = dir + "updater.exe";
#else
    std::string updater = dir + "updater";
#endif
    if (!StartUpdater(updater, self, argv[2])) {
      std::fprintf(stderr, "demo_app: cannot start %s\n", updater.c_str());
      return 3;
    }
    tool::SleepMs(500);
  }
#else
  (void)argc;
  (void)argv;
#endif
  return 0;
}
