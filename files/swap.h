// Puts a new file in the place of an old one, with rollback.
#pragma once

#include <cstdint>
#include <string>

// True when newFile now stands at targetFile.
bool InstallNewFile(const std::string &newFile, const std::string &targetFile);

// Names one file while it exists, whatever it is called: a rename within
// its volume keeps it, a file made anew at the same name never has it.
struct FileIdentity {
  std::uint32_t volume = 0;
  std::uint32_t indexHigh = 0;
  std::uint32_t indexLow = 0;
};
// False when path names nothing that can be opened (a folder counts).
bool IdentityOf(const std::string &path, FileIdentity *identity);
bool SameFile(const FileIdentity &a, const FileIdentity &b);

// The name beside targetFile under which a copy of a new file from another
// volume waits for its rename into place.  A kill during the copy leaves it
// behind; the next swap of that target removes it.
std::string StagingName(const std::string &targetFile);
