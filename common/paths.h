// Paths the logic asks the system for: whether a file stands at a name, and
// where the updater itself is.
#pragma once

#include <string>

// Whether a directory search for path (wildcards match) finds first an
// entry that is not a folder.
bool FileIsPresent(const std::string &path);
// The same, and the entry's last-write time, as local time, fits a DOS date
// (1980 to 2107).  The logs count a file dated outside that as missing: the
// host's log then gets no line, and the update log starts afresh.
bool FileIsPresentAndDosDated(const std::string &path);
// The full path of the updater's own executable, never cut short, and its
// DirectoryPart, where the logs and "handle.exe" lie.  A run asks the system
// once, as it reads its arguments (KeepOwnPath), and every later use reads
// what it kept; where nothing was kept (a tool, a test of one step), each
// use asks again.
std::string ModuleFileName();
std::string ExeDirectory();
void KeepOwnPath();
// Back to asking at each use: a process that runs the logic again and
// again, as the unit tests do, forgets before each run.
void ForgetOwnPath();
// What the system says the updater's own executable is, asked afresh
// (own_path_windows.cpp, own_path_linux.cpp); empty when it cannot tell.
std::string LookUpOwnPath();
