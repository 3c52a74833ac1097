// aside_pause: an LD_PRELOAD shim that holds a process right after each
// rename(2) or renameat2(2) onto a "000*.tmp" name, the moment in a swap
// when the target's name is free, until something stands at the name it
// left (for
// ASIDE_PAUSE_MS milliseconds at most).  So another user takes the name in
// every run, however loaded the machine, not by luck of a fixed pause.  With
// ASIDE_REFUSE_NOREPLACE set, every renameat2(2) (a move that must not
// replace: move 2) fails with EACCES, as a refused move would; with
// ASIDE_REFUSE_INTO_PLACE, every move between two names neither of which
// is a "000" name (the new folder into place).  With
// ASIDE_HOLD_FOR set to a path, a program named "updater" is held after
// each child it reaps (the launch of the application) until something
// stands at that path, for ASIDE_PAUSE_MS at most: what the started program
// writes first is then there before the updater goes on, however loaded
// the machine.  With ASIDE_FSYNC_HOLD set to a folder's path and
// ASIDE_FSYNC_GO to another path, a process is held once, right after its
// first fsync(2) of that folder, until something stands at the go path
// (ASIDE_PAUSE_MS at most); "<go path>.held" says that it is held.  So a
// second user acts at one chosen point of a run, every time.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/crash/interpose.h"

namespace {
bool IsTempName(const char *path) {
  const char *base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  return std::strncmp(base, "000", 3) == 0;
}

// Until something stands at path, or ms have passed.
void WaitFor(const char *path, long ms) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct stat there;
  for (;;) {
    if (lstat(path, &there) == 0) return;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= ms) return;
    timespec tick = {0, 100000L};
    nanosleep(&tick, nullptr);
  }
}

bool IsUpdater() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  const char *base = std::strrchr(exe, '/');
  return std::strcmp(base ? base + 1 : exe, "updater") == 0;
}
}  // namespace

extern "C" pid_t waitpid(pid_t pid, int *status, int options) {
  using Waitpid = pid_t (*)(pid_t, int *, int);
  static Waitpid real = Real<Waitpid>("waitpid");
  pid_t result = real(pid, status, options);
  int saved = errno;
  const char *hold = std::getenv("ASIDE_HOLD_FOR");
  const char *pause = std::getenv("ASIDE_PAUSE_MS");
  if (result > 0 && hold && pause && IsUpdater()) WaitFor(hold, std::strtol(pause, nullptr, 10));
  errno = saved;
  return result;
}

namespace {
// After a move onto a "000*.tmp" name: waits until something stands at the
// name it left, ASIDE_PAUSE_MS at most.
void PauseAfterAside(const char *from, const char *to) {
  const char *base = std::strrchr(to, '/');
  base = base ? base + 1 : to;
  std::size_t length = std::strlen(base);
  const char *pause = std::getenv("ASIDE_PAUSE_MS");
  if (pause && std::strncmp(base, "000", 3) == 0 && length > 4 &&
      std::strcmp(base + length - 4, ".tmp") == 0)
    WaitFor(from, std::strtol(pause, nullptr, 10));
}
}  // namespace

extern "C" int rename(const char *from, const char *to) {
  using Rename = int (*)(const char *, const char *);
  static Rename real = Real<Rename>("rename");
  if (std::getenv("ASIDE_REFUSE_INTO_PLACE") && !IsTempName(from) && !IsTempName(to)) {
    errno = EACCES;
    return -1;
  }
  int result = real(from, to);
  int saved = errno;
  if (result == 0) PauseAfterAside(from, to);
  errno = saved;
  return result;
}

namespace {
// Whether fd is the folder at path (by device and inode).
bool IsFolderAt(int fd, const char *path) {
  struct stat mine, there;
  return fstat(fd, &mine) == 0 && S_ISDIR(mine.st_mode) && stat(path, &there) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}
}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static Fsync real = Real<Fsync>("fsync");
  static bool held = false;
  struct stat st;
  if (std::getenv("ASIDE_FOLDER_FSYNC_EINVAL") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const int result = real(fd);
  const int saved = errno;
  const char *folder = std::getenv("ASIDE_FSYNC_HOLD"), *go = std::getenv("ASIDE_FSYNC_GO");
  const char *pause = std::getenv("ASIDE_PAUSE_MS");
  if (!held && folder && go && pause && IsFolderAt(fd, folder)) {
    held = true;
    const std::string mark = std::string(go) + ".held";
    const int made = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made >= 0) close(made);
    WaitFor(go, std::strtol(pause, nullptr, 10));
  }
  errno = saved;
  return result;
}

extern "C" long syscall(long number, ...) {
  static auto real = Real<long (*)(long, ...)>("syscall");
  SYSCALL_ARGS(number);
#ifdef SYS_renameat2
  if (number == SYS_renameat2 && std::getenv("ASIDE_REFUSE_NOREPLACE")) {
    errno = EACCES;
    return -1;
  }
  if (number == SYS_renameat2 && std::getenv("ASIDE_REFUSE_INTO_PLACE") &&
      !IsTempName(reinterpret_cast<const char *>(a[1])) &&
      !IsTempName(reinterpret_cast<const char *>(a[3]))) {
    errno = EACCES;
    return -1;
  }
  // A folder moves aside without replacing (renameat2), from and to by
  // path from the current folder.
  if (number == SYS_renameat2) {
    const long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    const int saved = errno;
    if (result == 0)
      PauseAfterAside(reinterpret_cast<const char *>(a[1]), reinterpret_cast<const char *>(a[3]));
    errno = saved;
    return result;
  }
#endif
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
