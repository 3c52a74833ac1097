#include "common/text.h"
#include "log/log.h"
#include "log/log_text.h"

namespace {

// Only a line break can begin a line.
bool BreaksTheLine(char c) { return c == '\r' || c == '\n'; }

// A piece that holds a line break, or that begins with the double quote
// which marks a piece written so, goes between double quotes: a name with a
// line break could otherwise write a line of its own, which a reader would
// take for the updater's.  Inside the quotes only what a reader must undo
// is escaped (the backslash and the quote, which mark the escapes and the
// end, and the two line breaks); every other byte stands as given, a tab,
// DEL or ESC as much as a letter.  Every other piece keeps all its bytes,
// Windows paths and their backslashes included.  A character of several
// bytes is copied whole (a trail byte of code page 932 may be a
// backslash), but only when no byte after its first is below 0x40, which no
// trail byte of a double-byte code page and no byte of a UTF-8 sequence
// is: no step over a broken character can carry a line break or a quote
// past.
std::string Escaped(const std::string &text, unsigned codePage) {
  bool quote = !text.empty() && text[0] == '"';
  for (char c : text) quote = quote || BreaksTheLine(c);
  if (!quote) return text;
  std::string out = "\"";
  const char *p = text.data(), *end = p + text.size();
  while (p < end) {
    const char *next = NextCharacterIn(codePage, p, end);
    bool whole = next - p > 1;
    for (const char *q = p + 1; whole && q < next; ++q)
      whole = static_cast<unsigned char>(*q) >= 0x40;
    if (whole) {
      out.append(p, next);
      p = next;
      continue;
    }
    const char c = *p++;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string LogText(const std::string &text) {
  if (text.empty()) return text;
  unsigned codePage = 0;
  const std::string inCodePage = InLogCodePage(text, &codePage);
  return Escaped(inCodePage, codePage);
}
