// Windows: presence is a directory search, as the logs have always asked
// it: the first entry it finds, its attributes and its last-write time.
#include "files/presence.h"

#include "platform/platform.h"

namespace {

// The first entry a directory search finds for path, the search closed at
// once; false when it finds none or a folder.
bool FindPlainEntry(const std::string &path, os::WIN32_FIND_DATAA *found) {
  *found = {};
  os::HANDLE find = os::FindFirstFileA(path.c_str(), found);
  if (find == OS_INVALID_HANDLE_VALUE || find == nullptr) return false;
  os::FindClose(find);
  return (found->dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// Whatever its date: a file from a tar made with --mtime=@0, or from a
// store that dates every file 1970, is as much there as any other.
bool FileIsPresent(const std::string &path) {
  os::WIN32_FIND_DATAA found;
  return FindPlainEntry(path, &found);
}

bool FileIsPresentAndDosDated(const std::string &path) {
  os::WIN32_FIND_DATAA found;
  if (!FindPlainEntry(path, &found)) return false;
  os::FILETIME local = {};
  os::WORD dosDate = 0, dosTime = 0;
  if (!os::FileTimeToLocalFileTime(&found.ftLastWriteTime, &local)) return false;
  return os::FileTimeToDosDateTime(&local, &dosDate, &dosTime) != 0;
}
