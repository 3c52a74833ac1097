// What the fuzz targets share: the way a broken property is reported, and
// small models of the rules written independently of the code they check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fake/fake.h"
#include "platform/platform.h"

namespace fuzz {

// The bytes of the current input, shown on a failure.
inline const std::uint8_t *&InputData() {
  static const std::uint8_t *data = nullptr;
  return data;
}
inline std::size_t &InputSize() {
  static std::size_t size = 0;
  return size;
}
inline void SetInput(const std::uint8_t *data, std::size_t size) {
  InputData() = data;
  InputSize() = size;
}

// Text with every byte outside printable ASCII (and the backslash and the
// double quote) as \xNN, so that it pastes into a C string.
inline std::string Escaped(const std::string &text) {
  static const char digits[] = "0123456789abcdef";
  std::string shown;
  for (unsigned char c : text) {
    if (c >= 32 && c < 127 && c != '\\' && c != '"') {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += digits[c >> 4];
      shown += digits[c & 15];
    }
  }
  return shown;
}

// A broken property is a crash to libFuzzer: it keeps the input as an
// artifact and stops.
[[noreturn]] inline void Fail(const std::string &what) {
  const std::size_t shown = InputSize() < 512 ? InputSize() : 512;
  std::string input(reinterpret_cast<const char *>(InputData()), shown);
  std::fprintf(stderr, "\n*** property violated: %s\n*** input (%zu bytes): \"%s\"%s\n",
               what.c_str(), InputSize(), Escaped(input).c_str(),
               shown < InputSize() ? " ... (see the artifact)" : "");
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool ok, const std::string &what) {
  if (!ok) Fail(what);
}

// The text up to its first NUL: where every platform text ends.
inline std::string UpToNul(const std::string &text) { return text.substr(0, text.find('\0')); }

// The characters of a NUL-free text as the platform's CharNextA steps them
// from the start: each one is an offset and a length of one or two bytes.
struct Char {
  std::size_t at, size;
};
inline std::vector<Char> Characters(const std::string &text) {
  std::vector<Char> chars;
  const char *start = text.c_str();
  for (const char *p = start; *p;) {
    const char *next = os::CharNextA(p);
    Check(next > p && next <= p + 2, "CharNextA stepped " + std::to_string(next - p) + " bytes");
    chars.push_back({static_cast<std::size_t>(p - start), static_cast<std::size_t>(next - p)});
    p = next;
  }
  fake::ClearTrace();
  return chars;
}
// True when the character is the one byte b.
inline bool Is(const std::string &text, const Char &c, char b) {
  return c.size == 1 && text[c.at] == b;
}

// The line-splitting rule: a line ends at CR, at LF or at CR LF; the text
// ends at its first NUL; a break at the very end starts no further line.
// Built as a stream of breaks rather than a scan for line ends.
struct Lines {
  std::vector<std::string> lines;
  std::size_t breaks = 0;
  bool endsWithBreak = false;
};
inline Lines SplitLines(const std::string &raw) {
  const std::string text = UpToNul(raw);
  Lines out;
  std::string current;
  bool open = false;  // characters since the last break
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.lines.push_back(current);
      current.clear();
      open = false;
      ++out.breaks;
    } else {
      current += c;
      open = true;
    }
  }
  if (open) out.lines.push_back(current);
  out.endsWithBreak = !text.empty() && !open;
  return out;
}

}  // namespace fuzz
