// Windows: which file a name stands for, through a handle opened on it
// with no rights and every sharing, and what GetFileInformationByHandle
// and GetFinalPathNameByHandleA tell of it.
#include <vector>

#include "common/text.h"
#include "files/identity.h"
#include "platform/platform.h"

namespace {
// No rights and every sharing: asking must never stand in the way of
// another process, nor of the swap's own moves.
const os::DWORD shareAll = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE;

bool InformationOf(const std::string &path, os::DWORD flags,
                   os::BY_HANDLE_FILE_INFORMATION *information) {
  os::HANDLE handle =
      os::CreateFileA(path.c_str(), 0, shareAll, nullptr, os::OPEN_EXISTING, flags, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  bool known = os::GetFileInformationByHandle(handle, information) != 0;
  os::CloseHandle(handle);
  return known;
}
}  // namespace

bool IdentityOf(const std::string &path, FileIdentity *identity) {
  os::BY_HANDLE_FILE_INFORMATION information = {};
  if (!InformationOf(path, os::FILE_FLAG_BACKUP_SEMANTICS, &information)) return false;
  *identity = IdentityIn(information);
  return true;
}

bool StandsAt(const std::string &path, const FileIdentity &identity) {
  os::BY_HANDLE_FILE_INFORMATION information = {};
  return InformationOf(path, os::FILE_FLAG_BACKUP_SEMANTICS | os::FILE_FLAG_OPEN_REPARSE_POINT,
                       &information) &&
         !(information.dwFileAttributes & os::FILE_ATTRIBUTE_REPARSE_POINT) &&
         SameFile(IdentityIn(information), identity);
}

bool FinalPathOf(const std::string &path, std::string *finalPath) {
  os::HANDLE handle = os::CreateFileA(path.c_str(), 0, shareAll, nullptr, os::OPEN_EXISTING,
                                      os::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  std::vector<char> room(kPathRoom, '\0');
  const os::DWORD length = os::GetFinalPathNameByHandleA(
      handle, room.data(), kPathRoom, os::FILE_NAME_NORMALIZED | os::VOLUME_NAME_DOS);
  os::CloseHandle(handle);
  if (length == 0 || length >= kPathRoom) return false;
  finalPath->assign(room.data(), length);
  return true;
}

namespace {
// Walks up from named, a folder by folder; the length of the one that is
// `folder`, or npos.
std::size_t InsideAt(const std::string &named, const FileIdentity &folder,
                     std::map<std::string, bool> *seen) {
  for (std::string candidate = WithoutTrailingSeparators(named);;) {
    bool match;
    auto known = seen ? seen->find(candidate) : std::map<std::string, bool>::iterator();
    if (seen && known != seen->end()) {
      match = known->second;
    } else {
      FileIdentity identity;
      match = IdentityOf(candidate, &identity) && SameFile(identity, folder);
      if (seen) (*seen)[candidate] = match;
    }
    if (match) return candidate.size();
    const std::string parent = ParentFolder(candidate);
    if (parent == candidate) return std::string::npos;
    candidate = parent;
  }
}
}  // namespace

bool LiesInside(const std::string &path, const FileIdentity &folder, std::string *relative) {
  std::string finalPath;
  if (!FinalPathOf(path, &finalPath)) return false;
  finalPath = WithoutTrailingSeparators(finalPath);
  std::size_t skip = InsideAt(finalPath, folder, nullptr);
  if (skip == std::string::npos) return false;
  if (relative) {
    while (skip < finalPath.size() && IsPathSeparator(finalPath[skip])) ++skip;
    *relative = finalPath.substr(skip);
  }
  return true;
}

bool FolderLiesInside(const std::string &named, const FileIdentity &folder,
                      std::map<std::string, bool> *seen) {
  return InsideAt(named, folder, seen) != std::string::npos;
}

bool IsPlainFile(const std::string &path, FileIdentity *identity) {
  // Opened as the name stands: a link gives its own handle (Windows) or none
  // (Linux), and without FILE_FLAG_BACKUP_SEMANTICS a folder gives none.
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const bool plain =
      InformationOf(path, os::FILE_FLAG_OPEN_REPARSE_POINT, &information) &&
      !(information.dwFileAttributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_DEVICE |
                                        os::FILE_ATTRIBUTE_REPARSE_POINT));
  if (plain && identity) *identity = IdentityIn(information);
  return plain;
}
