// aside_pause: an LD_PRELOAD shim that holds a process right after each
// rename(2) or renameat2(2) onto a "000*.tmp" name, the moment in a swap when the target's
// name is free, until something stands at the name it left (for
// ASIDE_PAUSE_MS milliseconds at most).  So another user takes the name in
// every run, however loaded the machine, not by luck of a fixed pause.  With
// ASIDE_REFUSE_NOREPLACE set, every renameat2(2) (a move that must not
// replace: move 2) fails with EACCES, as a refused move would; with
// ASIDE_REFUSE_INTO_PLACE, every move between two names neither of which
// is a "000" name (the new folder into place).
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "tests/crash/interpose.h"

namespace {
bool IsTempName(const char *path) {
  const char *base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  return std::strncmp(base, "000", 3) == 0;
}
}  // namespace

namespace {
// After a move onto a "000*.tmp" name: waits until something stands at the
// name it left, ASIDE_PAUSE_MS at most.
void PauseAfterAside(const char *from, const char *to) {
  const char *base = std::strrchr(to, '/');
  base = base ? base + 1 : to;
  std::size_t length = std::strlen(base);
  const char *pause = std::getenv("ASIDE_PAUSE_MS");
  if (!pause || std::strncmp(base, "000", 3) != 0 || length <= 4 ||
      std::strcmp(base + length - 4, ".tmp") != 0)
    return;
  long ms = std::strtol(pause, nullptr, 10);
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct stat taken;
  for (;;) {
    if (lstat(from, &taken) == 0) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= ms) break;
    timespec tick = {0, 100000L};
    nanosleep(&tick, nullptr);
  }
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

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static Fsync real = Real<Fsync>("fsync");
  struct stat st;
  if (std::getenv("ASIDE_FOLDER_FSYNC_EINVAL") && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return real(fd);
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
