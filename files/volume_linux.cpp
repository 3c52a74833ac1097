// Whether a rename can go from one place to another, Linux's way: rename(2)
// works only within one mount of one file system.  A bind mount shows the
// files of its source, the same device and inodes and so the same identity,
// yet a rename across the two fails with EXDEV; a btrfs subvolume is a
// device of its own.  So both the device and the mount are asked, here and
// nowhere else.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/identity.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace {

struct Place {
  dev_t device = 0;
  std::uint64_t mount = 0;
};

// The "mnt_id:" line of a descriptor's fdinfo (Linux 3.15), for a kernel
// whose statx does not tell the mount (before 5.8).
bool MountFromFdinfo(int fd, std::uint64_t *mount) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  std::FILE *in = std::fopen(path.c_str(), "re");
  if (in == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, in))
    if (std::strncmp(line, "mnt_id:", 7) == 0) {
      *mount = std::strtoull(line + 7, nullptr, 10);
      found = true;
    }
  std::fclose(in);
  return found;
}

// What stands at path itself (a link is not followed).
bool PlaceOf(const std::string &path, Place *place) {
  const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct statx sx;
  bool known = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0;
  if (known) {
    place->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    if (sx.stx_mask & STATX_MNT_ID)
      place->mount = sx.stx_mnt_id;
    else
      known = MountFromFdinfo(fd, &place->mount);
  }
  close(fd);
  return known;
}

}  // namespace

bool RenameWorksInto(const std::string &path, const std::string &folder) {
  Place a, b;
  return PlaceOf(path, &a) && PlaceOf(folder, &b) && a.device == b.device && a.mount == b.mount;
}

// Any failure leaves both names as they were: the caller then renames as
// Windows does.  Only folders are exchanged here, each reached by its name
// as it stands (renameat2 follows no link at either).
bool ExchangeFolders(const std::string &a, const std::string &b) {
  struct stat first, second;
  if (lstat(a.c_str(), &first) != 0 || lstat(b.c_str(), &second) != 0 ||
      !S_ISDIR(first.st_mode) || !S_ISDIR(second.st_mode))
    return false;
  // Through syscall(2), as the posix backend reaches renameat2: a C
  // library older than 2.28 has no wrapper.
  return syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}
