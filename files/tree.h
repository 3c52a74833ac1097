// A folder's tree, walked as the folder swap needs it: every entry once,
// each folder before what it holds, and no link ever followed.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

struct TreeEntry {
  std::string relative;  // below the root, joined with the platform's separator
  os::DWORD attributes;  // as the search told them
};

// A link or junction, or a folder that is not where its name says (see
// ListTree): moved, copied and deleted as itself, never entered.
inline bool IsLinkEntry(const TreeEntry &entry) {
  return (entry.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
inline bool IsFolderEntry(const TreeEntry &entry) {
  return (entry.attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLinkEntry(entry);
}

// folder and relative joined by the platform's separator.
std::string Below(const std::string &folder, const std::string &relative);

// Every entry below root.  A folder is entered only when its final path's
// parent is the folder that listed it, by identity: a link that a system
// shows as a plain folder (Wine shows a Linux symbolic link so) counts as a
// link.  False when a folder of the tree cannot be listed or checked.
bool ListTree(const std::string &root, std::vector<TreeEntry> *entries);
