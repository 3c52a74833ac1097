// A few lines of test machinery, the same for the three builds of the
// contract (the fake, Linux, and a MinGW exe under Wine), so that the suite
// needs no test library built for Windows.
//
// PROMISE(Name) { ... } registers one promise.  The program runs one promise
// named on its command line, or every promise without one, and ends with
// "N passed, N failed, N skipped".  A skipped promise exits with 77.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace contract {

struct Promise {
  const char *name;
  void (*body)();
};
std::vector<Promise> &Promises();
struct Register {
  Register(const char *name, void (*body)()) { Promises().push_back({name, body}); }
};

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

#define PROMISE(Name)                                                      \
  static void Promise_##Name();                                            \
  static ::contract::Register register_##Name(#Name, &Promise_##Name);     \
  static void Promise_##Name()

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
