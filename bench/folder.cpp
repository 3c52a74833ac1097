// bench_folder: times the update of a whole folder on real files, linked
// with the posix backend exactly as the updater is, against a floor that
// makes the same flushes and the same two renames and nothing else.
//
//   bench_folder DIR FILES BYTES [RUNS] [signed]
//
// In DIR (a folder of the file system under test) each run lays out an app
// folder and a new folder of FILES files, BYTES in all, a hundred to a
// folder, and syncs, so that the layout is not timed.  Then, alternately:
//   updater  InstallNewFolder(new, app): flushes, access, both renames, the
//            old tree deleted (what a folder run does after its checks);
//   floor    fsync of every file and folder of the new tree and of DIR,
//            rename app -> 000FLOOR.tmp, rename new -> app, fsync of DIR,
//            then the old tree removed.
// With "signed" (minisign on the PATH), two series more:
//   signed   the same InstallNewFolder given the publisher's key, the new
//            tree laid out with its manifest and minisign's signature of it
//            (made before the clock starts): each file hashed as it is
//            flushed, the tree held to the manifest, each entry looked at
//            again before the renames;
//   hash     every file of the new tree read and hashed once (BLAKE2b-512,
//            64 KiB at a time), nothing else: what the check must cost.
// and after the runs one line
//   "signed_ratio median_signed_ms=<s> median_updater_ms=<u>
//    median_hash_ms=<h> ratio=<s/(u+h)>"
// (the signed swap against its floor, the swap without a key, plus the
// hashing), and the same of their CPU times
//   "signed_cpu median_signed_cpu_ms=<s> median_updater_cpu_ms=<u>
//    median_hash_cpu_ms=<h> ratio=<s/(u+h)>".
// The window in which the app folder's name stands free (what a kill or a
// power cut could find empty) is taken from the start of the rename that
// frees it to the end of the rename that fills it again: the updater's
// renames are timed at the system call (this program wraps syscall(2),
// through which the backend renames), the floor's around its own calls.
// Prints one line per run and series:
//   "<series> files=<n> bytes=<n> total_ms=<t> window_us=<w> cpu_ms=<c>"
// cpu_ms is the process's user and system time over the same span: on a
// machine that others load it moves far less than the wall time, though it
// leaves out what the disk takes (count that with perf stat -e
// block:block_rq_issue around one series).
// BENCH_FOLDER_SERIES=<name>[,<name>...] runs only those series (for a
// profile or a count of one of them); the ratio needs all four.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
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

#include <algorithm>

#include "app/publisher.h"
#include "files/manifest.h"
#include "files/signature.h"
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

// User and system time of this process so far.
long long CpuNs() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval &t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_usec * 1000LL;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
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

// The publisher's side of a signed layout: a key pair made once, and the
// manifest of a tree laid out by LayOut (every file the same bytes) with
// minisign's signature.
bool Shell(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

bool Publish(const std::string &dir, const std::string &root, long files, long long bytes,
             char fill) {
  const std::size_t each = static_cast<std::size_t>(bytes / files);
  const std::string content(each, fill);
  ManifestEntry file;
  file.kind = EntryKind::File;
  file.mode = 0644;
  file.size = each;
  FileHash hash;
  StartFileHash(&hash);
  AddToFileHash(&hash, content.data(), content.size());
  FinishFileHash(&hash, file.digest);
  Manifest manifest;
  for (long i = 0; i < files; ++i) {
    const std::string folder = "d" + std::to_string(i / 100);
    if (i % 100 == 0) {
      ManifestEntry listed;
      listed.kind = EntryKind::Folder;
      listed.mode = 0755;
      listed.path = folder;
      manifest.entries.push_back(listed);
    }
    file.path = folder + "/f" + std::to_string(i % 100);
    manifest.entries.push_back(file);
  }
  std::sort(manifest.entries.begin(), manifest.entries.end(),
            [](const ManifestEntry &a, const ManifestEntry &b) { return a.path < b.path; });
  const std::string text = ManifestText(manifest), path = root + "/" + kManifestName;
  FILE *out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (std::fclose(out) != 0 || !written) return false;
  return Shell("minisign -S -s " + dir + "/bench.sec -m " + path + " -t version=2.0.0");
}

// Every file below root read and hashed once.
bool HashTree(const std::string &root) {
  DIR *dir = opendir(root.c_str());
  if (!dir) return false;
  bool ok = true;
  std::vector<char> buffer(1 << 16);
  while (dirent *e = readdir(dir)) {
    const std::string name = e->d_name, path = root + "/" + name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      ok = HashTree(path) && ok;
      continue;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FileHash hash;
    StartFileHash(&hash);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0)
      AddToFileHash(&hash, buffer.data(), static_cast<std::size_t>(n));
    std::uint8_t digest[kFileDigestBytes];
    FinishFileHash(&hash, digest);
    ok = n == 0 && ok;
    close(fd);
  }
  closedir(dir);
  return ok;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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
  if (argc < 4 || argc > 6 || (argc == 6 && std::string(argv[5]) != "signed")) {
    std::fprintf(stderr, "usage: bench_folder DIR FILES BYTES [RUNS] [signed]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long files = std::atol(argv[2]);
  const long long bytes = std::atoll(argv[3]);
  const int runs = argc >= 5 ? std::atoi(argv[4]) : 1;
  const bool withKey = argc == 6;
  if (files <= 0 || bytes < files) return 2;
  umask(022);
  LoadLogFormats();
  WriteLog("RUNNING UPDATE", true);
  const std::string app = dir + "/app", fresh = dir + "/app.new";
  PublisherKey publisher;
  if (withKey) {
    // The record of versions installed: the bench's own.
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    mkdir((dir + "/state").c_str(), 0700);
    Remove(dir + "/bench.sec");
    Remove(dir + "/bench.pub");
    if (!Shell("minisign -G -W -p " + dir + "/bench.pub -s " + dir + "/bench.sec")) {
      std::fprintf(stderr, "bench_folder: minisign made no key\n");
      return 1;
    }
    FILE *in = std::fopen((dir + "/bench.pub").c_str(), "rb");
    char line[256] = {}, keyLine[256] = {};
    if (in == nullptr || !std::fgets(line, sizeof line, in) || !std::fgets(keyLine, sizeof keyLine, in))
      return 1;
    std::fclose(in);
    std::string key = keyLine;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    publisher = ReadPublisherKey(key);
    if (!publisher.valid) return 1;
  }
  std::vector<const char *> allSeries = {"updater", "floor"};
  if (withKey) allSeries.insert(allSeries.end(), {"signed", "hash"});
  if (const char *only = std::getenv("BENCH_FOLDER_SERIES")) {
    const std::string wanted = std::string(",") + only + ",";
    allSeries.erase(std::remove_if(allSeries.begin(), allSeries.end(),
                                   [&wanted](const char *name) {
                                     return wanted.find(std::string(",") + name + ",") ==
                                            std::string::npos;
                                   }),
                    allSeries.end());
  }
  std::vector<double> signedMs, updaterMs, hashMs, signedCpu, updaterCpu, hashCpu;
  for (int run = 0; run < runs; ++run) {
    for (const char *series : allSeries) {
      const std::string name = series;
      Remove(app);
      Remove(fresh);
      if (!LayOut(app, files, bytes, 'o') || !LayOut(fresh, files, bytes, 'n') ||
          (name == "signed" && !Publish(dir, fresh, files, bytes, 'n'))) {
        std::fprintf(stderr, "bench_folder: cannot lay out the trees in %s\n", dir.c_str());
        return 1;
      }
      sync();
      renames.clear();
      const long long start = NowNs(), startCpu = CpuNs();
      bool ok;
      if (name == "updater") {
        ok = InstallNewFolder(fresh, app);
      } else if (name == "floor") {
        ok = Floor(dir, app, fresh);
      } else if (name == "signed") {
        FolderSwap swap;
        ok = SwapFolder(fresh, app, &swap, &publisher);
        if (ok) RemoveOldFolder(swap);
      } else {
        ok = HashTree(fresh);
      }
      const long long took = NowNs() - start, cpu = CpuNs() - startCpu;
      const long long window = Window(app);
      if (!ok) {
        std::fprintf(stderr, "bench_folder: the %s run failed\n", series);
        return 1;
      }
      std::printf("%s files=%ld bytes=%lld total_ms=%.1f window_us=%.1f cpu_ms=%.1f\n", series,
                  files, bytes, took / 1e6, window / 1e3, cpu / 1e6);
      std::fflush(stdout);
      if (name == "signed") signedMs.push_back(took / 1e6), signedCpu.push_back(cpu / 1e6);
      if (name == "updater") updaterMs.push_back(took / 1e6), updaterCpu.push_back(cpu / 1e6);
      if (name == "hash") hashMs.push_back(took / 1e6), hashCpu.push_back(cpu / 1e6);
    }
  }
  if (withKey && allSeries.size() == 4) {
    const double s = Median(signedMs), u = Median(updaterMs), h = Median(hashMs);
    std::printf("signed_ratio median_signed_ms=%.1f median_updater_ms=%.1f median_hash_ms=%.1f "
                "ratio=%.3f\n",
                s, u, h, s / (u + h));
    const double sc = Median(signedCpu), uc = Median(updaterCpu), hc = Median(hashCpu);
    std::printf("signed_cpu median_signed_cpu_ms=%.1f median_updater_cpu_ms=%.1f "
                "median_hash_cpu_ms=%.1f ratio=%.3f\n",
                sc, uc, hc, sc / (uc + hc));
  }
  Remove(app);
  Remove(fresh);
  return 0;
}
