// The shipped exe's runtime (platform/win32/runtime.cpp) when memory runs
// out or the standard library is misused: built as the exe is (no
// exceptions), each case must end its process at once with exit code 0,
// printing nothing and going no further, as a kill at that point would.
// The stock runtime would abort (exit code 3, a message on the console or
// in a box), and an operator new that gave back null would go on.
//   runtime_check           runs each case in a process of its own
//   runtime_check CASE      runs that case
// ship.win32_runtime runs it under Wine.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// argc keeps each size out of the compiler's sight, so that no misuse is
// decided, or warned about, at compile time.
int argCount = 0;
// Where each block allocated goes, so that the compiler cannot take away
// an allocation whose block is never used.
void *volatile kept = nullptr;

struct Case {
  const char *name;
  void (*misuse)();
};

const Case kCases[] = {
    {"memory-runs-out",
     [] {
       // More than a 32-bit process can address, a quarter GiB at a time.
       for (int i = 0; i < 16 + argCount; ++i) kept = new char[256u << 20];
     }},
    {"string-at", [] { (void)std::string("abc").at(static_cast<std::size_t>(argCount) + 4); }},
    {"string-substr",
     [] { (void)std::string("abc").substr(static_cast<std::size_t>(argCount) + 4); }},
    {"string-beyond-max-size",
     [] {
       std::string s("abc");
       s.append(s.max_size() - static_cast<std::size_t>(argCount), 'x');
     }},
    {"vector-reserve-beyond-max-size",
     [] {
       std::vector<int> v;
       v.reserve(v.max_size() + static_cast<std::size_t>(argCount));
     }},
    {"vector-at", [] { (void)std::vector<int>(2).at(static_cast<std::size_t>(argCount) + 4); }},
    {"empty-function",
     [] {
       std::function<void()> none;
       if (argCount > 0) none();
     }},
    {"new-of-a-negative-count",
     [] {
       const int count = -argCount;
       kept = new int[count];
     }},
};

int RunCase(const char *name) {
  for (const Case &c : kCases) {
    if (std::strcmp(c.name, name) != 0) continue;
    c.misuse();
    std::printf("went on past %s\n", name);
    std::fflush(stdout);
    return 3;
  }
  std::printf("no case %s\n", name);
  return 2;
}

// The case's exit code, or -1 when it could not be run.
long RunInItsOwnProcess(const char *self, const char *name) {
  std::string command = std::string("\"") + self + "\" " + name;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const bool read = GetExitCodeProcess(process.hProcess, &code) != 0;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return read ? static_cast<long>(code) : -1;
}

}  // namespace

int main(int argc, char **argv) {
  argCount = argc;
  if (argc == 2) return RunCase(argv[1]);
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length == sizeof self) {
    std::puts("no path of its own");
    return 1;
  }
  int quiet = 0, all = 0;
  for (const Case &c : kCases) {
    ++all;
    const long code = RunInItsOwnProcess(self, c.name);
    if (code == 0)
      ++quiet;
    else
      std::printf("not ended quietly: %s (exit code %ld)\n", c.name, code);
    std::fflush(stdout);
  }
  std::printf("ended quietly %d of %d\n", quiet, all);
  return quiet == all ? 0 : 1;
}
