// Puts a new file in the place of an old one, with rollback.
#pragma once

#include <string>

// True when newFile now stands at targetFile.
bool InstallNewFile(const std::string &newFile, const std::string &targetFile);
