// A path's folder by its text, for the walks up from a name; the questions
// asked of a name are each system's own: identity_windows.cpp,
// identity_linux.cpp.
#include "files/identity.h"

#include "common/text.h"

std::string WithoutTrailingSeparators(const std::string &path) {
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/') &&
         IsPathSeparator(trimmed.back())) {
    std::string shorter = trimmed.substr(0, trimmed.size() - 1);
    // "C:\", "\\" and "/" are roots, and keep their separator.
    if (shorter.empty() || shorter.back() == ':' || DirectoryPart(shorter) == shorter) break;
    trimmed = shorter;
  }
  return trimmed;
}

std::string ParentFolder(const std::string &path) {
  const std::string directory = DirectoryPart(WithoutTrailingSeparators(path));
  if (directory.empty()) return path;
  return WithoutTrailingSeparators(directory);
}
