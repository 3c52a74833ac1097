#include "files/tree.h"

#include <cstring>

#include "files/identity.h"

std::string Below(const std::string &folder, const std::string &relative) {
  if (relative.empty()) return folder;
  if (!folder.empty() && IsPathSeparator(folder.back()) && folder.back() != ':')
    return folder + relative;
  return folder + PreferredSeparator() + relative;
}

namespace {

struct Found {
  std::string name;
  os::DWORD attributes;
};

// The entries of one folder, "." and ".." left out.  False when the folder
// cannot be searched at all (an empty one still lists "." on Windows, and
// opens as a folder elsewhere).
bool Entries(const std::string &folder, std::vector<Found> *found) {
  found->clear();
  os::WIN32_FIND_DATAA data = {};
  os::HANDLE find = os::FindFirstFileA(Below(folder, "*").c_str(), &data);
  if (find == OS_INVALID_HANDLE_VALUE || find == nullptr) {
    FileIdentity identity;
    return IdentityOf(folder, &identity);
  }
  do {
    std::string name(data.cFileName, strnlen(data.cFileName, sizeof data.cFileName));
    if (name != "." && name != "..") found->push_back({name, data.dwFileAttributes});
  } while (os::FindNextFileA(find, &data));
  os::FindClose(find);
  return true;
}

// Whether the folder at path really lies in the folder with identity
// parent: its final path's folder is that one.
bool EnteredWhereNamed(const std::string &path, const FileIdentity &parent) {
  std::string finalPath;
  FileIdentity above;
  return FinalPathOf(path, &finalPath) &&
         IdentityOf(ParentFolder(WithoutTrailingSeparators(finalPath)), &above) &&
         SameFile(above, parent);
}

}  // namespace

bool ListTree(const std::string &root, std::vector<TreeEntry> *entries) {
  entries->clear();
  FileIdentity rootIdentity;
  if (!IdentityOf(root, &rootIdentity)) return false;
  struct Pending {
    std::string relative;
    FileIdentity identity;
  };
  std::vector<Pending> folders = {{std::string(), rootIdentity}};
  std::vector<Found> found;
  while (!folders.empty()) {
    const Pending folder = folders.back();
    folders.pop_back();
    if (!Entries(Below(root, folder.relative), &found)) return false;
    for (const Found &f : found) {
      TreeEntry entry = {folder.relative.empty() ? f.name : Below(folder.relative, f.name),
                         f.attributes};
      if (IsFolderEntry(entry)) {
        const std::string path = Below(root, entry.relative);
        FileIdentity identity;
        if (!IdentityOf(path, &identity)) return false;
        if (EnteredWhereNamed(path, folder.identity))
          folders.push_back({entry.relative, identity});
        else
          entry.attributes |= os::FILE_ATTRIBUTE_REPARSE_POINT;
      }
      entries->push_back(entry);
    }
  }
  // Each folder before what it holds: entries came folder by folder, a
  // folder's own entry always before its contents were listed.
  return true;
}
