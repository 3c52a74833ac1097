// StringList over any text: the whole input is the text, NULs included.
//
// With t the text up to its first NUL:
//   - no line holds CR, LF or NUL;
//   - the count is the number of breaks in t (CR LF, a lone CR, a lone LF),
//     plus one when characters follow the last break;
//   - GetText gives t with every break written as CR LF, and a CR LF added
//     when t is not empty and does not end with a break;
//   - that text read again gives the same lines;
//   - RemoveFirst drops exactly the first line; CopyInto replaces whatever
//     the target held; LineAt reads the lines in order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/string_list.h"
#include "oracle.h"

namespace {

std::string Normalised(const std::string &raw) {
  const std::string text = fuzz::UpToNul(raw);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  if (!text.empty() && text.back() != '\r' && text.back() != '\n') out += "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::SetInput(data, size);
  const std::string text(reinterpret_cast<const char *>(data), size);
  const fuzz::Lines model = fuzz::SplitLines(text);

  StringList list;
  list.lines = {"left over", "from before"};
  SetText(list, text);

  const int count = Count(list);
  const std::size_t expectedCount = model.breaks + (model.endsWithBreak || model.lines.empty() ? 0 : 1);
  fuzz::Check(model.lines.size() == expectedCount, "oracle: lines and breaks disagree");
  fuzz::Check(count == static_cast<int>(expectedCount),
              "count " + std::to_string(count) + ", breaks " + std::to_string(model.breaks));
  for (int i = 0; i < count; ++i) {
    const std::string &line = LineAt(list, i);
    fuzz::Check(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos,
                "line " + std::to_string(i) + " holds CR, LF or NUL");
    fuzz::Check(line == model.lines[static_cast<std::size_t>(i)],
                "line " + std::to_string(i) + " is \"" + fuzz::Escaped(line) + "\", not \"" +
                    fuzz::Escaped(model.lines[static_cast<std::size_t>(i)]) + "\"");
  }

  const std::string joined = GetText(list);
  fuzz::Check(joined == Normalised(text), "GetText gives \"" + fuzz::Escaped(joined) + "\"");

  StringList again;
  SetText(again, joined);
  fuzz::Check(again.lines == list.lines, "the joined text reads back differently");

  StringList copy;
  copy.lines = {"stale"};
  CopyInto(list, copy);
  fuzz::Check(copy.lines == list.lines, "CopyInto did not replace the target");
  if (count > 0) {
    RemoveFirst(copy);
    fuzz::Check(Count(copy) == count - 1, "RemoveFirst did not drop one line");
    for (int i = 0; i + 1 < count; ++i)
      fuzz::Check(LineAt(copy, i) == LineAt(list, i + 1), "RemoveFirst moved the wrong lines");
  }
  return 0;
}
