// Puts a new folder in the place of an application's folder, as one: the
// old folder aside to a "000" name, the new one in by one rename, the old
// one back when that fails; then the old folder deleted whole, or kept.
#pragma once

#include <set>
#include <string>

#include "files/signed_version.h"

struct FolderSwap {
  std::string oldFolder;  // the "000" name the old folder now has
  bool durable = false;   // both renames are on disk, so the old folder may go
  // Both trees as listed before the swap: the new tree's paths (as
  // NameKey gives them), and the first path of the old tree that the new
  // one had not, empty when there was none.
  std::set<std::string> newPaths;
  std::string lacking;
  Version version;  // the signed version that went in, with a publisher's key
};

// Both paths absolute, without separators at their end.  True when the new
// folder's tree now stands at appFolder; *swap tells where the old one is.
// With a publisher's key, the new folder goes in only as its signed
// manifest lists it, each file's bytes as they were read for the install,
// and no entry anyone else may change; otherwise the refusal's line, and
// nothing moved.
bool SwapFolder(const std::string &newFolder, const std::string &appFolder, FolderSwap *swap,
                const PublisherKey *publisher = nullptr);
// After a swap: the old folder deleted whole, or kept at its "000" name
// when it holds anything the new folder had not at the same path below it,
// judged from the trees as they were before the swap (never from the
// application's folder, which the new version may have written since), or
// what cannot go registered for deletion at the next start.
void RemoveOldFolder(const FolderSwap &swap);
// After a new version that did not start: the app folder (the new tree)
// goes aside under a "000" name of its own, kept, and the old folder back
// to appFolder.  True once the old folder stands there on disk; false, with
// the lines of the step that failed, when it could not be put back: then
// the new tree stands at appFolder again where it can, and the old one
// stays at its "000" name.
bool PutOldFolderBack(const FolderSwap &swap, const std::string &appFolder);
