// Whether a file stands at a name: the logs ask it of themselves, update
// mode of the new file, restart mode of the file to start, the owner
// report of its tool.  Each system asks its own way: presence_windows.cpp,
// presence_linux.cpp.
#pragma once

#include <string>

// Whether something that is not a folder (nor a link that names one)
// stands at path.  Windows: a directory search for path, whose wildcards
// match; Linux: the name itself, '*' and '?' being characters like any
// other.
bool FileIsPresent(const std::string &path);
// The same, and its last-write time, as local time, fits a DOS date (1980
// to 2107).  The logs count a file dated outside that as missing: the
// host's log then gets no line, and the update log starts afresh.
bool FileIsPresentAndDosDated(const std::string &path);
