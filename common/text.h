// Path text helpers.  Paths are 8-bit text in the system's ANSI code page;
// a backslash or colon byte that trails a double-byte character is not a
// separator, so both helpers step through the text with CharNextA.  Which
// characters separate is the platform's (IsPathSeparator).
#pragma once

#include <string>

// Everything up to and including the last separator; empty when there is
// none.
std::string DirectoryPart(const std::string &path);
// Everything after the last separator; the whole path when there is none.
std::string BareFileName(const std::string &path);
