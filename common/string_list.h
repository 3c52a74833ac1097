// An ordered list of 8-bit text lines that keeps duplicates.
#pragma once

#include <string>
#include <vector>

struct StringList {
  std::vector<std::string> lines;
};

// Empties the list, then splits text into lines.  A line ends at CR, LF or
// CR LF; the text ends at its end or at its first NUL; a break at the very
// end starts no further line.
void SetText(StringList &list, const std::string &text);
// The lines joined, each followed by CR LF (the last one included).
std::string GetText(const StringList &list);
int Count(const StringList &list);
void RemoveFirst(StringList &list);
const std::string &LineAt(const StringList &list, int index);
// Empties target, then copies every line of source into it.
void CopyInto(const StringList &source, StringList &target);
