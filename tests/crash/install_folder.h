// The folder swap and the old folder's deletion one after the other, as a
// folder run makes them around the new version's start: what the crash
// drivers and the folder bench kill and time.
#pragma once

#include <string>

#include "files/folder_swap.h"

inline bool InstallNewFolder(const std::string &newFolder, const std::string &appFolder) {
  FolderSwap swap;
  if (!SwapFolder(newFolder, appFolder, &swap)) return false;
  RemoveOldFolder(swap);
  return true;
}
