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

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#endif

#ifndef DEMO_VERSION
#error "DEMO_VERSION must be defined"
#endif

namespace {

std::string SelfPath() {
#ifdef _WIN32
  char buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(NULL, buf, sizeof buf);
  return std::string(buf, n);
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
#endif
}

std::string DirOf(const std::string &path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

void Record(const std::string &dir) {
  FILE *f = std::fopen((dir + "versions.txt").c_str(), "ab");
  if (!f) return;
  std::fprintf(f, "version %d started\n", DEMO_VERSION);
  std::fclose(f);
}

[[maybe_unused]] bool StartUpdater(const std::string &updater, const std::string &self, const std::string &newFile) {
#ifdef _WIN32
  // Always quoted: the updater splits on blanks and knows no escapes.
  std::string line = "\"" + updater + "\" \"" + self + "\" \"" + newFile + "\"";
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return false;
  CloseHandle(pi.hThread);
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
  std::string self = SelfPath();
  std::string dir = DirOf(self);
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
#ifdef _WIN32
    Sleep(500);
#else
    usleep(500 * 1000);
#endif
  }
#else
  (void)argc;
  (void)argv;
#endif
  return 0;
}
