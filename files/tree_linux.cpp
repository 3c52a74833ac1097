// A tree walked the Linux way, through descriptors: every entry is reached
// through the descriptor of the folder above it (openat with O_NOFOLLOW and
// O_DIRECTORY, fstatat with AT_SYMLINK_NOFOLLOW, unlinkat, mkdirat,
// symlinkat), never by a path that a link swapped in could redirect, and is
// used only while it is the device and inode the listing saw there.  A link
// is read, copied and removed as itself.  Between a check and the call
// that acts on a name, something else may be put at the name; each call
// here then meets that thing itself (unlinkat removes a link, not what it
// names; rmdir fails on a folder that holds anything), never a file of
// the user's elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "common/descriptors_linux.h"
#include "common/side_names.h"
#include "common/text.h"
#include "files/identity_linux.h"
#include "files/pending.h"
#include "files/signature.h"
#include "files/tree.h"

extern const std::uint32_t kTreeModeBits = kModeBitsLinux;

namespace {

const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool Shows(const struct stat &st, const FileIdentity &expected) {
  return SameFile(IdentityOfStat(st), expected);
}

// As Windows shows each kind: a link is a reparse point, a FIFO, socket or
// device a device; no write bit at all is read-only.
os::DWORD AttributesOfStat(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) return os::FILE_ATTRIBUTE_REPARSE_POINT;
  os::DWORD attributes = 0;
  if (S_ISDIR(st.st_mode))
    attributes |= os::FILE_ATTRIBUTE_DIRECTORY;
  else if (!S_ISREG(st.st_mode))
    attributes |= os::FILE_ATTRIBUTE_DEVICE;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= os::FILE_ATTRIBUTE_READONLY;
  return attributes ? attributes : os::FILE_ATTRIBUTE_NORMAL;
}

std::uint64_t TicksOf(const struct timespec &time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 10000000ULL +
         static_cast<std::uint64_t>(time.tv_nsec) / 100 + 116444736000000000ULL;
}

// A clock for the staging name's salt, so that two runs under one process
// id try different names.
std::uint32_t MonotonicMilliseconds() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// Another user's (not the user's, not root's), as OwnerOfFile tells it.
bool OthersOwn(const struct stat &st) { return st.st_uid != geteuid() && st.st_uid != 0; }

void Note(Changed *changed, const std::string &relative) {
  if (changed->found) return;
  changed->found = true;
  changed->relative = relative;
}

// Anyone but the user (and root) may change it: it is another user's, or
// its mode lets the group or others write.
bool OthersMayWrite(const struct stat &st) {
  return OthersOwn(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::uint64_t Nanoseconds(const struct timespec &time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(time.tv_nsec);
}

EntryStamp StampOf(const struct stat &st) {
  EntryStamp stamp;
  stamp.identity = IdentityOfStat(st);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.written = Nanoseconds(st.st_mtim);
  stamp.changed = Nanoseconds(st.st_ctim);
  return stamp;
}

bool SameStamp(const EntryStamp &a, const EntryStamp &b) {
  return SameFile(a.identity, b.identity) && a.size == b.size && a.written == b.written &&
         a.changed == b.changed;
}

// An entry as it stands (st, never followed), in the manifest's terms; a
// file's size and hash are the caller's, of the bytes it read.  othersOwn:
// OthersOwn(st), when the caller has asked it already.
EntryRead ReadOf(const std::string &relative, const struct stat &st, int othersOwn = -1) {
  EntryRead read;
  read.relative = relative;
  read.seen.path = relative;
  read.seen.kind = S_ISREG(st.st_mode)   ? EntryKind::File
                   : S_ISDIR(st.st_mode) ? EntryKind::Folder
                   : S_ISLNK(st.st_mode) ? EntryKind::Link
                                         : EntryKind::Other;
  read.seen.mode = st.st_mode & 0777;
  // A link's own mode is always 0777 and lets no one change it: only the
  // folder it lies in can (and that folder is judged itself).
  const bool others = othersOwn < 0 ? OthersOwn(st) : othersOwn != 0;
  read.othersMayWrite = others || (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0);
  read.stamp = StampOf(st);
  return read;
}

// A link's target text, hashed as the manifest lists it.
bool HashLink(int folder, const std::string &name, const struct stat &st, EntryRead *read) {
  std::vector<char> text(static_cast<std::size_t>(st.st_size) + 2);
  const ssize_t n = readlinkat(folder, name.c_str(), text.data(), text.size());
  if (n < 0 || static_cast<std::size_t>(n) >= text.size() - 1) return false;
  FileHash hash;
  StartFileHash(&hash);
  AddToFileHash(&hash, text.data(), static_cast<std::size_t>(n));
  FinishFileHash(&hash, read->seen.digest);
  read->seen.size = static_cast<std::uint64_t>(n);
  return true;
}

// Every byte of the file behind fd, from its start, into the hash, read
// into buffer (one for the whole pass).  A read short of the buffer that
// reaches size (what fstat showed) ends it: a small file takes one read.  A
// file that grew meanwhile is read on to its end, and its size, in its
// stamp, is looked at again before the move anyway.
bool HashDescriptor(int fd, std::uint64_t size, std::vector<char> *buffer, EntryRead *read) {
  FileHash hash;
  StartFileHash(&hash);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = pread(fd, buffer->data(), buffer->size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    AddToFileHash(&hash, buffer->data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < buffer->size() && done == size) break;
  }
  FinishFileHash(&hash, read->seen.digest);
  read->seen.size = done;
  return true;
}

// A file opened to be hashed and then flushed, without touching its access
// time: a read that does (relatime: the first read after a write) leaves an
// inode that the fsync after it must write, one more write to the disk for
// every file.  Only the file's owner (or root) may ask; anyone else's read
// counts as usual.
int OpenToHash(int folder, const char *name) {
  const int fd = openat(folder, name, kFileFlags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
  return openat(folder, name, kFileFlags);
}

std::string NameOf(const std::string &relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}
std::string RelativeFolderOf(const std::string &relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// A folder, by path: the root of a tree, or the folder a root lies in.
int OpenFolder(const std::string &path, bool followLink) {
  return open(path.c_str(), followLink ? (kFolderFlags & ~O_NOFOLLOW) : kFolderFlags);
}

// The names in the folder behind fd, "." and ".." left out, in byte order.
bool Names(int fd, std::vector<std::string> *names) {
  names->clear();
  const int own = openat(fd, ".", kFolderFlags);
  if (own < 0) return false;
  DIR *dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return false;
  }
  errno = 0;
  while (dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  const bool read = errno == 0;
  closedir(dir);
  std::sort(names->begin(), names->end());
  return read;
}

// The folders of a listed tree held open along one path at a time, each
// opened through the one above it and checked against the listing.  A walk
// meets entries in the listing's order or its reverse, in which each
// shares most of its folders with the one before.
struct Chain {
  std::map<std::string, FileIdentity> folders;       // by relative path; "" the root
  std::vector<std::pair<std::string, int>> open;     // the root first
};

void CloseChain(Chain *chain) {
  for (const auto &folder : chain->open) close(folder.second);
  chain->open.clear();
}

// Opens the tree's root, which must be the folder the listing saw.
bool OpenChain(const TreeListing &tree, Chain *chain, Changed *changed) {
  chain->folders[std::string()] = tree.identity;
  for (const TreeEntry &entry : tree.entries)
    if (IsFolderEntry(entry)) chain->folders[entry.relative] = entry.identity;
  const int fd = OpenFolder(tree.root, false);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && Shows(st, tree.identity)) {
    chain->open.push_back({std::string(), fd});
    return true;
  }
  if (fd >= 0 || errno == ENOENT || errno == ELOOP || errno == ENOTDIR) Note(changed, std::string());
  if (fd >= 0) close(fd);
  return false;
}

bool Within(const std::string &folder, const std::string &path) {
  return folder.empty() || path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// The descriptor of the folder that holds the entry at relative, each
// folder on the way opened through the one above it; -1 when one is not
// what the listing saw (*changed names it) or cannot be opened.
int FolderAbove(Chain *chain, const std::string &relative, Changed *changed) {
  const std::string parent = RelativeFolderOf(relative);
  while (!Within(chain->open.back().first, parent)) {
    close(chain->open.back().second);
    chain->open.pop_back();
  }
  while (chain->open.back().first != parent) {
    const std::string &top = chain->open.back().first;
    const std::size_t from = top.empty() ? 0 : top.size() + 1;
    const std::size_t slash = parent.find('/', from);
    const std::string next = parent.substr(0, slash);
    const auto listed = chain->folders.find(next);
    if (listed == chain->folders.end()) return -1;
    const int fd = openat(chain->open.back().second, next.substr(from).c_str(), kFolderFlags);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !Shows(st, listed->second)) {
      if (fd >= 0 || errno == ENOENT || errno == ELOOP || errno == ENOTDIR) Note(changed, next);
      if (fd >= 0) close(fd);
      return -1;
    }
    chain->open.push_back({next, fd});
  }
  return chain->open.back().second;
}

// Lets the user's own folder take or lose names again, when a copy gave it
// its original's mode without the owner's write bit.
bool OpenUp(int folder) {
  struct stat st;
  return fstat(folder, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & S_IWUSR) &&
         fchmod(folder, (st.st_mode & 07777) | S_IWUSR | S_IXUSR) == 0;
}

// The mode a copy gets: its original's permission bits, but never set-user
// or set-group, and, when the original is another user's (which is why it
// is copied), no write for group or others.
mode_t CopyMode(const struct stat &st) {
  mode_t mode = st.st_mode & 0777;
  if (OthersOwn(st)) mode &= static_cast<mode_t>(~(S_IWGRP | S_IWOTH));
  return mode;
}

// A copy between two descriptors, each call tried again when a signal
// cut it short, a short write carried on; the copy gets its mode once its
// bytes are in, and the flush holds both.
class DescriptorEnds final : public CopyEnds {
 public:
  DescriptorEnds(int in, int out, mode_t mode, FileHash *hash = nullptr)
      : in_(in), out_(out), mode_(mode), hash_(hash) {}
  bool SourceSize(std::uint64_t *size) override {
    struct stat st;
    if (fstat(in_, &st) != 0 || st.st_size < 0) return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  bool Read(char *buffer, std::size_t ask, std::size_t *got) override {
    ssize_t n;
    do n = read(in_, buffer, ask);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    *got = static_cast<std::size_t>(n);
    if (hash_ != nullptr) AddToFileHash(hash_, buffer, *got);
    return true;
  }
  bool Write(const char *data, std::size_t size) override {
    for (std::size_t put = 0; put < size;) {
      const ssize_t n = write(out_, data + put, size - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      put += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Flush() override {
    return (fchmod(out_, mode_) == 0 || UnsupportedHere(out_, errno)) && fsync(out_) == 0;
  }

 private:
  int in_, out_;
  mode_t mode_;
  FileHash *hash_;
};

}  // namespace

bool ListTree(const std::string &root, TreeListing *tree) {
  tree->root = root;
  tree->entries.clear();
  const int rootFd = OpenFolder(root, false);
  struct stat st;
  if (rootFd < 0) return false;
  if (fstat(rootFd, &st) != 0) {
    close(rootFd);
    return false;
  }
  tree->identity = IdentityOfStat(st);
  // Depth first, one descriptor per folder on the current path: each
  // folder's entries are listed as it is entered, its subfolders entered
  // one after the other.
  struct Frame {
    std::string relative;
    int fd;
    std::vector<std::pair<std::string, FileIdentity>> folders;
    std::size_t next;
  };
  std::vector<Frame> frames;
  bool listed = true;
  auto enter = [&](const std::string &relative, int fd) {
    frames.push_back({relative, fd, {}, 0});
    std::vector<std::string> names;
    if (!Names(fd, &names)) return false;
    for (const std::string &name : names) {
      struct stat entry;
      if (fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the folder was read
        return false;
      }
      const TreeEntry found = {relative.empty() ? name : relative + "/" + name,
                               AttributesOfStat(entry), IdentityOfStat(entry)};
      if (IsFolderEntry(found)) frames.back().folders.push_back({name, found.identity});
      tree->entries.push_back(found);
    }
    return true;
  };
  listed = enter(std::string(), rootFd);
  while (listed && !frames.empty()) {
    Frame &top = frames.back();
    if (top.next == top.folders.size()) {
      close(top.fd);
      frames.pop_back();
      continue;
    }
    const auto &folder = top.folders[top.next++];
    const std::string relative = top.relative.empty() ? folder.first : top.relative + "/" + folder.first;
    const int fd = openat(top.fd, folder.first.c_str(), kFolderFlags);
    // Swapped for something else since it was listed: the listing is no
    // true picture of the tree.
    if (fd < 0 || fstat(fd, &st) != 0 || !Shows(st, folder.second)) {
      if (fd >= 0) close(fd);
      listed = false;
      break;
    }
    listed = enter(relative, fd);
  }
  for (const Frame &frame : frames) close(frame.fd);
  return listed;
}

namespace {

// A folder or a link of the tree, for a signed folder's reads: looked at as
// it stands, only while it is what the listing saw.
Durability NoteOtherEntry(int folder, const TreeEntry &entry, Changed *changed, TreeReads *reads) {
  const std::string name = NameOf(entry.relative);
  struct stat st;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !Shows(st, entry.identity)) {
    Note(changed, entry.relative);
    return Durability::Changed;
  }
  EntryRead read = ReadOf(entry.relative, st);
  if (S_ISLNK(st.st_mode) && !HashLink(folder, name, st, &read)) return Durability::FlushFailed;
  reads->entries.push_back(read);
  return Durability::Flushed;
}

}  // namespace

Durability FlushTreeFiles(const TreeListing &tree, Changed *changed, TreeReads *reads) {
  Chain chain;
  if (!OpenChain(tree, &chain, changed))
    return changed->found ? Durability::Changed : Durability::NeedsCopy;
  Durability result = Durability::Flushed;
  if (reads != nullptr) {
    *reads = TreeReads();
    reads->stamped = true;
    struct stat root;
    if (fstat(chain.open.front().second, &root) != 0) result = Durability::FlushFailed;
    reads->rootOthersMayWrite = result != Durability::Flushed || OthersMayWrite(root);
  }
  std::vector<char> buffer(reads != nullptr ? 1 << 16 : 0);
  for (const TreeEntry &entry : tree.entries) {
    if (result != Durability::Flushed) break;
    if (!IsFileEntry(entry) && reads == nullptr) continue;
    const int folder = FolderAbove(&chain, entry.relative, changed);
    if (folder < 0) {
      result = changed->found ? Durability::Changed : Durability::NeedsCopy;
      break;
    }
    if (!IsFileEntry(entry)) {
      result = NoteOtherEntry(folder, entry, changed, reads);
      continue;
    }
    const std::string name = NameOf(entry.relative);
    const int fd = reads != nullptr ? OpenToHash(folder, name.c_str())
                                    : openat(folder, name.c_str(), kFileFlags);
    struct stat st;
    if (fd < 0) {
      // A name that no longer opens as a file (gone, or a link now) has
      // changed; one that may not be read only needs a copy, which will
      // say whether it can be read at all.
      if (errno == ENOENT || errno == ELOOP) Note(changed, entry.relative);
      result = changed->found ? Durability::Changed : Durability::NeedsCopy;
      break;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Shows(st, entry.identity)) {
      Note(changed, entry.relative);
      result = Durability::Changed;
    } else if (OthersOwn(st)) {
      result = Durability::NeedsCopy;
    } else if (reads != nullptr) {
      // The bytes hashed are those this descriptor then flushes; what
      // stands at the name until the move is checked again before it.
      EntryRead read = ReadOf(entry.relative, st, 0);
      if (!HashDescriptor(fd, static_cast<std::uint64_t>(st.st_size), &buffer, &read) ||
          fsync(fd) != 0) {
        result = Durability::FlushFailed;
      } else {
        reads->entries.push_back(read);
      }
    } else if (fsync(fd) != 0) {
      result = Durability::FlushFailed;
    }
    close(fd);
  }
  CloseChain(&chain);
  return result;
}

Durability FlushTreeFolders(const TreeListing &tree, Changed *changed) {
  Chain chain;
  if (!OpenChain(tree, &chain, changed))
    return changed->found ? Durability::Changed : Durability::NeedsCopy;
  // fsync of a folder, another user's one asked for a copy.
  auto flush = [](int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Durability::FlushFailed;
    if (OthersOwn(st)) return Durability::NeedsCopy;
    return fsync(fd) == 0 || UnsupportedHere(fd, errno) ? Durability::Flushed
                                                    : Durability::FlushFailed;
  };
  Durability result = Durability::Flushed;
  for (auto it = tree.entries.rbegin(); it != tree.entries.rend() && result == Durability::Flushed;
       ++it) {
    if (!IsFolderEntry(*it)) continue;
    const int above = FolderAbove(&chain, it->relative, changed);
    if (above < 0) {
      result = changed->found ? Durability::Changed : Durability::NeedsCopy;
      break;
    }
    const int fd = openat(above, NameOf(it->relative).c_str(), kFolderFlags);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !Shows(st, it->identity)) {
      if (fd >= 0 || errno == ENOENT || errno == ELOOP || errno == ENOTDIR)
        Note(changed, it->relative);
      result = changed->found ? Durability::Changed : Durability::NeedsCopy;
    } else {
      result = flush(fd);
    }
    if (fd >= 0) close(fd);
  }
  if (result == Durability::Flushed) result = flush(chain.open.front().second);
  CloseChain(&chain);
  if (result != Durability::Flushed) return result;
  return FlushFolder(FolderPath(DirectoryPart(tree.root))) ? Durability::Flushed
                                                          : Durability::FlushFailed;
}

namespace {

// The staging folder beside the application's folder, made here, for the
// user alone until the copy is whole: a name that anything stands at is
// passed over.  Held (flock) while the copy goes on, so that the clean-up
// of another run passes it over; its descriptor, or -1.
int MakeStagingFolder(const std::string &appFolder, TreeListing *copy) {
  const std::string directory = DirectoryPart(appFolder), bare = BareFileName(appFolder);
  const int above = OpenFolder(FolderPath(directory), true);
  if (above < 0) return -1;
  std::uint32_t salt = static_cast<std::uint32_t>(getpid()) ^ (MonotonicMilliseconds() << 12);
  std::string staging;
  bool made = false;
  for (int attempt = 0; attempt < side::kStagingNames && !made; ++attempt) {
    staging = side::StagingAttempt(directory, bare, attempt, &salt);
    made = mkdirat(above, BareFileName(staging).c_str(), 0700) == 0;
    if (!made && errno != EEXIST) break;
  }
  int stagingFd = made ? openat(above, BareFileName(staging).c_str(), kFolderFlags) : -1;
  close(above);
  struct stat st;
  std::vector<std::string> names;
  // The empty folder of ours just made.
  if (stagingFd < 0 || fstat(stagingFd, &st) != 0 || st.st_uid != geteuid() ||
      !Names(stagingFd, &names) || !names.empty() || flock(stagingFd, LOCK_EX | LOCK_NB) != 0) {
    if (stagingFd >= 0) close(stagingFd);
    return -1;
  }
  copy->root = staging;
  copy->identity = IdentityOfStat(st);
  copy->entries.clear();
  return stagingFd;
}

// Where one entry is copied from and to: the folders above it in each tree.
struct CopyStep {
  const TreeEntry &entry;
  std::string name;
  int source, target;
};

// A folder or a link: looked at where it stands, never entered or
// followed; a folder is made for the user alone, its mode noted for later.
Durability CopyFolderOrLink(const CopyStep &step, Chain *to, TreeListing *copy, Changed *changed,
                            std::vector<std::pair<std::string, mode_t>> *folderModes,
                            TreeReads *reads) {
  const TreeEntry &entry = step.entry;
  const char *name = step.name.c_str();
  struct stat original, made;
  if (fstatat(step.source, name, &original, AT_SYMLINK_NOFOLLOW) != 0 ||
      !Shows(original, entry.identity) ||
      (IsLinkEntry(entry) ? !S_ISLNK(original.st_mode) : !S_ISDIR(original.st_mode))) {
    Note(changed, entry.relative);
    return Durability::Changed;
  }
  bool placed;
  if (IsLinkEntry(entry)) {
    std::vector<char> text(static_cast<std::size_t>(original.st_size) + 2);
    const ssize_t n = readlinkat(step.source, name, text.data(), text.size());
    placed = n >= 0 && static_cast<std::size_t>(n) < text.size() - 1 &&
             symlinkat(std::string(text.data(), static_cast<std::size_t>(n)).c_str(), step.target,
                       name) == 0;
    if (placed && reads != nullptr) {
      // The text copied is the text hashed.
      EntryRead read = ReadOf(entry.relative, original);
      FileHash hash;
      StartFileHash(&hash);
      AddToFileHash(&hash, text.data(), static_cast<std::size_t>(n));
      FinishFileHash(&hash, read.seen.digest);
      read.seen.size = static_cast<std::uint64_t>(n);
      reads->entries.push_back(read);
    }
  } else {
    placed = mkdirat(step.target, name, 0700) == 0;
    if (placed) folderModes->push_back({entry.relative, original.st_mode & 0777});
    if (placed && reads != nullptr) reads->entries.push_back(ReadOf(entry.relative, original));
  }
  if (!placed || fstatat(step.target, name, &made, AT_SYMLINK_NOFOLLOW) != 0)
    return Durability::FlushFailed;
  const TreeEntry added = {entry.relative, AttributesOfStat(made), IdentityOfStat(made)};
  if (IsFolderEntry(added)) to->folders[added.relative] = added.identity;
  copy->entries.push_back(added);
  return Durability::Flushed;
}

// A file: opened as it stands and only while it is the one listed, its
// bytes copied into a file made anew, which gets its mode and is flushed.
Durability CopyRegularFile(const CopyStep &step, TreeListing *copy, Changed *changed,
                           TreeReads *reads) {
  const TreeEntry &entry = step.entry;
  const char *name = step.name.c_str();
  struct stat original, made;
  const int in = openat(step.source, name, kFileFlags);
  if (in < 0 || fstat(in, &original) != 0 || !S_ISREG(original.st_mode) ||
      !Shows(original, entry.identity)) {
    const bool moved = in >= 0 || errno == ENOENT || errno == ELOOP;
    if (moved) Note(changed, entry.relative);
    if (in >= 0) close(in);
    return moved ? Durability::Changed : Durability::FlushFailed;
  }
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
  const int out = openat(step.target, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A signed folder's file is hashed as it is copied: the bytes hashed are
  // the copy's.
  FileHash hash;
  StartFileHash(&hash);
  DescriptorEnds ends(in, out, CopyMode(original), reads != nullptr ? &hash : nullptr);
  bool copied = out >= 0 && CopyAndFlush(&ends) && fstat(out, &made) == 0;
  if (copied && reads != nullptr) {
    EntryRead read = ReadOf(entry.relative, original);
    FinishFileHash(&hash, read.seen.digest);
    read.seen.size = static_cast<std::uint64_t>(made.st_size);
    reads->entries.push_back(read);
  }
  if (out >= 0) close(out);
  close(in);
  if (out >= 0 && !copied) unlinkat(step.target, name, 0);
  if (!copied) return Durability::FlushFailed;
  copy->entries.push_back({entry.relative, AttributesOfStat(made), IdentityOfStat(made)});
  return Durability::Flushed;
}

// Each entry in the listing's order, through the folders above it in both
// trees; the first that fails ends the copy.
Durability CopyEntries(const TreeListing &tree, Chain *from, Chain *to, TreeListing *copy,
                       Changed *changed, std::vector<std::pair<std::string, mode_t>> *folderModes,
                       TreeReads *reads) {
  for (const TreeEntry &entry : tree.entries) {
    const int source = FolderAbove(from, entry.relative, changed);
    const int target = source < 0 ? -1 : FolderAbove(to, entry.relative, changed);
    if (target < 0) return changed->found ? Durability::Changed : Durability::FlushFailed;
    if (IsSpecialEntry(entry)) return Durability::FlushFailed;
    const CopyStep step = {entry, NameOf(entry.relative), source, target};
    const Durability done = IsFileEntry(entry)
                                ? CopyRegularFile(step, copy, changed, reads)
                                : CopyFolderOrLink(step, to, copy, changed, folderModes, reads);
    if (done != Durability::Flushed) return done;
  }
  return Durability::Flushed;
}

// Each folder its original's mode, now that nothing more goes in, deepest
// first.
Durability GiveFolderModes(Chain *to, const std::vector<std::pair<std::string, mode_t>> &folderModes,
                           Changed *changed) {
  for (auto it = folderModes.rbegin(); it != folderModes.rend(); ++it) {
    const int folder = FolderAbove(to, it->first, changed);
    const int fd = folder < 0 ? -1 : openat(folder, NameOf(it->first).c_str(), kFolderFlags);
    const bool given = fd >= 0 && (fchmod(fd, it->second) == 0 || UnsupportedHere(fd, errno));
    if (fd >= 0) close(fd);
    if (!given) return Durability::FlushFailed;
  }
  return Durability::Flushed;
}

}  // namespace

Durability CopyTree(const TreeListing &tree, const std::string &appFolder, TreeListing *copy,
                    Changed *changed, TreeReads *reads) {
  if (reads != nullptr) *reads = TreeReads();
  const int stagingFd = MakeStagingFolder(appFolder, copy);
  if (stagingFd < 0) return Durability::FlushFailed;
  Chain from, to;
  Durability result = Durability::Flushed;
  std::vector<std::pair<std::string, mode_t>> folderModes;
  if (!OpenChain(tree, &from, changed) || !OpenChain(*copy, &to, changed))
    result = changed->found ? Durability::Changed : Durability::FlushFailed;
  struct stat root;
  if (result == Durability::Flushed && reads != nullptr)
    reads->rootOthersMayWrite =
        fstat(from.open.front().second, &root) != 0 || OthersMayWrite(root);
  if (result == Durability::Flushed)
    result = CopyEntries(tree, &from, &to, copy, changed, &folderModes, reads);
  if (result == Durability::Flushed) result = GiveFolderModes(&to, folderModes, changed);
  CloseChain(&from);
  CloseChain(&to);
  close(stagingFd);
  return KeptOrDropped(*copy, result);
}

TopFile ReadTopFile(const TreeListing &tree, const std::string &name, std::size_t most,
                    std::string *bytes) {
  const auto listed = std::find_if(tree.entries.begin(), tree.entries.end(),
                                   [&name](const TreeEntry &entry) { return entry.relative == name; });
  if (listed == tree.entries.end()) return TopFile::Missing;
  if (!IsFileEntry(*listed)) return TopFile::Unreadable;
  Chain chain;
  Changed changed;
  if (!OpenChain(tree, &chain, &changed)) return changed.found ? TopFile::Changed : TopFile::Unreadable;
  const int fd = openat(chain.open.front().second, name.c_str(), kFileFlags);
  CloseChain(&chain);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? TopFile::Changed : TopFile::Unreadable;
  struct stat st;
  TopFile result = TopFile::Read;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Shows(st, listed->identity))
    result = TopFile::Changed;
  else if (OthersMayWrite(st))
    result = TopFile::OthersMayWrite;
  else if (static_cast<std::uint64_t>(st.st_size) > most)
    result = TopFile::Unreadable;
  bytes->clear();
  // Grown past its bound since it was looked at, or unreadable: alike.
  if (result == TopFile::Read && ReadUpTo(fd, most, bytes) != PendingListState::Read)
    result = TopFile::Unreadable;
  close(fd);
  return result;
}

bool StandsAsRead(const TreeListing &tree, const TreeReads &reads, Changed *changed) {
  Chain chain;
  if (!OpenChain(tree, &chain, changed)) {
    Note(changed, std::string());
    return false;
  }
  bool stands = true;
  for (const EntryRead &read : reads.entries) {
    const int folder = FolderAbove(&chain, read.seen.path, changed);
    struct stat st;
    if (folder < 0 || fstatat(folder, NameOf(read.seen.path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameStamp(StampOf(st), read.stamp)) {
      Note(changed, read.seen.path);
      stands = false;
      break;
    }
  }
  CloseChain(&chain);
  return stands;
}

std::vector<std::string> DeleteTree(const TreeListing &tree, Changed *changed) {
  std::vector<std::string> left;
  Chain chain;
  if (!OpenChain(tree, &chain, changed)) {
    left.push_back(tree.root);
    return left;
  }
  // A live deletion: the clean-up of another run passes it over.
  flock(chain.open.front().second, LOCK_EX | LOCK_NB);
  for (auto it = tree.entries.rbegin(); it != tree.entries.rend(); ++it) {
    const std::string path = Below(tree.root, it->relative), name = NameOf(it->relative);
    const int folder = FolderAbove(&chain, it->relative, changed);
    struct stat st;
    if (folder < 0 || fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (folder >= 0 && errno == ENOENT) continue;  // gone already
      left.push_back(path);
      continue;
    }
    if (!Shows(st, it->identity)) {
      Note(changed, it->relative);
      left.push_back(path);
      continue;
    }
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    bool gone = unlinkat(folder, name.c_str(), flags) == 0;
    if (!gone && errno == EACCES && OpenUp(folder)) gone = unlinkat(folder, name.c_str(), flags) == 0;
    if (!gone) left.push_back(path);
  }
  CloseChain(&chain);
  // The root through the folder it lies in, only while it is the listing's.
  const int above = OpenFolder(FolderPath(DirectoryPart(tree.root)), true);
  const std::string name = BareFileName(WithoutTrailingSeparators(tree.root));
  struct stat st;
  bool gone = false;
  if (above >= 0 && fstatat(above, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (Shows(st, tree.identity))
      gone = unlinkat(above, name.c_str(), AT_REMOVEDIR) == 0;
    else
      Note(changed, std::string());
  }
  if (above >= 0) close(above);
  if (!gone) left.push_back(tree.root);
  return left;
}

bool MarkForDeletion(TreeListing *tree) {
  Chain chain;
  Changed changed;
  if (!OpenChain(*tree, &chain, &changed)) return false;
  const int root = chain.open.front().second;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(root, side::kDeletingMark, flags, 0600);
  if (fd < 0 && errno == EACCES && OpenUp(root)) fd = openat(root, side::kDeletingMark, flags, 0600);
  struct stat st;
  const bool made = fd >= 0 && fstat(fd, &st) == 0;
  if (fd >= 0) close(fd);
  CloseChain(&chain);
  // First in the listing, so that it goes last, just before the folder.
  if (made)
    tree->entries.insert(tree->entries.begin(),
                         {side::kDeletingMark, AttributesOfStat(st), IdentityOfStat(st)});
  return made;
}

void RemoveLeftoverFolder(const std::string &path, LeftoverFolder kind, std::uint64_t notAfter) {
  const int fd = OpenFolder(path, false);
  if (fd < 0) return;
  struct stat st, mark;
  // Held by no one: a live run holds the folder it copies into or deletes
  // (flock), and this one holds it now until it is gone.
  const bool abandoned =
      fstat(fd, &st) == 0 && st.st_uid == geteuid() && TicksOf(st.st_mtim) < notAfter &&
      (kind == LeftoverFolder::Staging ||
       (fstatat(fd, side::kDeletingMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(mark.st_mode) && mark.st_uid == geteuid())) &&
      flock(fd, LOCK_EX | LOCK_NB) == 0;
  TreeListing tree;
  if (abandoned && ListTree(path, &tree) && SameFile(tree.identity, IdentityOfStat(st))) {
    Changed ignored;
    DeleteTree(tree, &ignored);
  }
  close(fd);
}
