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
std::string LaunchErrorText(std::int32_t code);
