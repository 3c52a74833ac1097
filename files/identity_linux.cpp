// Linux: which file a name stands for, in the kernel's own terms: the
// device and inode that fstat(2) tells, each name looked at as it stands in
// the folder above it, and "inside" decided by walking up through "..",
// from the folder the file was found in, never by a path that a link
// swapped in could redirect.
#include <fcntl.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "common/descriptors_linux.h"
#include "common/text.h"
#include "files/identity.h"
#include "files/identity_linux.h"

namespace {

// Enough to ask what a file or folder is and to walk up from it: no read
// permission needed, nothing opened for real (a FIFO, a device).
const int kLookFlags = O_PATH | O_CLOEXEC;

// The path a descriptor's file stands at now, as the kernel names it;
// false for one that names no path, or was deleted and no longer stands
// there.
bool NamedPathOf(int fd, std::string *path) {
  char text[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), text, PATH_MAX);
  if (n <= 0 || text[0] != '/') return false;
  path->assign(text, static_cast<std::size_t>(n));
  // " (deleted)" ends the name of a file that no longer stands at it,
  // unless that is its real name.
  const std::string deleted = " (deleted)";
  if (path->size() > deleted.size() &&
      path->compare(path->size() - deleted.size(), deleted.size(), deleted) == 0) {
    struct stat named, held;
    if (stat(path->c_str(), &named) != 0 || fstat(fd, &held) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      return false;
  }
  return true;
}

bool Shows(int fd, const FileIdentity &identity, struct stat *st) {
  return fstat(fd, st) == 0 && SameFile(IdentityOfStat(*st), identity);
}

// The folder that holds what fd stands for, as a descriptor: a folder's
// "..", or for anything else the folder its path names, checked to hold
// that very file.  -1 at the root (whose ".." is itself) or when it cannot
// be had.
int FolderAbove(int fd, const struct stat &st, const std::string &path) {
  int up;
  if (S_ISDIR(st.st_mode)) {
    up = openat(fd, "..", kLookFlags | O_DIRECTORY);
  } else {
    const std::size_t slash = path.rfind('/');
    up = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), kLookFlags | O_DIRECTORY);
    struct stat held;
    if (up >= 0 && (fstatat(up, path.c_str() + slash + 1, &held, AT_SYMLINK_NOFOLLOW) != 0 ||
                    held.st_dev != st.st_dev || held.st_ino != st.st_ino)) {
      close(up);
      return -1;
    }
  }
  struct stat above;
  if (up >= 0 && (fstat(up, &above) != 0 ||
                  (above.st_dev == st.st_dev && above.st_ino == st.st_ino))) {
    close(up);
    return -1;
  }
  return up;
}

}  // namespace

FileIdentity IdentityOfStat(const struct stat &st) {
  FileIdentity identity;
  identity.volume =
      static_cast<std::uint32_t>((major(st.st_dev) << 20) | (minor(st.st_dev) & 0xFFFFF));
  const std::uint64_t inode = static_cast<std::uint64_t>(st.st_ino);
  identity.indexHigh = static_cast<std::uint32_t>(inode >> 32);
  identity.indexLow = static_cast<std::uint32_t>(inode);
  return identity;
}

// One look, one fstatat: the kernel reaches the folder above as an open of
// it would, and then the last name in it, not followed unless asked; a
// descriptor of the folder above buys nothing until something is done to
// the name through it (the tree's walk does that: files/tree_linux.cpp).
bool LookAt(const std::string &path, bool follow, struct stat *st) {
  if (path.empty() || PathTooLong(path.c_str())) return false;
  // A name that ends in '/' is resolved to what it names, as the kernel
  // resolves it, and must be a folder.
  const bool folderOnly = path.back() == '/';
  const int flags = follow || folderOnly ? 0 : AT_SYMLINK_NOFOLLOW;
  return fstatat(AT_FDCWD, path.c_str(), st, flags) == 0 && (!folderOnly || S_ISDIR(st->st_mode));
}

bool IdentityOf(const std::string &path, FileIdentity *identity) {
  struct stat st;
  if (!LookAt(path, true, &st)) return false;
  *identity = IdentityOfStat(st);
  return true;
}

bool StandsAt(const std::string &path, const FileIdentity &identity) {
  struct stat st;
  return LookAt(path, false, &st) && !S_ISLNK(st.st_mode) &&
         SameFile(IdentityOfStat(st), identity);
}

bool IsPlainFile(const std::string &path, FileIdentity *identity) {
  struct stat st;
  const bool plain = LookAt(path, false, &st) && S_ISREG(st.st_mode);
  if (plain && identity) *identity = IdentityOfStat(st);
  return plain;
}

bool FinalPathOf(const std::string &path, std::string *finalPath) {
  if (path.empty() || PathTooLong(path.c_str())) return false;
  const int fd = open(path.c_str(), kLookFlags);
  if (fd < 0) return false;
  const bool named = NamedPathOf(fd, finalPath);
  close(fd);
  return named;
}

// Up from where path really is, through each folder's "..": a folder
// counted in levels, the relative part then taken off the end of the path
// the kernel names the file by, which is that same chain of folders.
bool LiesInside(const std::string &path, const FileIdentity &folder, std::string *relative) {
  if (path.empty() || PathTooLong(path.c_str())) return false;
  int at = open(path.c_str(), kLookFlags);
  std::string finalPath;
  struct stat st;
  if (at < 0 || !NamedPathOf(at, &finalPath) || fstat(at, &st) != 0) {
    if (at >= 0) close(at);
    return false;
  }
  std::size_t levels = 0;
  bool inside = SameFile(IdentityOfStat(st), folder);
  while (!inside) {
    const int up = FolderAbove(at, st, finalPath);
    close(at);
    at = up;
    if (at < 0) return false;
    ++levels;
    inside = Shows(at, folder, &st);
  }
  close(at);
  if (relative) {
    std::size_t cut = finalPath.size();
    for (std::size_t i = 0; i < levels && cut != std::string::npos && cut > 0; ++i)
      cut = finalPath.rfind('/', cut - 1);
    *relative = levels == 0 || cut == std::string::npos ? std::string() : finalPath.substr(cut + 1);
  }
  return true;
}

// A folder as /proc names it is the kernel's own path, no link on the way:
// each folder met going up is also the text's parent, so that the answer
// kept for each text serves every later name that passes through it.
bool FolderLiesInside(const std::string &named, const FileIdentity &folder,
                      std::map<std::string, bool> *seen) {
  std::vector<std::string> met;
  bool inside = false;
  int below = -1;  // the folder under candidate, when it could be opened
  for (std::string candidate = WithoutTrailingSeparators(named);;) {
    if (seen) {
      const auto known = seen->find(candidate);
      if (known != seen->end()) {
        inside = known->second;
        break;
      }
    }
    met.push_back(candidate);
    // Up through ".." from the folder below; a name that cannot be opened
    // (a folder gone, "... (deleted)") says nothing, and the walk goes on
    // from the folder its text names above it.
    const int at = below >= 0 ? openat(below, "..", kLookFlags | O_DIRECTORY)
                              : open(candidate.c_str(), kLookFlags | O_DIRECTORY | O_NOFOLLOW);
    if (below >= 0) close(below);
    below = at;
    struct stat st;
    if (at >= 0 && Shows(at, folder, &st)) {
      inside = true;
      break;
    }
    const std::string parent = ParentFolder(candidate);
    if (parent == candidate) break;
    candidate = parent;
  }
  if (below >= 0) close(below);
  if (seen)
    for (const std::string &text : met) (*seen)[text] = inside;
  return inside;
}
