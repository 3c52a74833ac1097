// Windows calls that Linux has no twin for, which the logic still links on
// its Windows way.  Each answers as Windows does when the thing cannot be
// had.
#include "platform/platform.h"

namespace os {

// Nothing is started from a command line: a tool starts straight
// (port::StartTool).
BOOL CreateProcessA(const char *, char *, SECURITY_ATTRIBUTES *, SECURITY_ATTRIBUTES *, BOOL,
                    DWORD, void *, const char *, STARTUPINFOA *, PROCESS_INFORMATION *) {
  return FALSE;
}

}  // namespace os
