// What the two walks of a tree share (tree_windows.cpp, tree_linux.cpp).
#include "files/tree.h"

#include "common/text.h"

std::string Below(const std::string &folder, const std::string &relative) {
  if (relative.empty()) return folder;
  // A folder that already ends in a separator is joined as is; one ending in ':' (as "C:") still
  // gets a separator before relative.
  if (!folder.empty() && IsPathSeparator(folder.back()) && folder.back() != ':')
    return folder + relative;
  return folder + PreferredSeparator() + relative;
}

bool ListTree(const std::string &root, std::vector<TreeEntry> *entries) {
  TreeListing tree;
  const bool listed = ListTree(root, &tree);
  // The caller gets the entries even when the listing failed partway; the root and its identity
  // are dropped.
  entries->swap(tree.entries);
  return listed;
}

Durability KeptOrDropped(const TreeListing &copy, Durability result) {
  if (result == Durability::Flushed) return result;
  Changed ignored;
  // What could not be deleted, and any changed entry, are discarded; result is returned unchanged.
  DeleteTree(copy, &ignored);
  return result;
}
