#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "check.h"
#include "world.h"

namespace contract {
namespace {
int failures = 0;
}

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

int main(int argc, char **argv) {
  using namespace contract;
  if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
    for (const Promise &p : Promises()) std::cout << p.name << "\n";
    return 0;
  }
  int passed = 0, failed = 0, skipped = 0, ran = 0;
  for (const Promise &p : Promises()) {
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
