// The command-line splitter over any bytes.
//
// Input: byte 0 picks the code page (odd: 932, even: single-byte); the rest
// is the command line, which ends at its first NUL.  The text is handed over
// in a heap block of exactly its length and the NUL, so a read past the end
// is an AddressSanitizer report.
//
// Oracle: the words built in one pass over the characters with a quote
// parity.  Separators (single bytes 1..32) split only where the number of
// quotes seen so far is even; the quotes themselves are dropped; a stretch
// that holds nothing but quotes is passed over (when it is not at the end
// only pairs of quotes can form it, and at the end it reads as the text
// running out, which gives the same words).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "oracle.h"

namespace {

const char kModulePath[] = "C:\\App\\updater.exe";

std::vector<std::string> ModelWords(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (const fuzz::Char &c : fuzz::Characters(text)) {
    if (fuzz::Is(text, c, '"')) {
      quoted = !quoted;
    } else if (!quoted && c.size == 1 && static_cast<unsigned char>(text[c.at]) <= 32) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.append(text, c.at, c.size);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string Word(const char *line, int n) {
  std::string word = CommandWord(line, n);
  fake::ClearTrace();
  return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::SetInput(data, size);
  if (size == 0) return 0;
  // One world for the whole run: only the code page and the command line
  // matter here, and both are set for every input.
  static const bool once = (fake::Reset(), fake::SetModulePath(kModulePath), true);
  (void)once;
  fake::ClearTrace();
  const bool doubleByte = data[0] & 1;
  fake::SetCodePage(doubleByte ? 932 : 1252);
  const std::string text =
      fuzz::UpToNul(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));

  std::unique_ptr<char[]> line(new char[text.size() + 1]);
  std::memcpy(line.get(), text.c_str(), text.size() + 1);

  const std::vector<std::string> expected = ModelWords(text);
  const int count = static_cast<int>(expected.size());

  // Each call reads the text from its start, and every platform call of the
  // fake is costly: the first words, the last ones and a few past the end.
  std::map<int, std::string> words;
  for (int n = 0; n <= std::max(count + 1, 2) && n < 8; ++n) words[n];
  for (int n : {count - 1, count, count + 1, count + 5})
    if (n >= 0) words[n];

  bool sawEmpty = false;
  for (auto &entry : words) {
    const int n = entry.first;
    const std::string word = entry.second = Word(line.get(), n);
    const std::string want = n < count ? expected[static_cast<std::size_t>(n)] : std::string();
    const std::string at = "word " + std::to_string(n) + " \"" + fuzz::Escaped(word) + "\"";
    // Stated one by one so that a failure names the rule it breaks.
    for (const fuzz::Char &c : fuzz::Characters(word))
      fuzz::Check(!fuzz::Is(word, c, '"'), at + " holds a double quote");
    if (sawEmpty) fuzz::Check(word.empty(), at + " follows an empty word");
    if (word.empty()) sawEmpty = true;
    fuzz::Check(word.size() <= text.size(), at + " is longer than the text");
    fuzz::Check(word == want, at + " should be \"" + fuzz::Escaped(want) + "\"");
  }

  // The platform's command line reads the same, and argument 0 never comes
  // from it.
  fake::SetCommandLine(text);
  for (int n = 1; n <= 2; ++n) {
    const std::string argument = CommandArgument(n);
    fake::ClearTrace();
    fuzz::Check(argument == words[n], "argument " + std::to_string(n) + " differs from word " +
                                          std::to_string(n));
  }
  fuzz::Check(CommandArgument(0) == kModulePath, "argument 0 is not the module path");
  return 0;
}
