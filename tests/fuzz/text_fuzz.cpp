// DirectoryPart and BareFileName over any path.
//
// Input: byte 0 picks the code page (odd: 932, even: single-byte); the rest
// is the path.  A separator is a character that is the one byte '\\', ':'
// or '/'; a trail byte of that value is no separator.  With p the path up
// to its first NUL:
//   - DirectoryPart(p) + BareFileName(p) == p;
//   - the directory part is empty or ends with a separator character;
//   - the bare name holds no separator character, and starts a character.
// For a path with bytes after a NUL only the first holds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common/text.h"
#include "oracle.h"

namespace {

bool IsSeparator(const std::string &text, const fuzz::Char &c) {
  return fuzz::Is(text, c, '\\') || fuzz::Is(text, c, ':') || fuzz::Is(text, c, '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::SetInput(data, size);
  if (size == 0) return 0;
  static const bool once = (fake::Reset(), true);  // only the code page matters here
  (void)once;
  fake::ClearTrace();
  fake::SetCodePage((data[0] & 1) ? 932 : 1252);
  const std::string raw(reinterpret_cast<const char *>(data) + 1, size - 1);

  const std::string rawDir = DirectoryPart(raw), rawName = BareFileName(raw);
  fuzz::Check(rawDir + rawName == raw, "the parts of a path with a NUL do not join to it");

  const std::string path = fuzz::UpToNul(raw);
  const std::string dir = DirectoryPart(path), name = BareFileName(path);
  fake::ClearTrace();
  const std::string shown = " (directory \"" + fuzz::Escaped(dir) + "\", name \"" +
                            fuzz::Escaped(name) + "\")";
  fuzz::Check(dir + name == path, "the parts do not join to the path" + shown);

  std::set<std::size_t> starts;
  for (const fuzz::Char &c : fuzz::Characters(path)) {
    starts.insert(c.at);
    if (c.at >= dir.size())
      fuzz::Check(!IsSeparator(path, c), "the bare name holds a separator" + shown);
  }
  if (!dir.empty()) {
    const std::size_t last = dir.size() - 1;
    fuzz::Check(starts.count(last) && IsSeparator(path, fuzz::Char{last, 1}) &&
                    (starts.count(dir.size()) || dir.size() == path.size()),
                "the directory part does not end with a separator character" + shown);
  }
  return 0;
}
