#include "common/text.h"

const char *NextCharacter(const char *p, const char *end) { return NextCharacterIn(0, p, end); }

const char *NextCharacterIn(unsigned codePage, const char *p, const char *end) {
  const char *next = CharacterStep(codePage, p);
  if (next <= p || (end && next > end)) next = p + 1;
  return next;
}

// Offset just past the last separator, stepping whole characters so that a
// trail byte equal to '\\' or ':' (code page 932 and friends) is never taken.
// The platform says which characters separate: Windows accepts '/' beside
// '\\' and ':', Linux knows only '/'.
static std::string::size_type AfterLastSeparator(const std::string &path) {
  const char *start = path.c_str();
  std::string::size_type after = 0;
  for (const char *p = start; *p;) {
    if (IsPathSeparator(*p)) after = static_cast<std::string::size_type>(p - start) + 1;
    p = NextCharacter(p);
  }
  return after;
}

std::string DirectoryPart(const std::string &path) {
  return path.substr(0, AfterLastSeparator(path));
}

std::string BareFileName(const std::string &path) {
  return path.substr(AfterLastSeparator(path));
}
