// Splitting the command line into arguments.
#include "app/command_line.h"

#include "world.h"

namespace command_line_test {

struct Split {
  const char *commandLine;
  std::vector<std::string> words;  // words 0, 1, 2, ... ; every later one is empty
};

void PrintTo(const Split &s, std::ostream *os) { *os << "[" << unit::Visible(s.commandLine) << "]"; }

class Splitting : public unit::World, public ::testing::WithParamInterface<Split> {};

TEST_P(Splitting, GivesEachWord) {
  const Split &c = GetParam();
  for (std::size_t i = 0; i < c.words.size(); ++i)
    EXPECT_EQ(CommandWord(c.commandLine, static_cast<int>(i)), c.words[i]) << "word " << i;
  for (std::size_t i = c.words.size(); i < c.words.size() + 3; ++i)
    EXPECT_EQ(CommandWord(c.commandLine, static_cast<int>(i)), "") << "word " << i;
}

// A run reads its arguments in one pass: word for word what the rule gives.
TEST_P(Splitting, GivesTheSameWordsInOnePass) {
  const Split &c = GetParam();
  const std::size_t count = c.words.size() + 2;
  std::vector<std::string> words(count, "untouched");
  CommandWords(c.commandLine, words.data(), static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i)
    EXPECT_EQ(words[i], i + 1 < c.words.size() ? c.words[i + 1] : "") << "word " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(
    SingleByte, Splitting,
    ::testing::Values(
        Split{"", {}},
        Split{"   \t ", {}},
        Split{"updater.exe", {"updater.exe"}},
        Split{"updater.exe a b", {"updater.exe", "a", "b"}},
        Split{"  updater.exe    a   b  ", {"updater.exe", "a", "b"}},
        // Quoted and unquoted stretches join into one word.
        Split{"x a\"b c\"d", {"x", "ab cd"}},
        Split{"\"C:\\Program Files\\App\\updater.exe\" \"C:\\Program Files\\App\\app.exe\" "
              "C:\\new.exe",
              {"C:\\Program Files\\App\\updater.exe", "C:\\Program Files\\App\\app.exe",
               "C:\\new.exe"}},
        Split{"x ab\"\"c", {"x", "abc"}},
        Split{"x a\"\"", {"x", "a"}},
        // A word of quote pairs alone is passed over: the words after it move up.
        Split{"x \"\" one two", {"x", "one", "two"}},
        Split{"x \"\"\"\" one", {"x", "one"}},
        Split{"x a \"\" b", {"x", "a", "b"}},
        Split{"x a \"\"", {"x", "a"}},
        Split{"\"\"x a", {"x", "a"}},
        // Three quotes: a pair, then a stretch that runs to the end.
        Split{"x \"\"\"a b", {"x", "a b"}},
        // No escape character: a backslash before a quote stays, the quote closes.
        Split{"x \"C:\\dir\\\" next", {"x", "C:\\dir\\", "next"}},
        Split{"x a\\\"b c\"", {"x", "a\\b c"}},
        Split{"x \"C:\\dir\\\\\"", {"x", "C:\\dir\\\\"}},
        // An unclosed quote runs to the end of the text, blanks included.
        Split{"x \"a b  c", {"x", "a b  c"}},
        Split{"x a\"b c", {"x", "ab c"}},
        // Every code from 1 to 32 separates; 127 and 128..255 are ordinary.
        Split{"x\ta\tb", {"x", "a", "b"}},
        Split{"x\x01" "a\x1f" "b\r\nc", {"x", "a", "b", "c"}},
        Split{"x a\x7f" "b", {"x", "a\x7f" "b"}},
        Split{"x \xe9t\xe9 \xa0 \xff", {"x", "\xe9t\xe9", "\xa0", "\xff"}},
        Split{"x \"a\tb\x01" "c\"", {"x", "a\tb\x01" "c"}},
        // Single-byte: 0x81 is a character of its own, the quote after it opens.
        Split{"x \x81\"b c", {"x", "\x81" "b c"}}),
    unit::ByPrinted());

class DoubleByteSplitting : public Splitting {
 protected:
  void SetUp() override {
    Splitting::SetUp();
    fake::SetCodePage(932);
  }
};

TEST_P(DoubleByteSplitting, GivesEachWord) {
  const Split &c = GetParam();
  for (std::size_t i = 0; i < c.words.size(); ++i)
    EXPECT_EQ(CommandWord(c.commandLine, static_cast<int>(i)), c.words[i]) << "word " << i;
  EXPECT_EQ(CommandWord(c.commandLine, static_cast<int>(c.words.size())), "");
}

// A trail byte equal to a quote or a blank belongs to its character.
INSTANTIATE_TEST_SUITE_P(
    CodePage932, DoubleByteSplitting,
    ::testing::Values(Split{"x \x81\"b c", {"x", "\x81\"b", "c"}},
                      Split{"x \x81 y z", {"x", "\x81 y", "z"}},
                      Split{"x \"\x81\" q\" r", {"x", "\x81\" q", "r"}},
                      Split{"x \xe0\t\xfc\x01", {"x", "\xe0\t\xfc\x01"}},
                      Split{"x \x9f\"\"", {"x", "\x9f\""}},
                      Split{"x a\x81", {"x", "a\x81"}},
                      // 0x80 and 0xA0 are no lead bytes.
                      Split{"x \x80\" y\"", {"x", "\x80 y"}}),
    unit::ByPrinted());

class Arguments : public unit::World {};

TEST_F(Arguments, ZeroIsTheModulePathNotTheCommandLine) {
  fake::SetCommandLine("\"C:\\Other\\spelled.exe\" a b");
  fake::SetModulePath("C:\\Program Files\\App\\updater.exe");
  EXPECT_EQ(CommandArgument(0), "C:\\Program Files\\App\\updater.exe");
  EXPECT_EQ(CommandArgument(1), "a");
  EXPECT_EQ(CommandArgument(2), "b");
  EXPECT_EQ(CommandArgument(3), "");
  for (const fake::Call &c : fake::CallsTo("GetModuleFileNameA"))
    EXPECT_EQ(c.args[0], "null") << "the updater's own module";
}

TEST_F(Arguments, ModulePathIsKeptWholeAtAnyLength) {
  for (std::size_t length : {259u, 260u, 261u, 262u, 300u, 1000u}) {
    std::string path = "C:\\" + std::string(length - 3 - 4, 'p') + ".exe";
    ASSERT_EQ(path.size(), length);
    fake::SetModulePath(path);
    EXPECT_EQ(CommandArgument(0), path) << "length " << length;
  }
}

TEST_F(Arguments, FirstModuleRequestHasRoomFor261) {
  fake::SetModulePath("C:\\App\\updater.exe");
  CommandArgument(0);
  ASSERT_GE(fake::CountOf("GetModuleFileNameA"), 1);
  EXPECT_EQ(fake::CallsTo("GetModuleFileNameA")[0].args[1], "261");
}

}  // namespace command_line_test
