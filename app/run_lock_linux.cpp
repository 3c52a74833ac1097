// The run's lock the Linux way: an exclusive flock(2) on a file of the
// user's own, opened as the logs are: no name followed, nothing planted
// opened for real, a file made only where nothing stands, mode 0600, one
// link.  A lock another user could hold (their file, a second name, a mode
// that lets them open it) proves nothing either way, so it is neither
// honoured nor taken, and the run goes on unlocked.  A lock of our own that
// others could open is made ours alone for the next run; this run takes it
// only if no one holds it.  The last run's stamp is read through the
// lock's own descriptor, and the process's start from /proc.
#include "app/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/descriptors_linux.h"
#include "platform/proc_linux.h"

namespace {

const std::uint64_t kTicksPerSecond = 10000000;
const std::uint64_t kUnixEpoch = 11644473600ULL * kTicksPerSecond;  // in 1601's count

std::uint64_t Ticks(const timespec &time) {
  return static_cast<std::uint64_t>(time.tv_sec) * kTicksPerSecond +
         static_cast<std::uint64_t>(time.tv_nsec) / 100;
}

// This process's start on the wall clock as it reads now: /proc tells it
// in clock ticks since boot (CLOCK_BOOTTIME, which no one sets), and the
// wall clock's distance from that clock is read now, to the nanosecond
// (/proc/stat's btime gives it only to the second below).  A step of the
// wall clock before the log's last write moves both times alike.
bool StartAndNow(std::uint64_t *started, std::uint64_t *now) {
  static const long hz = sysconf(_SC_CLK_TCK);
  proc::ProcStat self;
  timespec real, boot;
  if (hz <= 0 || !proc::ReadProcStat("/proc/self", &self) ||
      clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return false;
  const std::uint64_t sinceBoot = Ticks(boot);
  const std::uint64_t startSinceBoot =
      self.startTicks / static_cast<std::uint64_t>(hz) * kTicksPerSecond +
      self.startTicks % static_cast<std::uint64_t>(hz) * kTicksPerSecond /
          static_cast<std::uint64_t>(hz);
  *now = kUnixEpoch + Ticks(real);
  if (startSinceBoot > sinceBoot || sinceBoot - startSinceBoot > *now) return false;
  *started = *now - (sinceBoot - startSinceBoot);
  return true;
}

}  // namespace

bool LockRunAt(const std::string &path, RunLock *lock) {
  *lock = kNoRunLock;
  if (path.empty() || PathTooLong(path.c_str())) return true;
  const int common = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | common, 0600);
  if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), O_RDWR | common);
  // Where it cannot be written (a read-only mount) it still locks, with no
  // stamp.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = open(path.c_str(), O_RDONLY | common);
  if (fd < 0) return true;
  struct stat st;
  if (fstat(fd, &st) != 0 || !UsersOwnSoleFile(st)) {
    close(fd);
    return true;
  }
  const bool private_ = (st.st_mode & 077) == 0;
  if (!private_ && fchmod(fd, 0600) != 0 && !UnsupportedHere(fd, errno)) {
    close(fd);
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = private_ && (errno == EWOULDBLOCK || errno == EAGAIN);
    close(fd);
    return !busy;
  }
  *lock = fd;
  return true;
}

void ReleaseRun(RunLock lock) { close(static_cast<int>(lock)); }

void StampRun(RunLock lock) {
  timespec real;
  if (clock_gettime(CLOCK_REALTIME, &real) != 0 || real.tv_sec < 0) return;
  const std::string text = StampText(kUnixEpoch + Ticks(real));
  // Cut short, it dates the file all the same.
  if (write(static_cast<int>(lock), text.data(), text.size()) < 0) return;
}

bool StampedSinceStart(RunLock lock) {
  struct stat st;
  // A lock that another may write could hold anyone's word.
  if (fstat(static_cast<int>(lock), &st) != 0 || !UsersOwnSoleFile(st) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size == 0)
    return false;
  std::uint64_t started = 0, now = 0;
  // Not known when it started, the process cannot tell: it goes on.
  if (!StartAndNow(&started, &now)) return false;
  if (st.st_mtim.tv_sec < 0) return false;  // before 1970: long before any run
  return WrittenDuringLife(kUnixEpoch + Ticks(st.st_mtim), started, now);
}
