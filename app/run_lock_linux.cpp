// The run's lock the Linux way: an exclusive flock(2) on a file of the
// user's own, opened as the logs are: no name followed, nothing planted
// opened for real, a file made only where nothing stands, mode 0600, one
// link.  A lock another user could hold (their file, a second name, a mode
// that lets them open it) proves nothing either way, so it is neither
// honoured nor taken, and the run goes on unlocked.  A lock of our own that
// others could open is made ours alone for the next run; this run takes it
// only if no one holds it.
#include "app/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/descriptors_linux.h"

bool LockRunAt(const std::string &path, RunLock *lock) {
  *lock = kNoRunLock;
  if (path.empty() || PathTooLong(path.c_str())) return true;
  const int common = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | common, 0600);
  if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), O_RDONLY | common);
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
