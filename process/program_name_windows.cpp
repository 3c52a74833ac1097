#include <vector>

#include "platform/platform.h"
#include "process/program_name.h"

// A process's program through the UTF-16 call, which also names a 64-bit host to
// this 32-bit program under WoW64, where the 8-bit one fails.  It is turned
// into the code page the 8-bit calls would have used (UTF-8 under the UTF-8
// setting; otherwise the system's, '?' for what that lacks, never a
// look-alike that names another file).  Empty rather than cut when it does
// not fit the room.
std::string WideProgramPath(os::HANDLE process) {
  std::vector<os::WCHAR> wide(kPathRoom, 0);
  os::DWORD units = kPathRoom;
  if (!os::QueryFullProcessImageNameW(process, 0, wide.data(), &units) || units == 0 ||
      units >= kPathRoom)
    return std::string();
  os::UINT codePage = os::GetACP();
  bool utf8 = codePage == os::CP_UTF8;  // which takes neither the flag nor a default
  os::DWORD flags = utf8 ? 0 : os::WC_NO_BEST_FIT_CHARS;
  const char *fallback = utf8 ? nullptr : "?";
  int count = static_cast<int>(units);
  int bytes = os::WideCharToMultiByte(codePage, flags, wide.data(), count, nullptr, 0, fallback,
                                      nullptr);
  if (bytes <= 0 || static_cast<unsigned>(bytes) >= kPathRoom) return std::string();
  std::string path(static_cast<std::size_t>(bytes), '\0');
  if (os::WideCharToMultiByte(codePage, flags, wide.data(), count, &path[0], bytes, fallback,
                              nullptr) != bytes)
    return std::string();
  return path;
}

