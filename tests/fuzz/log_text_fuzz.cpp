// LogText over any path or argument, and the log line that carries it.
//
// Input: byte 0 picks the system: 0 code page 1252; 1 code page 932; 2 an
// exe whose 8-bit calls speak UTF-8 on a system in UTF-8 (nothing
// converted); 3 the same on a system in code page 932 (converted into it).
// The rest, up to its first NUL, is the text t, and c is t in the logs'
// code page (t itself but in case 3).  With w = LogText(t):
//   - w holds no CR and no LF;
//   - w is quoted (begins with '"') exactly when c holds CR or LF or begins
//     with '"'; otherwise w is c, byte for byte;
//   - a quoted w ends with its one unescaped '"', and read back as a reader
//     reads it (a backslash and the next character give that character, n
//     and r a line break; a character of two bytes is taken whole) gives
//     c; in code page 932 when c is well formed there (every lead byte
//     followed by a byte of 40 or more);
//   - only the backslash, the quote, CR and LF are escaped: a quoted w is
//     as long as c plus the two quotes and one byte per such character;
//   - WriteLog with w in a message writes exactly one line, which ends
//     with the message and CR LF.
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/date_time.h"
#include "log/log.h"
#include "log/log_text.h"
#include "oracle.h"

namespace {

bool IsLead932(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// The characters' lengths as code page 932 has them, modelled here: a lead
// byte and the byte after it, when that is 40 or more.
std::size_t CharacterAt(const std::string &text, std::size_t at, bool doubleByte) {
  if (doubleByte && IsLead932(static_cast<unsigned char>(text[at])) && at + 1 < text.size() &&
      static_cast<unsigned char>(text[at + 1]) >= 0x40)
    return 2;
  return 1;
}

bool WellFormed(const std::string &text, bool doubleByte) {
  if (!doubleByte) return true;
  for (std::size_t i = 0; i < text.size(); i += CharacterAt(text, i, true))
    if (IsLead932(static_cast<unsigned char>(text[i])) && CharacterAt(text, i, true) == 1)
      return false;
  return true;
}

// A quoted value read back; false when it is not one (no closing quote, an
// escape of something else, anything after the closing quote).
bool ReadBack(const std::string &written, bool doubleByte, std::string *text) {
  if (written.empty() || written[0] != '"') return false;
  std::size_t i = 1;
  while (i < written.size()) {
    const std::size_t size = CharacterAt(written, i, doubleByte);
    if (size == 2) {
      text->append(written, i, 2);
      i += 2;
      continue;
    }
    const char c = written[i];
    if (c == '"') return i + 1 == written.size();
    if (c == '\\') {
      if (i + 1 >= written.size()) return false;
      const char e = written[i + 1];
      if (e == 'n') *text += '\n';
      else if (e == 'r') *text += '\r';
      else if (e == '\\' || e == '"') *text += e;
      else return false;
      i += 2;
      continue;
    }
    *text += c;
    ++i;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::SetInput(data, size);
  if (size == 0) return 0;
  const unsigned system = data[0] & 3;
  const std::string text =
      fuzz::UpToNul(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));

  fake::Reset();
  if (system == 0) fake::SetCodePage(1252);
  if (system == 1) fake::SetCodePage(932);
  if (system >= 2) {
    fake::SetActiveCodePage(os::CP_UTF8);
    fake::SetRegistryAcp(system == 2 ? "65001" : "932");
  }
  LoadLogFormats();

  unsigned codePage = 0;
  const std::string given = InLogCodePage(text, &codePage);
  const bool doubleByte = system == 1 || codePage == 932;
  const std::string written = LogText(text);
  const std::string shown = " (written \"" + fuzz::Escaped(written) + "\")";

  fuzz::Check(written.find_first_of("\r\n") == std::string::npos,
              "a line break stands in the written value" + shown);
  const bool quoted = given.find_first_of("\r\n") != std::string::npos ||
                      (!given.empty() && given[0] == '"');
  if (!quoted) {
    fuzz::Check(written == given, "a value without a line break was changed" + shown);
  } else {
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < given.size(); i += CharacterAt(given, i, doubleByte))
      if (CharacterAt(given, i, doubleByte) == 1 && std::string("\\\"\r\n").find(given[i]) !=
                                                        std::string::npos)
        ++escapes;
    if (WellFormed(given, doubleByte)) {
      std::string back;
      fuzz::Check(ReadBack(written, doubleByte, &back), "not a quoted value" + shown);
      fuzz::Check(back == given, "read back as \"" + fuzz::Escaped(back) + "\"" + shown);
      fuzz::Check(written.size() == given.size() + 2 + escapes,
                  "more was escaped than the backslash, the quote and the line breaks" + shown);
    } else {
      fuzz::Check(written.size() >= 2 && written[0] == '"' && written.back() == '"',
                  "a quoted value is not between quotes" + shown);
    }
  }

  const std::string message = "Parameters: Param(1) = " + written + " Param(2) = x";
  WriteLog(message, true);
  const std::string log = fake::Content("C:\\App\\updatelog.txt");
  const fuzz::Lines lines = fuzz::SplitLines(log);
  fuzz::Check(lines.lines.size() == 1 && lines.endsWithBreak,
              "the log holds " + std::to_string(lines.lines.size()) + " lines" + shown);
  const std::string tail = " : " + message + "\r\n";
  fuzz::Check(log.size() > tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0,
              "the line does not end with the message" + shown);
  return 0;
}
