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
//   confirmopen  makes the word as the helper does (fopen, fclose), but
//              keeps it open for 1 s between the two, then runs on for 2 s
//              and ends with 0
//   run        runs for 8 s, past the shortest probation, and ends with 0
//   orphan     starts a child of its own as "launcher" does (itself with
//              "--child"), waits until the child has recorded "new child
//              started", and ends with 1; the child runs for 90 s unless
//              it is ended, then records "new child outlived" and ends
//   waitword   waits until a file named "updatelog.confirmed.txt" stands
//              beside it (someone else's, as the test makes it; 60 s at
//              most) and ends with 3
// Anything else, or no such file: ends with 0.
//
// Built also as probation_nodll, which imports a function from a library
// that the tests never install beside it, so that it cannot load.

#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Out of its session and its parent's reach, as a launcher would have it
// (Linux: a new session, and a grandchild that no longer has it as parent).
void StartReal(const std::string &self, const char *as = "--real") {
#ifdef _WIN32
  PROCESS_INFORMATION pi;
  DWORD error = 0;
  if (tool::StartCommandLine(tool::CommandLine({self, as}), &pi, &error))
    CloseHandle(pi.hProcess);
#else
  if (fork() == 0) {
    setsid();
    if (fork() == 0) {
      execl(self.c_str(), self.c_str(), as, static_cast<char *>(nullptr));
    }
    _exit(0);
  }
#endif
}

bool WaitFor(const std::function<bool()> &done, long ms) {
  for (long waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    tool::SleepMs(20);
  }
  return done();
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
  if (argc > 1 && std::string(argv[1]) == "--child") {
    tool::AppendLine(dir + "versions.txt", "new child started");
    tool::SleepMs(90000);
    tool::AppendLine(dir + "versions.txt", "new child outlived");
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
  if (how == "confirmopen") {
    FILE *word = std::fopen((dir + "updatelog.confirmed.txt").c_str(), "ab");
    tool::SleepMs(1000);
    if (word) std::fclose(word);
    tool::SleepMs(2000);
    return 0;
  }
  if (how == "orphan") {
    StartReal(self, "--child");
    WaitFor([&] {
      return tool::ReadAll(dir + "versions.txt").find("new child started") != std::string::npos;
    }, 60000);
    return 1;
  }
  if (how == "waitword") {
    WaitFor([&] { return tool::Exists(dir + "updatelog.confirmed.txt"); }, 60000);
    return 3;
  }
  if (how == "run") tool::SleepMs(8000);
  return 0;
}
