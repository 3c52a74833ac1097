// bench_swap: times one swap of the updater's file logic on real files,
// linked with the posix backend exactly as the updater is.
//
//   bench_swap NEWFILE TARGETFILE
//
// Prints "<microseconds> <true|false>": the time InstallNewFile took
// (CLOCK_MONOTONIC) and what it gave.  Its log lines go to "updatelog.txt"
// beside this program, as the updater's do.

#include <time.h>

#include <cstdio>

#include "files/swap.h"
#include "log/date_time.h"

namespace {

long long NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_swap NEWFILE TARGETFILE\n");
    return 2;
  }
  LoadLogFormats();
  long long start = NowNs();
  bool ok = InstallNewFile(argv[1], argv[2]);
  long long took = NowNs() - start;
  std::printf("%.1f %s\n", took / 1000.0, ok ? "true" : "false");
  return ok ? 0 : 1;
}
