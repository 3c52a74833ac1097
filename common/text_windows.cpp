// Path text the Windows way: three separators, names compared without case,
// and the lead bytes of any code page asked for.
#include "common/text.h"
#include "platform/platform.h"

bool IsPathSeparator(char c) { return c == '\\' || c == ':' || c == '/'; }
char PreferredSeparator() { return '\\'; }
bool NamesIgnoreCase() { return true; }

const char *CharacterStep(unsigned codePage, const char *p) {
  return codePage == os::CP_ACP ? os::CharNextA(p)
                                : os::CharNextExA(static_cast<os::WORD>(codePage), p, 0);
}
