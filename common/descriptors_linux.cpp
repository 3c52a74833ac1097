/*
 * Small tests that the Linux file code shares, each answering from just the error, stat result or
 * path it is given.
 */
#include "common/descriptors_linux.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

bool UnsupportedHere(int fd, int error) {
  if (error == ENOSYS || error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP) return true;
  // EPERM counts as unsupported only when fstatfs succeeds and reports kMsdosMagic; any other
  // EPERM stays a real failure.
  const long kMsdosMagic = 0x4d44;
  struct statfs fs;
  return error == EPERM && fstatfs(fd, &fs) == 0 && fs.f_type == kMsdosMagic;
}

bool UsersOwnSoleFile(const struct stat &st) {
  // A second hard link (st_nlink above 1) or another owner fails the test.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

bool PathTooLong(const char *path) { return std::strlen(path) >= os::MAX_PATH; }
