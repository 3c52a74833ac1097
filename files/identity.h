// Which file a name stands for, apart from the name: the swap asks it of
// volumes, update mode of the target it left behind.
#pragma once

#include <cstdint>
#include <string>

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
