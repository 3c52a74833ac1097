#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>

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
  if (argc == 1 && marker != nullptr && *marker != '\0') {
    std::ofstream(marker) << "ran";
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
  int passed = 0, failed = 0, skipped = 0, ran = 0;
  for (const Promise &p : Promises()) {
    if (p.side == other) continue;
    if (argc > 1 && std::strcmp(argv[1], p.name) != 0) continue;
    ++ran;
    int before = failures;
    bool skip = false;
    std::cout << "[ RUN  ] " << p.name << std::endl;
    try {
      Scratch();
      p.body();
    } catch (const Skipped &s) {
      skip = true;
      std::cout << "SKIPPED: " << s.why << std::endl;
    } catch (const std::exception &e) {
      Fail(p.name, 0, std::string("threw: ") + e.what());
    }
    Cleanup();
    if (skip) {
      ++skipped;
    } else if (failures == before) {
      ++passed;
      std::cout << "[  OK  ] " << p.name << std::endl;
    } else {
      ++failed;
      std::cout << "[ FAIL ] " << p.name << std::endl;
    }
  }
  if (ran == 0) {
    std::cout << "no promise named " << (argc > 1 ? argv[1] : "") << std::endl;
    return 2;
  }
  std::cout << passed << " passed, " << failed << " failed, " << skipped << " skipped" << std::endl;
  if (failed) return 1;
  return skipped && passed == 0 ? 77 : 0;
}
