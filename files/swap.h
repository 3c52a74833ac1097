// Puts a new file in the place of an old one, with rollback.
#pragma once

#include <string>

// True when newFile now stands at targetFile.
bool InstallNewFile(const std::string &newFile, const std::string &targetFile);

// The name beside targetFile under which a copy of a new file from another
// volume waits for its rename into place.  A kill during the copy leaves it
// behind; the next swap of that target removes it.
std::string StagingName(const std::string &targetFile);
