// The manifest tool's walk on Linux: each entry reached through the
// descriptor of the folder above it and never through a link, a link
// listed as itself (its target's text hashed), each file hashed through the
// descriptor it was checked by.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "files/manifest.h"
#include "files/signature.h"
#include "tools/manifest_walk.h"

namespace {

// Owns one descriptor and closes it when it goes out of scope; -1 means none is held, so an open
// that failed needs no cleanup.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// An empty path is the top folder itself, shown as "." so that the message still names something.
std::string Why(const std::string &path, const std::string &what) {
  return (path.empty() ? std::string(".") : path) + ": " + what;
}

// Reads errno when called, so it must come straight after the failing call, before anything else
// can set errno.
std::string ErrnoText() { return std::strerror(errno); }

// Every byte of fd into the hash; false on a read error.
bool HashDescriptor(int fd, SeenEntry *entry) {
  FileHash hash;
  StartFileHash(&hash);
  // Hashed in 64 KiB reads: a 70000-byte file takes one read of 65536, one of 4464, then one that
  // returns 0.
  std::vector<char> chunk(1 << 16);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    AddToFileHash(&hash, chunk.data(), static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
  }
  FinishFileHash(&hash, entry->digest);
  // The size is what was actually read, not what stat reported, so the size and the digest always
  // describe the same bytes.
  entry->size = size;
  return true;
}

// The names in folder (below, for the error), in their order as bytes: a
// listing through a copy of the descriptor, which the walk keeps using.
bool SortedNames(int folder, const std::string &below, std::vector<std::string> *names,
                 std::string *error) {
  // A copy, because fdopendir takes over the descriptor it is given and closedir closes it, while
  // the caller goes on using folder for fstatat and openat.
  const int listing = dup(folder);
  DIR *dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) {
    // Only when fdopendir failed is the copy still ours to close.
    if (listing >= 0) close(listing);
    *error = Why(below, "cannot be listed: " + ErrnoText());
    return false;
  }
  // readdir returns null both at the end and on an error; errno, cleared before each call, is the
  // only way to tell them apart.
  for (dirent *d; (errno = 0, d = readdir(dir)) != nullptr;) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  // Saved before closedir, which may set errno itself.
  const int listed = errno;
  closedir(dir);
  if (listed != 0) {
    *error = Why(below, "cannot be listed: " + std::string(std::strerror(listed)));
    return false;
  }
  // std::string compares as unsigned bytes, so "B" (0x42) sorts before "a" (0x61) whatever the
  // locale.
  std::sort(names->begin(), names->end());
  return true;
}

// A link listed as itself: its target's text, hashed.
bool ReadLink(int folder, const std::string &name, const struct stat &st, SeenEntry *entry,
              std::string *error) {
  // Two bytes more than stat reported: a result that fills the buffer means the target grew after
  // the stat, and the link is refused instead of being hashed cut short.
  std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
  const ssize_t length = readlinkat(folder, name.c_str(), target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
    *error = Why(entry->path, "a link that cannot be read");
    return false;
  }
  entry->kind = EntryKind::Link;
  FileHash hash;
  StartFileHash(&hash);
  AddToFileHash(&hash, target.data(), static_cast<std::size_t>(length));
  FinishFileHash(&hash, entry->digest);
  entry->size = static_cast<std::uint64_t>(length);
  return true;
}

// Entries come out depth-first, each folder before its contents, with the names of each folder in
// byte order.
bool Walk(int folder, const std::string &below, std::vector<SeenEntry> *entries,
          std::string *error) {
  std::vector<std::string> names;
  if (!SortedNames(folder, below, &names, error)) return false;
  for (const std::string &name : names) {
    // The manifest and its signature are skipped only at the top; a file of that name deeper down
    // is listed like any other.
    if (below.empty() && (name == kManifestName || name == kManifestSignatureName)) continue;
    SeenEntry entry;
    entry.path = below.empty() ? name : below + "/" + name;
    if (!ManifestPathIsValid(entry.path)) {
      *error = Why(entry.path, "a name a manifest cannot carry (a control byte, \"\\\" or \":\")");
      return false;
    }
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link report itself rather than its target.
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *error = Why(entry.path, ErrnoText());
      return false;
    }
    // Permission bits only; the kind is recorded separately, and the 07000 bits are refused below.
    entry.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
    if (S_ISLNK(st.st_mode)) {
      if (!ReadLink(folder, name, st, &entry, error)) return false;
      entries->push_back(entry);
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      *error = Why(entry.path, "neither a file, a folder nor a link: no release holds one");
      return false;
    }
    if ((st.st_mode & 07000) != 0) {
      *error = Why(entry.path, "a set-user-id, set-group-id or sticky bit: no release needs one");
      return false;
    }
    Descriptor opened;
    // Opened again by name and compared by device and inode with the stat above, so what is hashed
    // or entered is the entry that was checked; O_NONBLOCK keeps a FIFO that replaced a file from
    // blocking the open until the inode check refuses it.
    opened.fd = openat(folder, name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                           (S_ISDIR(st.st_mode) ? O_DIRECTORY : O_NONBLOCK));
    struct stat again;
    if (opened.fd < 0 || fstat(opened.fd, &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino) {
      *error = Why(entry.path, "changed while it was listed, or cannot be opened");
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      entry.kind = EntryKind::Folder;
      entries->push_back(entry);
      // Recursion goes through the folder's own descriptor, which stays open until the call
      // returns, so one descriptor is held for each level of depth.
      if (!Walk(opened.fd, entry.path, entries, error)) return false;
      continue;
    }
    entry.kind = EntryKind::File;
    if (!HashDescriptor(opened.fd, &entry)) {
      *error = Why(entry.path, "cannot be read: " + ErrnoText());
      return false;
    }
    entries->push_back(entry);
  }
  return true;
}

}  // namespace

bool WalkFolder(const std::string &root, std::vector<SeenEntry> *entries, std::string *error) {
  Descriptor folder;
  // Unlike the entries below it, root is opened without O_NOFOLLOW, so it may itself be reached
  // through a link.
  folder.fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd < 0) {
    *error = root + ": not a folder that can be opened: " + ErrnoText();
    return false;
  }
  return Walk(folder.fd, std::string(), entries, error);
}

bool WriteManifest(const std::string &root, const std::string &text, std::string *error) {
  Descriptor folder, out;
  // If the folder cannot be opened, out.fd stays -1 and the check after the loop reports the
  // failure.
  folder.fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd >= 0)
    out.fd = openat(folder.fd, kManifestName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0644);
  std::size_t done = 0;
  while (out.fd >= 0 && done < text.size()) {
    const ssize_t wrote = write(out.fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write that returns 0 ends the loop, which would otherwise spin; the short count is then
    // caught below.
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  // fsync comes before success is reported, so a true result means the bytes have reached the
  // disk.
  if (out.fd < 0 || done != text.size() || fsync(out.fd) != 0) {
    *error = root + "/" + kManifestName + ": cannot be written: " + ErrnoText();
    return false;
  }
  return true;
}
