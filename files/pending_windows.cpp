// Where the deletion list lives on Windows, and what a local path is there
// (the Win32 exe and the fake).
#include <string>
#include <vector>

#include "files/identity.h"
#include "files/pending.h"
#include "platform/platform.h"

std::string PendingListFolder(bool make) {
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length = os::GetEnvironmentVariableA("LOCALAPPDATA", room.data(), kPathRoom);
  if (length == 0 || length >= kPathRoom) return std::string();
  const std::string base = WithoutTrailingSeparators(std::string(room.data(), length));
  if (!OnLocalVolume(base + "\\")) return std::string();
  const std::string folder = base + "\\updater";
  // Made inside the user's own folder, whose access it inherits: the user,
  // the system and the administrators.
  if (make) os::CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

bool OnLocalVolume(const std::string &path) {
  // A drive letter's path only: never "\\server\share", nor the "\\?\" and
  // "\\.\" forms, which can name a share or a device.
  const char c = path.empty() ? '\0' : path[0];
  return path.size() >= 3 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) &&
         path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}
