#include "common/paths.h"

#include "common/text.h"
#include "platform/platform.h"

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
