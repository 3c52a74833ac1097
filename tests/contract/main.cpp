#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "check.h"
#include "platform/platform.h"
#include "world.h"

namespace contract {
namespace {
int failures = 0;
std::vector<std::string> arguments;
}

void SetArguments(int argc, char **argv) { arguments.assign(argv, argv + argc); }
const std::vector<std::string> &Arguments() { return arguments; }

std::vector<Promise> &Promises() {
  static std::vector<Promise> all;
  return all;
}

void Fail(const char *file, int line, const std::string &what) {
  ++failures;
  const char *base = std::strrchr(file, '/');
  std::cout << (base ? base + 1 : file) << ":" << line << ": " << what << std::endl;
}

}  // namespace contract

namespace {

// This program is also the child that the process promises start: a copy of
// it, told what to do on its command line or, when the shell opens it
// without arguments, through the environment.
bool RunAsChild(int argc, char **argv, int *code) {
  const char *marker = std::getenv("CONTRACT_SHELL_MARKER");
  if (marker != nullptr && *marker != '\0' &&
      (argc == 1 || std::strcmp(argv[1], "--child") != 0)) {
    // Each argument on a line of its own after the word, so that a test
    // sees how each one arrived.
    std::string text = "ran";
    for (int i = 1; i < argc; ++i) text += std::string("\n") + argv[i];
    std::ofstream(marker, std::ios::binary) << text;
    *code = 0;
    return true;
  }
  if (argc < 3 || std::strcmp(argv[1], "--child") != 0) return false;
  *code = 0;
  if (std::strcmp(argv[2], "write") == 0 && argc > 3) {
    std::fputs(argv[3], stdout);
    std::fflush(stdout);
  } else if (std::strcmp(argv[2], "wait") == 0) {
    os::Sleep(60000);
  } else if (std::strcmp(argv[2], "exit") == 0) {
    // Called through a pointer, so that nothing after it is dropped as
    // unreachable: should the call return, the child writes and lingers.
    void (*volatile exitNow)(os::UINT) = os::ExitProcess;
    exitNow(0);
    std::fputs("returned", stdout);
    std::fflush(stdout);
    os::Sleep(60000);
  } else {
    *code = 2;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace contract;
  int code = 0;
  if (RunAsChild(argc, argv, &code)) return code;
  SetArguments(argc, argv);
  // A promise of the other side is not this backend's: not listed, not run.
  const Side other = IsLinux() ? Side::Windows : Side::Linux;
  if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
    for (const Promise &p : Promises())
      if (p.side != other) std::cout << p.name << "\n";
    return 0;
  }
  // The promises named on the command line (all of this side without one),
  // run in the suite's order.  A name this side does not have is an error,
  // not a promise quietly left out.
  std::set<std::string> asked(argv + 1, argv + argc);
  for (const std::string &name : asked) {
    bool known = false;
    for (const Promise &p : Promises()) known = known || (p.side != other && name == p.name);
    if (!known) {
      std::cout << "no promise named " << name << std::endl;
      return 2;
    }
  }
  // Each promise starts where the first did: a folder it made current would
  // otherwise outlive it (and, on Windows, keep its scratch folder from
  // being removed).
  std::error_code ignored;
  const std::filesystem::path home = std::filesystem::current_path(ignored);
  int passed = 0, failed = 0, skipped = 0;
  std::vector<std::string> failedNames, skippedNames;
  for (const Promise &p : Promises()) {
    if (p.side == other) continue;
    if (!asked.empty() && asked.count(p.name) == 0) continue;
    int before = failures;
    bool skip = false;
    std::cout << "[ RUN  ] " << p.name << std::endl;
    try {
      p.body();
    } catch (const Skipped &s) {
      skip = true;
      std::cout << "SKIPPED: " << s.why << std::endl;
      skippedNames.push_back(std::string(p.name) + ": " + s.why);
    } catch (const std::exception &e) {
      Fail(p.name, 0, std::string("threw: ") + e.what());
    }
    EndChildrenLeftBehind();
    if (!home.empty()) std::filesystem::current_path(home, ignored);
    Cleanup();
    if (skip) {
      ++skipped;
    } else if (failures == before) {
      ++passed;
      std::cout << "[  OK  ] " << p.name << std::endl;
    } else {
      ++failed;
      failedNames.push_back(p.name);
      std::cout << "[ FAIL ] " << p.name << std::endl;
    }
  }
  // Where several promises ran, the last lines name those that did not pass.
  for (const std::string &s : skippedNames) std::cout << "skipped " << s << std::endl;
  for (const std::string &f : failedNames) std::cout << "failed " << f << std::endl;
  std::cout << passed << " passed, " << failed << " failed, " << skipped << " skipped" << std::endl;
  if (failed) return 1;
  return skipped && passed == 0 ? 77 : 0;
}
