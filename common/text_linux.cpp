// Path text the Linux way: only '/' separates, case counts, and the 8-bit
// text is the user's locale's (UTF-8), whatever code page the caller names:
// Linux has no other one.
#include "common/text.h"
#include "platform/platform.h"

bool IsPathSeparator(char c) { return c == '/'; }
char PreferredSeparator() { return '/'; }
bool NamesIgnoreCase() { return false; }

const char *CharacterStep(unsigned, const char *p) { return os::CharNextA(p); }
