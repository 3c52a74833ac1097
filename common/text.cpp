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
// A character that starts below 0x80 is that one byte in every ANSI code
// page (lead bytes begin at 0x81), so only the others are asked of the
// system: on Linux each such step is a locale switch and a conversion, and
// every log line splits the updater's own path.
static std::string::size_type AfterLastSeparator(const std::string &path) {
  const char *start = path.c_str();
  std::string::size_type after = 0;
  for (const char *p = start; *p;) {
    if (IsPathSeparator(*p)) after = static_cast<std::string::size_type>(p - start) + 1;
    p = static_cast<unsigned char>(*p) < 0x80 ? p + 1 : NextCharacter(p);
  }
  return after;
}

std::string DirectoryPart(const std::string &path) {
  return path.substr(0, AfterLastSeparator(path));
}

std::string BareFileName(const std::string &path) {
  return path.substr(AfterLastSeparator(path));
}

std::string HexText(std::uint32_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  char text[8];
  int used = 0;
  do {
    text[sizeof text - 1 - used++] = kDigits[value & 15];
    value >>= 4;
  } while (value != 0);
  std::string out(digits > used ? static_cast<std::size_t>(digits - used) : 0, '0');
  return out.append(text + sizeof text - used, text + sizeof text);
}

bool TakeDecimal(const std::string &line, std::size_t *at, std::uint64_t most,
                 std::uint64_t *value) {
  const std::size_t start = *at;
  std::uint64_t number = 0;
  while (*at < line.size() && line[*at] >= '0' && line[*at] <= '9') {
    number = number * 10 + static_cast<std::uint64_t>(line[*at] - '0');
    if (number > most) return false;
    ++*at;
  }
  if (*at == start || (*at - start > 1 && line[start] == '0')) return false;
  if (*at >= line.size() || line[*at] != ' ') return false;
  ++*at;
  *value = number;
  return true;
}
