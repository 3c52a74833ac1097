// The record's file on Linux: reached through the state folder's own
// descriptor, every name below it opened with O_NOFOLLOW, so that neither
// the folder nor a link put at a name can send a read or a write elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/descriptors_linux.h"
#include "files/journal.h"
#include "files/pending.h"

namespace {

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The state folder itself, not a link at its name, the user's own and
// writable by no one else.
bool OpenStateFolder(bool make, Descriptor *folder) {
  const std::string path = PendingListFolder(make);
  if (path.empty()) return false;
  folder->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder->fd < 0) return false;
  struct stat st;
  return fstat(folder->fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder fsync the file system cannot make is skipped.
bool FlushFolderFd(int fd) { return fsync(fd) == 0 || UnsupportedHere(fd, errno); }

bool WriteAll(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StateRead ReadStateFile(const char *name, std::size_t most, std::string *text) {
  text->clear();
  Descriptor folder;
  if (!OpenStateFolder(false, &folder)) {
    // No folder: nothing was ever written.  One that is not the user's
    // alone is never read.
    return folder.fd < 0 && errno == ENOENT ? StateRead::Missing : StateRead::Unusable;
  }
  Descriptor file;
  file.fd = openat(folder.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return errno == ENOENT ? StateRead::Missing : StateRead::Unusable;
  struct stat st;
  if (fstat(file.fd, &st) != 0 || !UsersOwnSoleFile(st) || static_cast<std::size_t>(st.st_size) > most)
    return StateRead::Unusable;
  if (ReadUpTo(file.fd, most, text) != PendingListState::Read) {
    text->clear();
    return StateRead::Unusable;
  }
  return StateRead::Read;
}

bool WriteStateFile(const char *name, const char *fresh, const std::string &text) {
  Descriptor folder;
  if (!OpenStateFolder(true, &folder)) return false;
  // Left by a write that was killed before its rename (a link goes as
  // itself).
  unlinkat(folder.fd, fresh, 0);
  Descriptor out;
  out.fd = openat(folder.fd, fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.fd < 0) return false;
  const bool written = WriteAll(out.fd, text) && fsync(out.fd) == 0;
  if (!written || renameat(folder.fd, fresh, folder.fd, name) != 0) {
    unlinkat(folder.fd, fresh, 0);
    return false;
  }
  return FlushFolderFd(folder.fd);
}

bool RemoveStateFile(const char *name) {
  Descriptor folder;
  if (!OpenStateFolder(false, &folder)) return folder.fd < 0 && errno == ENOENT;
  if (unlinkat(folder.fd, name, 0) != 0) return errno == ENOENT;
  return FlushFolderFd(folder.fd);
}
