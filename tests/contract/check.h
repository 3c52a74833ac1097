// A few lines of test machinery, the same for the three builds of the
// contract (the fake, Linux, and a MinGW exe under Wine), so that the suite
// needs no test library built for Windows.
//
// PROMISE(Name) { ... } registers one promise that every backend keeps.
// WINDOWS_PROMISE(Name) is one that the Windows way relies on, which Linux
// never takes (it holds for the Win32 backend and the fake); LINUX_PROMISE
// one that the Linux way relies on (the posix backend and the logic's
// Linux files).  The program runs
// the promises of its own side named on its command line, or every one
// without one, in one process, each in a fresh scratch folder and the first
// one's current folder; it names those that failed or skipped and ends with
// "N passed, N failed, N skipped".  It exits with 1 when one failed, with
// 77 when every one skipped.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace contract {

enum class Side { Both, Windows, Linux };
struct Promise {
  const char *name;
  void (*body)();
  Side side;
};
std::vector<Promise> &Promises();
struct Register {
  Register(const char *name, void (*body)(), Side side) {
    Promises().push_back({name, body, side});
  }
};

// Ends what children the promise that just ran left running.
void EndChildrenLeftBehind();

// Where the current promise stands.
void Fail(const char *file, int line, const std::string &what);
struct Skipped {
  std::string why;
};

template <typename T>
std::string Show(const T &value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
inline std::string Show(const std::string &value) { return "\"" + value + "\""; }

}  // namespace contract

#define CONTRACT_PROMISE(Name, side)                                                    \
  static void Promise_##Name();                                                         \
  static ::contract::Register register_##Name(#Name, &Promise_##Name,                   \
                                              ::contract::Side::side);                  \
  static void Promise_##Name()
#define PROMISE(Name) CONTRACT_PROMISE(Name, Both)
// Each side defines none of the calls that only the other's way makes (the
// Linux backend no Windows-only call, the Windows set of the logic's pairs
// no Linux-only function): such a promise is compiled, never instantiated,
// and never linked.
#ifdef CONTRACT_LINUX_BACKEND
#define WINDOWS_PROMISE(Name) template <int> [[maybe_unused]] void WindowsPromise_##Name()
#define LINUX_PROMISE(Name) CONTRACT_PROMISE(Name, Linux)
#else
#define WINDOWS_PROMISE(Name) CONTRACT_PROMISE(Name, Windows)
#define LINUX_PROMISE(Name) template <int> [[maybe_unused]] void LinuxPromise_##Name()
#endif

#define CHECK(condition)                                                             \
  do {                                                                               \
    if (!(condition)) ::contract::Fail(__FILE__, __LINE__, "not true: " #condition); \
  } while (0)

#define CHECK_EQ(actual, expected)                                                        \
  do {                                                                                    \
    auto actual_ = (actual);                                                              \
    auto expected_ = (expected);                                                          \
    if (!(actual_ == expected_))                                                          \
      ::contract::Fail(__FILE__, __LINE__,                                                \
                       #actual " is " + ::contract::Show(actual_) + ", expected " +       \
                           ::contract::Show(expected_));                                  \
  } while (0)

// Ends the promise at once when a step it builds on failed.
#define REQUIRE(condition)                                                           \
  do {                                                                               \
    if (!(condition)) {                                                              \
      ::contract::Fail(__FILE__, __LINE__, "required: " #condition);                 \
      return;                                                                        \
    }                                                                                \
  } while (0)

#define SKIP(why) throw ::contract::Skipped{why}
