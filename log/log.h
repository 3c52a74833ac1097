// The two log files beside the updater: "updatelog.txt", started afresh in
// every run, and the host's "log.txt", added to only when it already exists.
#pragma once

#include <string>

// Adds one line to each log file.  Never reports a failure of its own.
void WriteLog(const std::string &message, bool startFresh);
