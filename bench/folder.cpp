// bench_folder: times the update of a whole folder on real files, linked
// with the posix backend exactly as the updater is, against a floor that
// makes the same flushes and the same two renames and nothing else.
//
//   bench_folder DIR FILES BYTES [RUNS]
//
// In DIR (a folder of the file system under test) each run lays out an app
// folder and a new folder of FILES files, BYTES in all, a hundred to a
// folder, and syncs, so that the layout is not timed.  Then, alternately:
//   updater  InstallNewFolder(new, app): flushes, access, both renames, the
//            old tree deleted (what a folder run does after its checks);
//   floor    fsync of every file and folder of the new tree and of DIR,
//            rename app -> 000FLOOR.tmp, rename new -> app, fsync of DIR,
//            then the old tree removed.
// The window in which the app folder's name stands free (what a kill or a
// power cut could find empty) is taken from the start of the rename that
// frees it to the end of the rename that fills it again: the updater's
// renames are timed at the system call (this program wraps syscall(2),
// through which the backend renames), the floor's around its own calls.
// Prints one line per run and series:
//   "<series> files=<n> bytes=<n> total_ms=<t> window_us=<w>"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/crash/install_folder.h"
#include "log/date_time.h"
#include "log/log.h"
#include "tests/crash/interpose.h"

namespace {

long long NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool WriteFile(const std::string &path, std::size_t size, char fill) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string block(64 * 1024, fill);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(block.size(), size - done);
    if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
    done += n;
  }
  return close(fd) == 0;
}

// files files of bytes/files bytes each, a hundred to a folder.
bool LayOut(const std::string &root, long files, long long bytes, char fill) {
  if (mkdir(root.c_str(), 0755) != 0) return false;
  const std::size_t each = static_cast<std::size_t>(bytes / files);
  for (long i = 0; i < files; ++i) {
    const std::string folder = root + "/d" + std::to_string(i / 100);
    if (i % 100 == 0 && mkdir(folder.c_str(), 0755) != 0) return false;
    if (!WriteFile(folder + "/f" + std::to_string(i % 100), each, fill)) return false;
  }
  return true;
}

void Remove(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *dir = opendir(path.c_str())) {
      while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") Remove(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool Fsync(const std::string &path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The floor's flushes: every file and folder below root, then root.
bool FlushTree(const std::string &root) {
  DIR *dir = opendir(root.c_str());
  if (!dir) return false;
  bool ok = true;
  while (dirent *e = readdir(dir)) {
    const std::string name = e->d_name, path = root + "/" + name;
    if (name == "." || name == "..") continue;
    ok = (e->d_type == DT_DIR ? FlushTree(path) : Fsync(path, O_RDONLY)) && ok;
  }
  closedir(dir);
  return Fsync(root, O_RDONLY | O_DIRECTORY) && ok;
}

// Every rename through syscall(2): from, to, start and end.
struct Renamed {
  std::string from, to;
  long long start, end;
};
std::vector<Renamed> renames;

// From the start of the rename away from app to the end of the one onto it.
long long Window(const std::string &app) {
  long long freed = -1;
  for (const Renamed &r : renames) {
    if (r.from == app && freed < 0) freed = r.start;
    if (r.to == app && freed >= 0) return r.end - freed;
  }
  return -1;
}

bool Floor(const std::string &dir, const std::string &app, const std::string &fresh) {
  const std::string aside = dir + "/000FLOOR.tmp";
  if (!FlushTree(fresh) || !Fsync(dir, O_RDONLY | O_DIRECTORY)) return false;
  const long long freed = NowNs();
  if (rename(app.c_str(), aside.c_str()) != 0) return false;
  if (rename(fresh.c_str(), app.c_str()) != 0) return false;
  renames.push_back({app, app, freed, NowNs()});
  if (!Fsync(dir, O_RDONLY | O_DIRECTORY)) return false;
  Remove(aside);
  return true;
}

}  // namespace

extern "C" long syscall(long number, ...) {
  static auto real = Real<long (*)(long, ...)>("syscall");
  SYSCALL_ARGS(number);
  if (number != SYS_renameat2) return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  const long long start = NowNs();
  const long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  renames.push_back({reinterpret_cast<const char *>(a[1]), reinterpret_cast<const char *>(a[3]),
                     start, NowNs()});
  return result;
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: bench_folder DIR FILES BYTES [RUNS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long files = std::atol(argv[2]);
  const long long bytes = std::atoll(argv[3]);
  const int runs = argc == 5 ? std::atoi(argv[4]) : 1;
  if (files <= 0 || bytes < files) return 2;
  LoadLogFormats();
  WriteLog("RUNNING UPDATE", true);
  const std::string app = dir + "/app", fresh = dir + "/app.new";
  for (int run = 0; run < runs; ++run) {
    for (const char *series : {"updater", "floor"}) {
      Remove(app);
      Remove(fresh);
      if (!LayOut(app, files, bytes, 'o') || !LayOut(fresh, files, bytes, 'n')) {
        std::fprintf(stderr, "bench_folder: cannot lay out the trees in %s\n", dir.c_str());
        return 1;
      }
      sync();
      const bool updater = std::string(series) == "updater";
      renames.clear();
      const long long start = NowNs();
      const bool ok = updater ? InstallNewFolder(fresh, app) : Floor(dir, app, fresh);
      const long long took = NowNs() - start;
      const long long window = Window(app);
      if (!ok) {
        std::fprintf(stderr, "bench_folder: the %s run failed\n", series);
        return 1;
      }
      std::printf("%s files=%ld bytes=%lld total_ms=%.1f window_us=%.1f\n", series, files, bytes,
                  took / 1e6, window / 1e3);
      std::fflush(stdout);
    }
  }
  Remove(app);
  Remove(fresh);
  return 0;
}
