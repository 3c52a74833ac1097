// Puts a new folder in the place of an application's folder, as one: the
// old folder aside to a "000" name, the new one in by one rename, the old
// one back when that fails; then the old folder deleted whole, or kept.
#pragma once

#include <string>

struct FolderSwap {
  std::string oldFolder;  // the "000" name the old folder now has
  bool durable = false;   // both renames are on disk, so the old folder may go
};

// Both paths absolute, without separators at their end.  True when the new
// folder's tree now stands at appFolder; *swap tells where the old one is.
bool SwapFolder(const std::string &newFolder, const std::string &appFolder, FolderSwap *swap);
// After a swap: the old folder deleted whole, or kept at its "000" name
// when it holds anything the new folder has not at the same path below it,
// or what cannot go registered for deletion at the next start.
void RemoveOldFolder(const std::string &appFolder, const FolderSwap &swap);
// Both, one after the other.
bool InstallNewFolder(const std::string &newFolder, const std::string &appFolder);
