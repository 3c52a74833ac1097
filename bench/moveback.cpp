// bench_moveback: the window in which the application's path stands empty
// during probation's move back, the logic linked with the backend exactly
// as the updater is (posix natively, Win32 under Wine).
//
//   bench_moveback DIR RUNS [BYTES]
//
// Each run lays out in DIR an application "app" (BYTES, default 1 MiB) and
// its new version "app.new", swaps them as a probation does
// (InstallNewFile keeping the old version), and then, while a second
// thread looks at "app" as fast as it can (poller.c), puts the old version
// back (PutOldFileBack).  Natively a folder run follows: a tree of 20
// files as "appdir", its new version beside it, SwapFolder and then
// PutOldFolderBack, each looked at the same way.
// Prints one line per run and step:
//   "<step> ms=<t> polls=<n> empty_polls=<k> empty_us=<w>"
// empty_us: the longest stretch from a look that found nothing at the path
// to the next look that found something (0: never seen empty); polls
// tells how finely the thread looked.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/folder_swap.h"
#include "files/swap.h"
#include "log/date_time.h"
#include "log/log.h"
#include "platform/platform.h"
#include "poller.h"

namespace {

double NowMs() { return os::GetTickCount(); }

bool WriteBytes(const std::string &path, std::size_t size, char fill) {
  os::HANDLE h = os::CreateFileA(path.c_str(), os::GENERIC_WRITE, 0, nullptr, os::CREATE_ALWAYS,
                                 os::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == OS_INVALID_HANDLE_VALUE) return false;
  std::string block(64 * 1024, fill);
  bool ok = true;
  for (std::size_t done = 0; ok && done < size;) {
    const std::size_t n = size - done < block.size() ? size - done : block.size();
    os::DWORD put = 0;
    ok = os::WriteFile(h, block.data(), static_cast<os::DWORD>(n), &put, nullptr) && put == n;
    done += n;
  }
  os::CloseHandle(h);
  return ok;
}

void Report(const char *step, double ms, const PollResult &r) {
  std::printf("%s ms=%.1f polls=%lld empty_polls=%lld empty_us=%.1f\n", step, ms, r.polls,
              r.emptyPolls, r.longestEmptyUs);
  std::fflush(stdout);
}

// The folder's separator as the platform writes it.
#ifdef _WIN32
const char kSeparator = '\\';
#else
const char kSeparator = '/';
#endif

#ifndef _WIN32
bool LayOutTree(const std::string &root, char fill) {
  if (mkdir(root.c_str(), 0777) != 0) return false;
  const std::string lib = root + kSeparator + "lib";
  if (mkdir(lib.c_str(), 0777) != 0) return false;
  for (int i = 0; i < 20; ++i)
    if (!WriteBytes((i % 2 ? lib : root) + kSeparator + "f" + std::to_string(i), 4096, fill))
      return false;
  return true;
}
#endif

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bench_moveback DIR RUNS [BYTES]\n");
    return 2;
  }
  std::string dir = argv[1];
  if (dir.back() != kSeparator) dir += kSeparator;
  const int runs = std::atoi(argv[2]);
  const std::size_t bytes = argc == 4 ? static_cast<std::size_t>(std::atoll(argv[3])) : 1 << 20;
  LoadLogFormats();
  WriteLog("RUNNING UPDATE", true);
  const std::string app = dir + "app", fresh = dir + "app.new";
  for (int run = 0; run < runs; ++run) {
    if (!WriteBytes(app, bytes, 'o') || !WriteBytes(fresh, bytes + 1, 'n')) {
      std::fprintf(stderr, "bench_moveback: cannot lay out %s\n", app.c_str());
      return 1;
    }
    std::string kept;
    if (!InstallNewFile(fresh, app, &kept) || kept.empty()) {
      std::fprintf(stderr, "bench_moveback: the swap failed\n");
      return 1;
    }
    PollResult polled = {};
    if (PollStart(app.c_str()) != 0) return 1;
    const double start = NowMs();
    const bool back = PutOldFileBack(app, kept);
    const double took = NowMs() - start;
    PollStop(&polled);
    if (!back) {
      std::fprintf(stderr, "bench_moveback: the move back failed\n");
      return 1;
    }
    Report("file_moveback", took, polled);
    // What the move back kept: the new version under a "000" name.
    for (const char *left : {"000*.tmp"}) {
      os::WIN32_FIND_DATAA found = {};
      os::HANDLE find = os::FindFirstFileA((dir + left).c_str(), &found);
      if (find == OS_INVALID_HANDLE_VALUE || find == nullptr) continue;
      do os::DeleteFileA((dir + found.cFileName).c_str());
      while (os::FindNextFileA(find, &found));
      os::FindClose(find);
    }
    os::DeleteFileA(app.c_str());
  }
#ifndef _WIN32
  const std::string appFolder = dir + "appdir", newFolder = dir + "appdir.new";
  for (int run = 0; run < runs; ++run) {
    const std::string clear = "rm -rf '" + appFolder + "' '" + newFolder + "' '" + dir + "'000*.tmp";
    if (std::system(clear.c_str()) != 0 || !LayOutTree(appFolder, 'o') ||
        !LayOutTree(newFolder, 'n')) {
      std::fprintf(stderr, "bench_moveback: cannot lay out the trees\n");
      return 1;
    }
    FolderSwap swap;
    PollResult polled = {};
    if (PollStart(appFolder.c_str()) != 0) return 1;
    double start = NowMs();
    const bool swapped = SwapFolder(newFolder, appFolder, &swap);
    double took = NowMs() - start;
    PollStop(&polled);
    if (!swapped) return 1;
    Report("folder_swap", took, polled);
    if (PollStart(appFolder.c_str()) != 0) return 1;
    start = NowMs();
    const bool back = PutOldFolderBack(swap, appFolder);
    took = NowMs() - start;
    PollStop(&polled);
    if (!back) return 1;
    Report("folder_moveback", took, polled);
  }
  const std::string clear = "rm -rf '" + appFolder + "' '" + newFolder + "' '" + dir + "'000*.tmp";
  if (std::system(clear.c_str()) != 0) return 1;
#endif
  return 0;
}
