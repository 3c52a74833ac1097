/*
 * Keeps a list of text lines as a vector of strings: text is split into lines on CR, LF or CR LF
 * and joined back with CR LF after each.
 */
#include "common/string_list.h"

#include <cstring>

void SetText(StringList &list, const std::string &text) {
  list.lines.clear();
  // The text ends at its first NUL, whatever its length says.
  const char *p = text.c_str();
  const char *end = p + std::strlen(p);
  while (p < end) {
    const char *start = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    list.lines.emplace_back(start, p);
    // CR then LF is one break, so "a\r\nb" gives "a" and "b"; "a\r\r" gives "a" and one empty
    // line.
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
  }
}

std::string GetText(const StringList &list) {
  std::string text;
  for (const std::string &line : list.lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

int Count(const StringList &list) { return static_cast<int>(list.lines.size()); }

void RemoveFirst(StringList &list) {
  if (!list.lines.empty()) list.lines.erase(list.lines.begin());
}

const std::string &LineAt(const StringList &list, int index) {
  // A negative index becomes a huge size_t, so at() throws std::out_of_range for it as for one
  // past the end.
  return list.lines.at(static_cast<std::size_t>(index));
}

void CopyInto(const StringList &source, StringList &target) {
  if (&source == &target) return;
  target.lines = source.lines;
}
