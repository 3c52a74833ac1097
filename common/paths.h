// Paths the logic asks the system for through the seam, the same on every
// system: whether a file stands at a name, and where the updater itself is.
#pragma once

#include <string>

// Whether a directory search for path (wildcards match) finds first an
// entry that is not a folder.
bool FileIsPresent(const std::string &path);
// The same, and the entry's last-write time, as local time, fits a DOS date
// (1980 to 2107).  The logs count a file dated outside that as missing: the
// host's log then gets no line, and the update log starts afresh.
bool FileIsPresentAndDosDated(const std::string &path);
// The full path of the updater's own executable, never cut short.
std::string ModuleFileName();
// DirectoryPart of ModuleFileName(): where the logs and "handle.exe" lie.
std::string ExeDirectory();
