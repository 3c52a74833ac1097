// Deletion "at the next restart".  Windows keeps such paths in the registry
// and deletes them while it boots.  Here they go on a per-user list,
// $XDG_STATE_HOME/updater/pending-deletions (~/.local/state when unset),
// one "device inode path" line each, and the next run of the updater
// works the list off (port::WorkOffPendingDeletions, once it holds the
// run's lock).  The device and
// inode keep a later file that happens to get the same path from harm.
//
// A list that someone else could write would let them delete the user's
// files by name.  So the folder must be a directory of the user's own that
// neither group nor others can write, or the list is neither read nor
// written; every file in it is opened through the folder's descriptor,
// without following a link, created only exclusively, and must be a plain
// file of the user's own.  A lock held elsewhere is waited for 2 s at most.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/posix/posix.h"

namespace posix {
namespace {

const char kList[] = "pending-deletions";
const char kLock[] = "pending-deletions.lock";
const char kFresh[] = "pending-deletions.new";
const long kLockWaitMs = 2000;

std::string FolderPath() {
  std::string base;
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') {
    base = state;
  } else {
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::string();
    base = std::string(home) + "/.local/state";
  }
  return base + "/updater";
}

bool MakeFolders(const std::string &folder) {
  for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    std::string dir = folder.substr(0, at);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

bool OwnedByUs(const struct stat &st) {
  return st.st_uid == geteuid();
}

// -1 unless the folder is fit to hold the list.
int OpenFolder(const std::string &folder) {
  if (folder.empty()) return -1;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !OwnedByUs(st) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A plain file of ours with no other name, or the descriptor is closed.
int Checked(int fd) {
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OwnedByUs(st) ||
                  st.st_nlink != 1)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens name in the folder; with create set, creates it exclusively first
// and opens what is there only when that finds it taken.
int OpenIn(int folder, const char *name, int access, bool create) {
  const int flags = access | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (create) {
    int fd = openat(folder, name, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) return Checked(fd);
  }
  return Checked(openat(folder, name, flags));
}

bool WriteAllOf(int fd, const std::string &text) {
  std::size_t done = 0;
  return WriteAll(fd, text.data(), text.size(), &done, false);
}

// The list is only ever replaced whole, by a rename, so a process killed at
// any moment leaves either the old list or the new one.  Readers and writers
// therefore meet on a lock file beside it: a lock on the list itself would
// stay on the inode that the rename puts aside.
int LockList(int folder) {
  int fd = OpenIn(folder, kLock, O_RDWR, true);
  if (fd < 0) return -1;
  for (long waited = 0;; waited += 10) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs) break;
    timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  close(fd);
  return -1;
}

bool ReplaceList(int folder, const std::string &text) {
  // A rewrite killed before its rename leaves its temporary file; one of
  // ours goes, or the list could never be rewritten again.
  struct stat st;
  if (fstatat(folder, kFresh, &st, AT_SYMLINK_NOFOLLOW) == 0 && OwnedByUs(st) &&
      !S_ISDIR(st.st_mode))
    unlinkat(folder, kFresh, 0);
  int fd = openat(folder, kFresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  0600);
  if (fd < 0) return false;
  bool ok = WriteAllOf(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && renameat(folder, kFresh, folder, kList) == 0) {
    fsync(folder);
    return true;
  }
  unlinkat(folder, kFresh, 0);
  return false;
}

bool ReadAll(int fd, std::string *out) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Deletes what the list names and keeps the lines that still fail.  A file
// deleted before a kill stays listed, and its line is dropped next time as
// one whose file is gone.
void WorkOffPendingDeletions() {
  std::string folderPath = FolderPath();
  if (folderPath.empty()) return;
  struct stat st;
  if (lstat((folderPath + "/" + kList).c_str(), &st) != 0) return;  // nothing listed: no lock file
  int folder = OpenFolder(folderPath);
  if (folder < 0) return;
  int lock = LockList(folder);
  int listFd = lock < 0 ? -1 : OpenIn(folder, kList, O_RDONLY, false);
  std::string text;
  bool read = listFd >= 0 && ReadAll(listFd, &text);
  if (listFd >= 0) close(listFd);
  if (read) {
    std::string kept;
    bool changed = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      unsigned long long device, inode;
      int used = 0;
      if (std::sscanf(line.c_str(), "%llu %llu %n", &device, &inode, &used) < 2 || used == 0 ||
          lstat(line.c_str() + used, &st) != 0 || st.st_dev != device || st.st_ino != inode) {
        changed = true;  // malformed, gone, or now another file
        continue;
      }
      const char *path = line.c_str() + used;
      if ((S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path)) == 0) {
        changed = true;
        continue;
      }
      kept += line + '\n';
    }
    if (changed) ReplaceList(folder, kept);
  }
  if (lock >= 0) close(lock);
  close(folder);
}

bool RegisterPendingDeletion(const char *path) {
  std::string absolute(path);
  if (absolute.empty() || absolute.find('\n') != std::string::npos) return false;
  if (absolute[0] != '/') {
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return false;
    absolute = std::string(cwd) + "/" + absolute;
    std::free(cwd);
  }
  struct stat st;
  if (lstat(absolute.c_str(), &st) != 0) return false;
  std::string folderPath = FolderPath();
  if (folderPath.empty() || !MakeFolders(folderPath)) return false;
  int folder = OpenFolder(folderPath);
  if (folder < 0) return false;
  int lock = LockList(folder);
  // Opened under the lock, so that it is the list in place and not one that
  // a work-off is about to replace.
  int fd = lock < 0 ? -1 : OpenIn(folder, kList, O_WRONLY | O_APPEND, true);
  bool ok = fd >= 0 &&
            WriteAllOf(fd, std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                               std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " +
                               absolute + "\n");
  if (fd >= 0) ok = close(fd) == 0 && ok;
  if (lock >= 0) close(lock);
  close(folder);
  return ok;
}

}  // namespace posix
