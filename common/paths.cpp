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

// The usual room is 261 characters.  A path that does not fit is read again
// into more room rather than cut: a cut path names some other file or folder,
// and the logs and "handle.exe" would be looked for there.
std::string ModuleFileName() {
  std::string buffer(261, '\0');
  for (;;) {
    os::DWORD size = static_cast<os::DWORD>(buffer.size());
    os::DWORD length = os::GetModuleFileNameA(nullptr, &buffer[0], size);
    if (length < size || size >= 65536) {
      buffer.resize(length < size ? length : size);
      return buffer;
    }
    buffer.assign(buffer.size() * 2, '\0');
  }
}

std::string ExeDirectory() { return DirectoryPart(ModuleFileName()); }
