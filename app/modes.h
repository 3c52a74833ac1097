#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/probation.h"

void RunRestartMode(const std::string &restartFile);
// Without a probation asked for, the run of old.
void RunUpdateMode(const std::string &targetFile, const std::string &newFile,
                   const ProbationRequest &probation = ProbationRequest());
// The shell's "open" verb; the result is read as a signed integer, above 32
// meaning success.
std::int32_t OpenWithShell(const std::string &file);
// The same, with these arguments (none: empty parameters) and folder as
// the started program's current folder.
std::int32_t OpenInFolder(const std::string &file, const std::vector<std::string> &arguments,
                          const std::string &folder);
// Arguments as the rest of a Windows command line, each reaching the
// program whole.
std::string CommandLineOf(const std::vector<std::string> &arguments);
std::string LaunchErrorText(std::int32_t code);
