// probation_app: a new version of an application, as the tests of a
// probation need one to behave.  Started with no arguments, as the updater
// starts a target, it appends "new <how> started" to "<exe dir>versions.txt"
// (the file that demo_app records in), then behaves as the word in
// "<exe dir>behaviour.txt" says:
//   exit3      ends at once with exit code 3
//   crash      writes through a null pointer (Windows: an access violation;
//              Linux: SIGSEGV)
//   launcher   starts its real program (itself with "--real") without
//              waiting, and ends with 0; the real one records
//              "new real started" and ends with 0
//   confirm    gives its word that it started well through the C helper
//              (the updater lies beside it), then runs on for 2 s and ends
//              with 0
//   run        runs for 8 s, past the shortest probation, and ends with 0
// Anything else, or no such file: ends with 0.
//
// Built also as probation_nodll, which imports a function from a library
// that the tests never install beside it, so that it cannot load.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../host/c/updater_host.h"
#include "tool_util.h"

#ifdef PROBATION_MISSING_LIBRARY
extern "C" int probation_missing_function(void);
#endif

namespace {

std::string Behaviour(const std::string &dir) {
  std::string text = tool::ReadAll(dir + "behaviour.txt");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void StartReal(const std::string &self) {
#ifdef _WIN32
  PROCESS_INFORMATION pi;
  DWORD error = 0;
  if (tool::StartCommandLine(tool::CommandLine({self, "--real"}), &pi, &error))
    CloseHandle(pi.hProcess);
#else
  if (fork() == 0) {
    setsid();
    if (fork() == 0) {
      execl(self.c_str(), self.c_str(), "--real", static_cast<char *>(nullptr));
    }
    _exit(0);
  }
#endif
}

}  // namespace

int main(int argc, char **argv) {
#ifdef PROBATION_MISSING_LIBRARY
  if (argc > 5) return probation_missing_function();
#endif
  const std::string self = tool::SelfPath();
  const std::string dir = tool::DirOf(self);
  if (argc > 1 && std::string(argv[1]) == "--real") {
    tool::AppendLine(dir + "versions.txt", "new real started");
    return 0;
  }
  const std::string how = Behaviour(dir);
  tool::AppendLine(dir + "versions.txt", "new " + how + " started");
  if (how == "exit3") return 3;
  if (how == "crash") {
    volatile int *nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (how == "launcher") {
    StartReal(self);
    return 0;
  }
  if (how == "confirm") {
#ifdef _WIN32
    updater_host_confirm_update((dir + "updater.exe").c_str());
#else
    updater_host_confirm_update((dir + "updater").c_str());
#endif
    tool::SleepMs(2000);
    return 0;
  }
  if (how == "run") tool::SleepMs(8000);
  return 0;
}
