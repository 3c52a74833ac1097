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

// Deletes what the list names and keeps the lines that still fail.  The
// list is locked meanwhile, so two starting programs do not race.
void WorkOffPendingDeletions() {
  std::string list = ListPath();
  if (list.empty()) return;
  int fd = open(list.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    return;
  }
  std::string text, kept;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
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
  if (changed && ftruncate(fd, 0) == 0) {
    lseek(fd, 0, SEEK_SET);
    WriteAllOf(fd, kept);
  }
  close(fd);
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
  int fd = open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  bool ok = flock(fd, LOCK_EX) == 0 &&
            WriteAllOf(fd, std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                               std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " +
                               absolute + "\n");
  return close(fd) == 0 && ok;
}

}  // namespace posix
