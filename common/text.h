// Path text helpers.  Paths are 8-bit text in the system's ANSI code page;
// a backslash or colon byte that trails a double-byte character is not a
// separator, so both helpers step through the text a character at a time
// (CharNextA past any byte above ASCII).  Which characters separate is the
// platform's (IsPathSeparator).
#pragma once

#include <string>

// Just past the character at p (which is not the NUL), as CharNextA steps
// it; one byte when CharNextA gives no progress or steps past end (when end
// is given), so that a broken CharNextA can neither loop for ever nor run off
// the text.
const char *NextCharacter(const char *p, const char *end = nullptr);
// The same in the given code page, as CharNextExA steps it there; code page
// 0 (CP_ACP) is the 8-bit calls' own, stepped with CharNextA itself.
const char *NextCharacterIn(unsigned codePage, const char *p, const char *end = nullptr);

// Everything up to and including the last separator; empty when there is
// none.
std::string DirectoryPart(const std::string &path);
// Everything after the last separator; the whole path when there is none.
std::string BareFileName(const std::string &path);
