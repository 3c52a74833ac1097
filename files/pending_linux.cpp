// Where the deletion list lives on Linux, what a local path is there, and
// how the list is reached: once its folder is checked, through the folder's
// descriptor alone (openat, renameat, unlinkat, no name followed), so that
// whoever may rename the folders above it (XDG_STATE_HOME can lie in
// another user's folder) can swap it for a link and lead the run nowhere.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/descriptors_linux.h"
#include "common/text.h"
#include "files/pending.h"

namespace {

// A list in use by another run of the user's (of another installation:
// runs of one installation never meet) is waited for this long at most.
const int kListLockWaitMs = 2000;
const int kListFileFlags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

// A plain file of the user's own with no other name.
bool OwnListFile(int fd, struct stat *st) { return fstat(fd, st) == 0 && UsersOwnSoleFile(*st); }

long long ListClockMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

struct PendingListAccess::Held {
  int folder = -1;
  int lock = -1;
};

PendingListAccess::PendingListAccess() : held_(new Held) {}

PendingListAccess::~PendingListAccess() {
  if (held_->lock >= 0) close(held_->lock);
  if (held_->folder >= 0) close(held_->folder);
  delete held_;
}

bool PendingListAccess::Open(bool make, bool listedOnly) {
  Held &h = *held_;
  const std::string path = PendingListFolder(make);
  if (path.empty()) return false;
  // The folder itself, never a link; checked through what was opened.
  h.folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (h.folder < 0 || fstat(h.folder, &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return false;
  if (listedOnly && fstatat(h.folder, kPendingList, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The lock is an flock on a file of the user's own: one run at a time
  // reads and replaces the list, and a kill gives it back.
  h.lock = openat(h.folder, kPendingLock, O_RDONLY | O_CREAT | O_EXCL | kListFileFlags, 0600);
  if (h.lock < 0 && errno == EEXIST) h.lock = openat(h.folder, kPendingLock, O_RDONLY | kListFileFlags);
  if (h.lock < 0 || !OwnListFile(h.lock, &st)) return false;
  // One that others could open, they could hold: it is made ours alone.
  if ((st.st_mode & 077) != 0 && fchmod(h.lock, 0600) != 0 && !UnsupportedHere(h.lock, errno))
    return false;
  const long long start = ListClockMs();
  while (flock(h.lock, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || ListClockMs() - start >= kListLockWaitMs)
      return false;
    usleep(20 * 1000);
  }
  return true;
}

PendingListState PendingListAccess::Read(std::string *text, const char *name, std::size_t most,
                                        bool othersMayNotWrite) const {
  const int fd = openat(held_->folder, name, O_RDONLY | kListFileFlags);
  if (fd < 0) return errno == ENOENT ? PendingListState::Missing : PendingListState::Unusable;
  struct stat st;
  PendingListState state = PendingListState::Read;
  if (!OwnListFile(fd, &st) || (othersMayNotWrite && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    state = PendingListState::Unusable;
  } else if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > most) {
    state = PendingListState::TooLarge;
  } else {
    state = ReadUpTo(fd, most, text);
  }
  close(fd);
  if (state != PendingListState::Read) text->clear();
  return state;
}

PendingListState ReadUpTo(int file, std::size_t most, std::string *text) {
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(file, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return PendingListState::Unusable;
    if (got == 0) return PendingListState::Read;
    text->append(chunk, static_cast<std::size_t>(got));
    // It may have grown since its size was asked.
    if (text->size() > most) return PendingListState::TooLarge;
  }
}

bool PendingListAccess::Replace(const std::string &text, const char *name,
                                const char *fresh) const {
  const int folder = held_->folder;
  // Left by a rewrite that was killed before its rename (a link goes as
  // itself).
  unlinkat(folder, fresh, 0);
  const int out = openat(folder, fresh, O_WRONLY | O_CREAT | O_EXCL | kListFileFlags, 0600);
  if (out < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t wrote = write(out, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<std::size_t>(wrote);
  }
  ok = ok && (fsync(out) == 0 || UnsupportedHere(out, errno));
  ok = close(out) == 0 && ok;
  ok = ok && renameat(folder, fresh, folder, name) == 0;
  if (!ok) {
    unlinkat(folder, fresh, 0);
    return false;
  }
  // As everywhere a folder is flushed: where the file system cannot, the
  // list is whole either way.
  fsync(folder);
  return true;
}

std::string PendingListFolder(bool make) {
  std::string base;
  const char *state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') {
    base = state;
  } else {
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::string();
    base = std::string(home) + "/.local/state";
  }
  const std::string folder = base + "/updater";
  if (make) {
    // Each missing folder on the way is the user's alone.
    for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
      if (mkdir(folder.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) break;
      if (at == std::string::npos) break;
    }
  }
  return folder;
}

bool OnLocalVolume(const std::string &path) {
  if (path.empty() || path[0] != '/') return false;
  const std::string folder = DirectoryPart(path);
  struct statfs fs;
  if (statfs(folder.c_str(), &fs) != 0) return false;
  // The network file systems, whose files another machine numbers.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969ul:      // NFS
    case 0x517Bul:      // SMB
    case 0xFF534D42ul:  // CIFS
    case 0xFE534D42ul:  // SMB2
    case 0x564Cul:      // NCP
    case 0x73757245ul:  // Coda
    case 0x5346414Ful:  // AFS
    case 0x01021997ul:  // 9P
    case 0x00C36400ul:  // Ceph
      return false;
    default:
      return true;
  }
}
