// The Restart Manager (rstrtmgr.dll, Vista on): which processes hold files
// open, run them or have them loaded.  Shared by the Win32 backend and the
// Windows "handle.exe" (tools/handle_windows.cpp); it needs nothing but the
// SDK, so that each builds it as it is.
#pragma once

#include <vector>

namespace restart_manager {

// The ids of the processes that use any of files (full paths, UTF-16,
// NUL-terminated), in the Restart Manager's order; false when it cannot be
// had or did not answer.  Wine's answers with no process, ever.  No
// std::wstring here: the updater has no other use for one, whose code
// would add a sixth to its size.
bool Holders(const std::vector<const wchar_t *> &files, std::vector<unsigned long> *pids);

}  // namespace restart_manager
