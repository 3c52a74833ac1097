#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/probation.h"
#include "app/publisher.h"

void RunRestartMode(const std::string &restartFile);
// Without a probation asked for and without the publisher's key, the run
// of old.
void RunUpdateMode(const std::string &targetFile, const std::string &newFile,
                   const ProbationRequest &probation = ProbationRequest(),
                   const PublisherKey &publisher = PublisherKey());
// The shell's "open" verb; the result is read as a signed integer, above 32
// meaning success.
std::int32_t OpenWithShell(const std::string &file);
std::string LaunchErrorText(std::int32_t code);
