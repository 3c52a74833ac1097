// demo_app: the sample host application, built twice with DEMO_VERSION 1
// and 2.  Every start appends "version N started" to "<exe dir>/versions.txt".
//
// Version 1 started as `demo_app --update NEWFILE` plays a host that has
// fetched its new version: through host/c/updater_host.h it starts the
// updater that lies beside it ("updater.exe" on Windows, "updater"
// elsewhere) with its own path and NEWFILE, does not wait for it, takes half
// a second to shut down, as an application does, and quits.  Any other start
// only records.
// The trigger is an argument, not a file on disk, so that an application
// restarted after a failed update records once and stops instead of
// starting the updater again.
// `demo_app --outcome` records nothing: it prints what the last run of the
// updater beside it did, as a host reads it at its next start.
//
// Exit code: 0; 3 when the updater could not be started, 4 when a path
// cannot be passed to it.

#include <cstdio>
#include <cstring>
#include <string>

#include "../host/c/updater_host.h"
#include "tool_util.h"

#ifdef _WIN32
#include <shellapi.h>
#endif

#ifndef DEMO_VERSION
#error "DEMO_VERSION must be defined"
#endif

namespace {

void Record(const std::string &dir) {
  tool::AppendLine(dir + "versions.txt", "version " + std::to_string(DEMO_VERSION) + " started");
}

[[maybe_unused]] int StartUpdater(const char *newFile) {
#ifdef _WIN32
  // Through the wide API, so that a path outside the ANSI code page still
  // reaches CreateProcessW intact.
  (void)newFile;
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(NULL, self, 32768);
  if (n == 0 || n >= 32768) return UPDATER_HOST_FAILED;
  std::wstring updater(self, n);
  updater.erase(updater.find_last_of(L"\\/") + 1).append(L"updater.exe");
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int rc = argc == 3 ? updater_host_start_update_w(updater.c_str(), self, argv[2]) : UPDATER_HOST_REFUSED;
  LocalFree(argv);
  return rc;
#else
  std::string self = tool::SelfPath();
  std::string updater = tool::DirOf(self) + "updater";
  // A fetched file has no execute bit; the updater starts only a program.
  updater_host_make_executable(newFile);
  return updater_host_start_update(updater.c_str(), self.c_str(), newFile);
#endif
}

}  // namespace

int main(int argc, char **argv) {
  std::string self = tool::SelfPath();
  std::string dir = tool::DirOf(self);
  if (argc == 2 && std::strcmp(argv[1], "--outcome") == 0) {
    char line[4096];
    updater_outcome o = updater_host_read_outcome((dir + "updatelog.txt").c_str(), line, sizeof line);
    std::printf("%s\n%s\n", updater_host_outcome_name(o), line);
    return 0;
  }
  Record(dir);
#if DEMO_VERSION == 1
  if (argc == 3 && std::strcmp(argv[1], "--update") == 0) {
    int rc = StartUpdater(argv[2]);
    if (rc != UPDATER_HOST_OK) {
      std::fprintf(stderr, "demo_app: %s\n",
                   rc == UPDATER_HOST_REFUSED ? "this path cannot be passed to the updater"
                                              : "cannot start the updater");
      return rc == UPDATER_HOST_REFUSED ? 4 : 3;
    }
    tool::SleepMs(500);
  }
#endif
  return 0;
}
