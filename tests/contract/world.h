// The scratch world each promise works in: real files in a fresh folder on
// Linux and under Wine, the fake's scripted world with paths of the same
// shape.  Implemented once per build.
#pragma once

#include <string>

namespace contract {

// A fresh, empty folder for one promise; the path ends in its separator.
std::string Scratch();
// Removes what Scratch made (after the promise, whatever it left).
void Cleanup();

void PutFile(const std::string &path, const std::string &content);
void PutFolder(const std::string &path);
// The read-only attribute (on Linux and under Wine: no write bit).
void MakeReadOnly(const std::string &path);
bool Present(const std::string &path);
std::string Read(const std::string &path);  // "<missing>" when absent

// Which build this is, for the promises that name a difference.
bool IsLinux();
bool IsWine();
// Wine run as root decides "read-only" from the mode bits, and root may
// write a file without write bits: Windows would refuse.
bool WineAsRoot();

}  // namespace contract
