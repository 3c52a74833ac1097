// Within the log: a log file as the system holds it open.
#pragma once

#include <cstdint>
#include <string>

// A handle on Windows, a descriptor on Linux; kNoLogFile: none.
typedef std::intptr_t LogFile;
const LogFile kNoLogFile = -1;

// Opens the log at path for appending, or with startAfresh makes it exist
// and be empty first (created where nothing stands, else emptied);
// kNoLogFile when it cannot be had (log_file_windows.cpp,
// log_file_linux.cpp).
LogFile OpenLog(const std::string &path, bool startAfresh);
// Writes line at the file's end, never anywhere else.
void AppendAtEnd(LogFile file, const std::string &line);
void CloseLog(LogFile file);
