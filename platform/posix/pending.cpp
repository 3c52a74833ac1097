// Deletion "at the next restart".  Windows keeps such paths in the registry
// and deletes them while it boots.  Here they go on a per-user list,
// $XDG_STATE_HOME/updater/pending-deletions (~/.local/state when unset),
// one "device inode path" line each, and the next program built on this
// backend works the list off as it starts, before main.  The device and
// inode keep a later file that happens to get the same path from harm.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix.h"

namespace posix {
namespace {

std::string ListPath() {
  std::string base;
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') {
    base = state;
  } else {
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::string();
    base = std::string(home) + "/.local/state";
  }
  return base + "/updater/pending-deletions";
}

bool MakeParents(const std::string &file) {
  for (std::size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
    std::string dir = file.substr(0, at);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool WriteAllOf(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The list is only ever replaced whole, by a rename, so a process killed at
// any moment leaves either the old list or the new one.  Readers and writers
// therefore meet on a lock file beside it: a lock on the list itself would
// stay on the inode that the rename puts aside.
int LockList(const std::string &list) {
  int fd = open((list + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

bool ReplaceList(const std::string &list, const std::string &text) {
  std::string fresh = list + ".new";
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  bool ok = WriteAllOf(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && rename(fresh.c_str(), list.c_str()) == 0) return true;
  unlink(fresh.c_str());
  return false;
}

// Deletes what the list names and keeps the lines that still fail.  A file
// deleted before a kill stays listed, and its line is dropped next time as
// one whose file is gone.
void WorkOffPendingDeletions() {
  std::string list = ListPath();
  if (list.empty()) return;
  if (access(list.c_str(), F_OK) != 0) return;  // nothing listed: make no lock file
  int lock = LockList(list);
  if (lock < 0) return;
  std::string text;
  if (!ReadWholeFile(list, &text)) {
    close(lock);
    return;
  }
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
    struct stat st;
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
  if (changed) ReplaceList(list, kept);
  close(lock);
}

const bool workedOff = (WorkOffPendingDeletions(), true);

}  // namespace

bool RegisterPendingDeletion(const char *path) {
  (void)workedOff;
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
  std::string list = ListPath();
  if (list.empty() || !MakeParents(list)) return false;
  int lock = LockList(list);
  if (lock < 0) return false;
  // Opened under the lock, so that it is the list in place and not one that
  // a work-off is about to replace.
  int fd = open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  bool ok = fd >= 0 &&
            WriteAllOf(fd, std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                               std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " +
                               absolute + "\n");
  if (fd >= 0) ok = close(fd) == 0 && ok;
  close(lock);
  return ok;
}

}  // namespace posix
