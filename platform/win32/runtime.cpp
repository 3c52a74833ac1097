// Replaces the C++ runtime's verbose terminate handler in the shipped exe.
// The stock one prints a demangled exception name to a console the updater
// does not have, then aborts, which msvcrt may report in a message box; it
// also drags the whole demangler (about 46 KB) into the exe.  main catches
// every exception, so this runs only when the runtime itself gives up: end
// quietly with the exit code the updater always has.
#include "platform/win32/win32.h"

namespace __gnu_cxx {
void __verbose_terminate_handler() { ::ExitProcess(0); }
}  // namespace __gnu_cxx
