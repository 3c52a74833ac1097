// Where the deletion list lives on Linux, and what a local path is there.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "files/pending.h"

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
