// A log file the Linux way.  A log lies beside the updater, and where others
// may write that folder, its name may hold their link or hard link to a file
// of the user's: the name is never followed (O_NOFOLLOW), a file is created
// only where nothing stands (O_EXCL), and one that stands is emptied or
// written only once its descriptor shows a regular file of the user's own
// with one link.  No lock is taken or honoured, so no one else can keep the
// lines out.
#include "log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/descriptors_linux.h"

LogFile OpenLog(const std::string &path, bool startAfresh) {
  if (path.empty() || PathTooLong(path.c_str())) return kNoLogFile;
  // O_NONBLOCK: a FIFO planted at the name must not hold the open; it is
  // refused below like anything else that is not a regular file.
  const int common = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd = -1;
  bool created = false;
  // A file that goes between the two opens is made on the second round.
  for (int round = 0; round < 2 && fd < 0; ++round) {
    if (startAfresh) {
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | common, 0666);
      created = fd >= 0;
      if (created) break;
      if (errno != EEXIST) return kNoLogFile;
    }
    fd = open(path.c_str(), (startAfresh ? O_WRONLY : O_RDWR | O_APPEND) | common);
    if (fd < 0 && !(startAfresh && errno == ENOENT)) return kNoLogFile;
  }
  if (fd < 0) return kNoLogFile;
  struct stat st;
  // A read-only log is left alone, as Windows leaves it.
  bool refused = fstat(fd, &st) != 0 || !UsersOwnSoleFile(st) ||
                 (!created && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0);
  if (!refused && startAfresh && !created) refused = ftruncate(fd, 0) != 0;
  if (!refused) refused = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0;
  if (refused) {
    close(fd);
    return kNoLogFile;
  }
  return fd;
}

void AppendAtEnd(LogFile file, const std::string &line) {
  const int fd = static_cast<int>(file);
  if (lseek(fd, 0, SEEK_END) < 0) return;
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void CloseLog(LogFile file) { close(static_cast<int>(file)); }
