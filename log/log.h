// The two log files beside the updater: "updatelog.txt", started afresh in
// every run, and the host's "log.txt", added to only when it already exists.
#pragma once

#include <string>

// Adds one line to each log file.  Never reports a failure of its own.
void WriteLog(const std::string &message, bool startFresh);
// One line, laid out as in "updatelog.txt", as the whole of the file
// fileName beside the updater: a run that may touch neither log.
void WriteLineAlone(const std::string &fileName, const std::string &message);

// A path or argument as the logs spell it: in the system's ANSI code page,
// as an exe without the UTF-8 setting would have been given it; and, when
// it holds a line break (CR or LF) or begins with a double quote, between
// double quotes with C's escapes for those four (\\ \" \n \r), so that no
// name can begin a line.  Every other byte (tab, ESC, DEL, bytes past
// 0x7F) stands as given.  Wrap each such piece where it enters a message;
// fixed texts, numbers and the owner report stay as they are.
std::string LogText(const std::string &text);

// The code page that the logs' 8-bit texts are in as an exe without the
// UTF-8 setting sees them: the system's, when LogText converts into it;
// otherwise 0 (CP_ACP), the 8-bit calls' own.  The locale's date and time
// texts, which are not converted, are stepped through in it, so that both
// builds read them alike.
unsigned LogCodePage();
// A run asks for it once, as it reads its arguments, and LogCodePage gives
// that from then on; where nothing was kept (a tool, a test of one step),
// it is asked afresh at each use.  Linux: nothing to keep.
void KeepLogCodePage();
// Back to asking at each use: a process that runs the logic again and
// again, as the unit tests do, forgets before each run.
void ForgetLogCodePage();
