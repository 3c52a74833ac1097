// A file made immutable for as long as a Pinned lives (SetPinned serves the
// end-to-end harness too).  Linux honours no one's lock on the updater's
// files, so this is what keeps a file from being moved, replaced or
// deleted, as a Windows handle without FILE_SHARE_DELETE does.  Needs root
// (CAP_LINUX_IMMUTABLE) and a file system that keeps the flag (ext4, xfs,
// btrfs; not tmpfs).
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace crash {

inline bool SetPinned(const std::string &path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

class Pinned {
 public:
  Pinned() = default;
  explicit Pinned(const std::string &path) : path_(path), ok_(SetPinned(path, true)) {}
  Pinned(const Pinned &) = delete;
  Pinned &operator=(const Pinned &) = delete;
  ~Pinned() { Release(); }
  // Whether the file was pinned; false without root.
  bool ok() const { return ok_; }
  void Release() {
    if (ok_) SetPinned(path_, false);
    ok_ = false;
  }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace crash
