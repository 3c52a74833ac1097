#include "common/paths.h"

#include "common/text.h"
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

namespace {

// The run's own path and folder, once kept.  Made at its first use, as
// nothing of the updater runs before main().
struct OwnPath {
  bool kept = false;
  std::string path, folder;
};
OwnPath &Kept() {
  static OwnPath own;
  return own;
}

}  // namespace

void KeepOwnPath() {
  OwnPath &own = Kept();
  own.path = LookUpOwnPath();
  own.folder = DirectoryPart(own.path);
  own.kept = true;
}

void ForgetOwnPath() { Kept() = OwnPath(); }

std::string ModuleFileName() { return Kept().kept ? Kept().path : LookUpOwnPath(); }

std::string ExeDirectory() {
  return Kept().kept ? Kept().folder : DirectoryPart(LookUpOwnPath());
}
