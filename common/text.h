// Path text helpers.  Paths are 8-bit text in the system's ANSI code page;
// a backslash or colon byte that trails a double-byte character is not a
// separator, so both helpers step through the text a character at a time
// (CharNextA past any byte above ASCII).  Which characters separate is the
// platform's (IsPathSeparator).
#pragma once

#include <cstdint>
#include <string>

// Just past the character at p (which is not the NUL), as CharNextA steps
// it; one byte when CharNextA gives no progress or steps past end (when end
// is given), so that a broken CharNextA can neither loop for ever nor run off
// the text.
const char *NextCharacter(const char *p, const char *end = nullptr);
// The same in the given code page, as CharNextExA steps it there; code page
// 0 (CP_ACP) is the 8-bit calls' own, stepped with CharNextA itself.
const char *NextCharacterIn(unsigned codePage, const char *p, const char *end = nullptr);

// Whether c separates a path's folders from its name: '\\', ':' and '/'
// on Windows; only '/' on Linux, where the others are ordinary characters
// of a name (text_windows.cpp, text_linux.cpp).
bool IsPathSeparator(char c);
// The separator written between a folder and a name in it: '\\' on
// Windows, '/' on Linux.
char PreferredSeparator();
// Whether two names that differ only in the case of ASCII letters name the
// same entry of a folder, as the system compares them: true on Windows,
// false on Linux, where a case-insensitive file system is not assumed.
bool NamesIgnoreCase();
// One character on from p in the code page given (0: the 8-bit calls' own),
// as the system steps it; NextCharacterIn guards it.
const char *CharacterStep(unsigned codePage, const char *p);

// Everything up to and including the last separator; empty when there is
// none.
std::string DirectoryPart(const std::string &path);
// Everything after the last separator; the whole path when there is none.
std::string BareFileName(const std::string &path);

// The value in upper-case hexadecimal digits, zeros in front up to `digits`
// (more when the value needs them): what printf's "%0*X" writes, without
// printf, whose family would weigh a tenth of the shipped exe.
std::string HexText(std::uint32_t value, int digits);
// Reads at *at a decimal number of at most `most`, without sign or leading
// zero, followed by one blank, and steps past both: the numbers of the
// state files' lines, which no one but their writer should have shaped.
bool TakeDecimal(const std::string &line, std::size_t *at, std::uint64_t most,
                 std::uint64_t *value);
