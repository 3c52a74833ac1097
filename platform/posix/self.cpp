// The running process: its environment, end and clock.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/posix/posix.h"

extern char **environ;

namespace os {

void ExitProcess(UINT exitCode) {
  // exit, not _exit: stdio buffers and atexit handlers run, as DLL detach
  // does on Windows.
  std::exit(static_cast<int>(exitCode));
}

DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) return 0;
  const char *value = posix::LookUp(name);
  if (value == nullptr) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  std::size_t length = std::strlen(value);
  if (length + 1 > size || buffer == nullptr) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, value, length + 1);
  return static_cast<DWORD>(length);
}

BOOL SetEnvironmentVariableA(const char *name, const char *value) {
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr || value != nullptr)
    return FALSE;
  // Each spelling that a lookup would find, until none is left.
  for (int spellings = 0; spellings < 64; ++spellings) {
    const char *found = posix::LookUp(name);
    if (found == nullptr) return TRUE;
    const std::size_t length = std::strlen(name);
    std::string spelled;
    for (char **entry = environ; entry && *entry; ++entry)
      if (*entry + length + 1 == found) spelled.assign(*entry, length);
    if (spelled.empty() || unsetenv(spelled.c_str()) != 0) return FALSE;
  }
  return FALSE;
}

void Sleep(DWORD milliseconds) {
  timespec left = {static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

DWORD GetTickCount() { return static_cast<DWORD>(proc::MonotonicMs()); }

}  // namespace os
