#include "common/text.h"
#include "log/log.h"
#include "log/log_text.h"

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A piece that holds a control character, or that begins with the double
// quote which marks a piece written so, goes between double quotes with
// C's escapes inside: a name with a line break could otherwise write a
// line of its own, which a reader would take for the updater's.  Every
// other piece keeps its bytes, Windows paths and their backslashes
// included: a Windows name holds neither.  A character of several bytes is
// copied whole (a trail byte of code page 932 may be a backslash), but
// only when no byte after its first is below 0x40, which no trail byte of
// a double-byte code page and no byte of a UTF-8 sequence is: no step over
// a broken character can carry a control character or a quote past.
std::string Escaped(const std::string &text, unsigned codePage) {
  bool quote = !text.empty() && text[0] == '"';
  for (char c : text) quote = quote || IsControl(static_cast<unsigned char>(c));
  if (!quote) return text;
  static const char kHex[] = "0123456789ABCDEF";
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
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (IsControl(c)) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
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
