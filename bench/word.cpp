// bench_word: how soon the probation sees a new version's word.
//
//   bench_word RUNS
//
// Each run starts this program again as a new version on probation (the
// updater's own StartOnProbation, linked with the backend the updater
// has), which waits a random part of 200 ms, reads the wall clock, writes
// it to "word.stamp" and gives its word beside the log as the C helper
// does (creates "updatelog.confirmed.txt"), then runs 1 s more.  The
// figure is from that reading to StartOnProbation's return with its
// verdict, which is after the "confirmed its start" line was written: an
// upper bound of the time the word took to be seen.  The log goes beside
// this program, as the updater's does.  Prints "<ms>" per run, then
// "median <ms> min <ms> max <ms>".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <time.h>
#endif

#include "app/probation.h"
#include "common/paths.h"
#include "log/date_time.h"

#ifdef _WIN32
// Declared here: windows.h and the seam's header do not mix.
extern "C" __declspec(dllimport) void __stdcall GetSystemTimePreciseAsFileTime(os::FILETIME *);
#endif

namespace {

// Wall-clock microseconds, one clock for both processes.
long long NowUs() {
#ifdef _WIN32
  os::FILETIME t;
  GetSystemTimePreciseAsFileTime(&t);
  return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32 |
                                 t.dwLowDateTime) /
                                10);
#else
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_nsec / 1000;
#endif
}

void SleepMs(int ms) { os::Sleep(static_cast<os::DWORD>(ms)); }

int NewVersion(const std::string &dir, int delayMs) {
  SleepMs(delayMs);
  const long long stamp = NowUs();
  if (FILE *f = std::fopen((dir + "word.stamp").c_str(), "wb")) {
    std::fprintf(f, "%lld\n", stamp);
    std::fclose(f);
  }
  if (FILE *f = std::fopen((dir + kConfirmName).c_str(), "ab")) std::fclose(f);
  SleepMs(1000);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string dir = ExeDirectory();
  if (argc == 3 && std::string(argv[1]) == "--new") return NewVersion(dir, std::atoi(argv[2]));
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_word RUNS\n");
    return 2;
  }
  LoadLogFormats();
  const int runs = std::atoi(argv[1]);
  const std::string self = ModuleFileName();
  if (self.empty()) return 2;
  std::srand(12345);
  std::vector<double> figures;
  for (int i = 0; i < runs; ++i) {
    std::remove((dir + "word.stamp").c_str());
    const std::vector<std::string> args = {"--new", std::to_string(std::rand() % 200)};
    const Verdict verdict = StartOnProbation(self, &args, dir, 30, "bench");
    const long long seen = NowUs();
    long long stamp = 0;
    if (FILE *f = std::fopen((dir + "word.stamp").c_str(), "rb")) {
      if (std::fscanf(f, "%lld", &stamp) != 1) stamp = 0;
      std::fclose(f);
    }
    if (verdict != Verdict::Started || stamp == 0) {
      std::fprintf(stderr, "run %d: no word seen\n", i);
      continue;
    }
    figures.push_back((seen - stamp) / 1000.0);
    std::printf("%.2f\n", figures.back());
    SleepMs(1100);  // the new version ends before the next starts
  }
  if (figures.empty()) return 1;
  std::sort(figures.begin(), figures.end());
  std::printf("median %.2f min %.2f max %.2f\n", figures[figures.size() / 2], figures.front(),
              figures.back());
  return 0;
}
