// A full path worked out by its text alone, as Windows does it: both the
// fake and the Linux backend make GetFullPathNameA's answer so.  Header
// only: the backends are linked below the logic.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace path_names {

// The names of path after its root (the first rootLength characters):
// empty names and "." dropped, ".." taking away the name before it and
// never the root.
template <class IsSeparator>
std::vector<std::string> AfterRoot(const std::string &path, std::size_t rootLength,
                                   IsSeparator separator) {
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = rootLength; i <= path.size(); ++i) {
    if (i == path.size() || separator(path[i])) {
      if (name == "..") {
        if (!names.empty()) names.pop_back();
      } else if (!name.empty() && name != ".") {
        names.push_back(name);
      }
      name.clear();
    } else {
      name += path[i];
    }
  }
  return names;
}

}  // namespace path_names
