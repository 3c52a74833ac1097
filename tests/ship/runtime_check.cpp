// Misuses of the standard library whose reports the shipped exe's runtime
// replaces (platform/win32/runtime.cpp), each of which must still arrive as
// an exception that catch (...) takes: the updater's main and its log rely
// on that to go on or end quietly.  Built as the exe is; prints how many
// were caught, and stops at the first that was not.
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

int caught = 0;

template <typename Misuse>
void Expect(const char *name, Misuse misuse) {
  try {
    misuse();
  } catch (...) {
    ++caught;
    return;
  }
  std::printf("not thrown: %s\n", name);
}

}  // namespace

int main(int argc, char **) {
  // argc keeps each size out of the compiler's sight, so that no misuse is
  // decided, or warned about, at compile time.
  const std::size_t past = static_cast<std::size_t>(argc) + 4;
  Expect("string::at", [&] { std::string("abc").at(past); });
  Expect("string::substr", [&] { (void)std::string("abc").substr(past); });
  Expect("string beyond max_size", [&] {
    std::string s("abc");
    s.append(s.max_size() - past, 'x');
  });
  Expect("vector::reserve", [&] {
    std::vector<int> v;
    v.reserve(v.max_size() + past - 4 + 1);
  });
  Expect("vector::at", [&] { (void)std::vector<int>(2).at(past); });
  Expect("empty function", [&] {
    std::function<void()> none;
    if (argc > 0) none();
  });
  Expect("new[] of a negative count", [&] {
    const int count = -argc;
    delete[] new int[count];
  });
  std::printf("caught %d of 7\n", caught);
  return 0;
}
