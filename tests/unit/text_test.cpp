// The shared helpers: StringList, the path parts, hex digits, FileIsPresent,
// ExeDirectory.
#include "common/paths.h"
#include "common/string_list.h"
#include "common/text.h"
#include "files/presence.h"

#include <cstdint>
#include <cstdio>

#include "world.h"

namespace text_test {

using unit::Lines;

// A text handed to SetText and the lines it should yield.
struct Splitting {
  std::string text;
  Lines lines;
};

// Visible makes breaks and other control bytes readable in the printed case.
void PrintTo(const Splitting &s, std::ostream *os) { *os << "[" << unit::Visible(s.text) << "]"; }

class StringListText : public ::testing::TestWithParam<Splitting> {};

TEST_P(StringListText, SplitsIntoLines) {
  StringList list;
  // Stale lines show that SetText replaces the list rather than appending to it.
  list.lines = {"stale", "lines"};
  SetText(list, GetParam().text);
  EXPECT_EQ(list.lines, GetParam().lines);
  // Count must agree with the number of lines.
  EXPECT_EQ(Count(list), static_cast<int>(GetParam().lines.size()));
}

// A final break adds no empty line, but "\r\n" alone is one empty line. The NUL cases give the
// length explicitly, so the string keeps the bytes after the NUL.
INSTANTIATE_TEST_SUITE_P(
    Breaks, StringListText,
    ::testing::Values(Splitting{"", {}}, Splitting{"a", {"a"}}, Splitting{"a\r\n", {"a"}},
                      Splitting{"a\r\nb", {"a", "b"}}, Splitting{"a\r\nb\r\n", {"a", "b"}},
                      Splitting{"a\nb\rc", {"a", "b", "c"}},
                      // LF then CR is two breaks; CR CR LF too.
                      Splitting{"a\n\rb", {"a", "", "b"}}, Splitting{"a\r\r\nb", {"a", "", "b"}},
                      Splitting{"\r\n", {""}}, Splitting{"\r\n\r\n", {"", ""}},
                      Splitting{"\n\nx", {"", "", "x"}}, Splitting{"a\r\n\r\nb", {"a", "", "b"}},
                      // The text ends at its first NUL.
                      Splitting{std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},
                      Splitting{std::string("\0a", 2), {}},
                      Splitting{"  spaced  \t", {"  spaced  \t"}}),
    unit::ByPrinted());

// Hexadecimal digits as printf's "%0*X" writes them: the "000" name's
// prefix and an exit code in the log are pinned byte for byte.
struct Hex {
  // The case name, the number, the minimum digit count and the expected text.
  const char *name;
  std::uint32_t value;
  int digits;
  const char *text;
};

void PrintTo(const Hex &h, std::ostream *os) { *os << h.name; }

class HexDigits : public ::testing::TestWithParam<Hex> {};

TEST_P(HexDigits, AreUpperCaseAndZeroPaddedAsPrintfWritesThem) {
  const Hex &h = GetParam();
  EXPECT_EQ(HexText(h.value, h.digits), h.text);
  char printed[16];
  // printf's %0*X is the reference. The value is cast to unsigned to match %X, and 16 bytes hold
  // eight digits and the NUL.
  std::snprintf(printed, sizeof printed, "%0*X", h.digits, static_cast<unsigned>(h.value));
  EXPECT_EQ(HexText(h.value, h.digits), printed);
}

// The width is a minimum, not a cap: 0x12345 with 3 still gives five digits, and width 0 with
// value 0 gives "0".
INSTANTIATE_TEST_SUITE_P(
    Values, HexDigits,
    ::testing::Values(Hex{"zero_prefix", 0, 3, "000"}, Hex{"one_digit_padded", 0xA, 3, "00A"},
                      Hex{"largest_prefix", 4094, 3, "FFE"},
                      Hex{"every_digit", 0x89ABCDEFu, 8, "89ABCDEF"},
                      Hex{"exit_code_padded", 3, 8, "00000003"},
                      Hex{"status", 0xC0000005u, 8, "C0000005"},
                      Hex{"all_ones", 0xFFFFFFFFu, 8, "FFFFFFFF"},
                      Hex{"wider_than_asked", 0x12345, 3, "12345"},
                      Hex{"no_width", 0, 0, "0"}),
    [](const ::testing::TestParamInfo<Hex> &info) { return std::string(info.param.name); });

// Every line gets its own CRLF, the last one included, and an empty list gives "".
TEST(StringListOps, TextJoinsWithCrLfAfterEveryLine) {
  StringList list;
  EXPECT_EQ(GetText(list), "");
  list.lines = {"a", "", "b"};
  EXPECT_EQ(GetText(list), "a\r\n\r\nb\r\n");
  list.lines = {""};
  EXPECT_EQ(GetText(list), "\r\n");
}

TEST(StringListOps, RemoveReadAndCopy) {
  StringList list;
  SetText(list, "one\r\ntwo\r\ntwo\r\nthree");
  // "two" appears twice in the four lines, and both copies are kept.
  EXPECT_EQ(Count(list), 4) << "duplicates are kept";
  RemoveFirst(list);
  EXPECT_EQ(LineAt(list, 0), "two");
  EXPECT_EQ(LineAt(list, 2), "three");
  StringList target;
  SetText(target, "old\r\nolder\r\noldest\r\nancient\r\n");
  // The copy replaces all four of target's lines rather than merging with them.
  CopyInto(list, target);
  EXPECT_EQ(target.lines, (Lines{"two", "two", "three"}));
  // Copying a list onto itself leaves its three lines.
  CopyInto(list, list);
  EXPECT_EQ(Count(list), 3);
  RemoveFirst(list);
  RemoveFirst(list);
  RemoveFirst(list);
  EXPECT_EQ(Count(list), 0);
}

// A path with its expected folder part (separator kept) and bare name.
struct PathCase {
  std::string path, directory, bare;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << "[" << unit::Visible(c.path) << "]"; }

// Based on World, so the fake's code page applies to the split.
class PathParts : public unit::World, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathParts, SplitAtTheLastBackslashOrColon) {
  EXPECT_EQ(DirectoryPart(GetParam().path), GetParam().directory);
  EXPECT_EQ(BareFileName(GetParam().path), GetParam().bare);
}

// In a single-byte code page each byte is a character, so the backslash after 0x95 separates. A
// colon also separates, as "C:\\dir:stream" shows.
INSTANTIATE_TEST_SUITE_P(
    SingleByte, PathParts,
    ::testing::Values(PathCase{"C:\\App\\host.exe", "C:\\App\\", "host.exe"},
                      PathCase{"host.exe", "", "host.exe"}, PathCase{"", "", ""},
                      PathCase{"C:host.exe", "C:", "host.exe"},
                      PathCase{"C:\\App\\", "C:\\App\\", ""},
                      PathCase{"\\\\server\\share\\f.txt", "\\\\server\\share\\", "f.txt"},
                      PathCase{"C:\\a b\\c d.exe", "C:\\a b\\", "c d.exe"},
                      PathCase{"C:\\dir:stream", "C:\\dir:", "stream"},
                      // Single-byte: 0x95 is a character, the backslash after it separates.
                      PathCase{"C:\\d\\\x95\\x.txt", "C:\\d\\\x95\\", "x.txt"},
                      // Windows takes '/' as it takes '\\'; otherwise "C:/App/app.exe"
                      // would have no folder and its temporary file would go elsewhere.
                      PathCase{"C:/App/host.exe", "C:/App/", "host.exe"},
                      PathCase{"C:\\App/sub\\f.txt", "C:\\App/sub\\", "f.txt"},
                      PathCase{"C:\\App\\sub/f.txt", "C:\\App\\sub/", "f.txt"},
                      PathCase{"//server/share/f", "//server/share/", "f"},
                      PathCase{"dir/", "dir/", ""}, PathCase{"C:/d/\x95/x", "C:/d/\x95/", "x"}),
    unit::ByPrinted());

class DoubleBytePathParts : public PathParts {
 protected:
  void SetUp() override {
    PathParts::SetUp();
    // Code page 932 makes 0x95 and 0x81 lead bytes, so the byte after each belongs to the same
    // character.
    fake::SetCodePage(932);
  }
};

TEST_P(DoubleBytePathParts, SplitAtTheLastBackslashOrColon) {
  EXPECT_EQ(DirectoryPart(GetParam().path), GetParam().directory);
  EXPECT_EQ(BareFileName(GetParam().path), GetParam().bare);
}

// 0x95 0x5C is one character whose second byte is a backslash; 0x81 0x3A one
// whose second byte is a colon.
INSTANTIATE_TEST_SUITE_P(
    CodePage932, DoubleBytePathParts,
    ::testing::Values(PathCase{"C:\\d\\\x95\\x.txt", "C:\\d\\", "\x95\\x.txt"},
                      PathCase{"C:\\d\\\x95\\", "C:\\d\\", "\x95\\"},
                      PathCase{"\x81:name", "", "\x81:name"},
                      PathCase{"C:\\\x95\\\\f", "C:\\\x95\\\\", "f"},
                      // The same for '/': 0x95 0x2F is one character, 0x95 0x40 then '/'
                      // a character and a separator.
                      PathCase{"C:/d/\x95/x.txt", "C:/d/", "\x95/x.txt"},
                      PathCase{"C:/d/\x95\x40/x.txt", "C:/d/\x95\x40/", "x.txt"},
                      PathCase{"C:\\\x95\\/f", "C:\\\x95\\/", "f"},
                      PathCase{"C:\\d/\x95\\\\f", "C:\\d/\x95\\\\", "f"}),
    unit::ByPrinted());

// Every log line splits a path, so the system is asked for a step only
// where a character of two bytes can start: at a byte above ASCII.
class PathSteps : public unit::World {};

// Under code page 932 an all-ASCII path never calls CharNextA. The second path has two lead bytes,
// so it costs exactly two calls.
TEST_F(PathSteps, OnlyBytesAboveAsciiAreSteppedByTheSystem) {
  fake::SetCodePage(932);
  EXPECT_EQ(DirectoryPart("C:\\Program Files\\App/host.exe"), "C:\\Program Files\\App/");
  EXPECT_EQ(BareFileName("C:\\Program Files\\App/host.exe"), "host.exe");
  EXPECT_EQ(fake::CountOf("CharNextA"), 0);
  // Two characters of two bytes, whose second bytes are a backslash and a
  // colon, each stepped whole.
  EXPECT_EQ(DirectoryPart("C:\\d\\\x95\\x\x81:y"), "C:\\d\\");
  EXPECT_EQ(fake::CountOf("CharNextA"), 2);
}

class Presence : public unit::World {
 protected:
  // Every FindFirstFileA must have been closed by the end of each test.
  void TearDown() override { EXPECT_EQ(fake::OpenHandleCount(), 0); }
};

TEST_F(Presence, FilesCountDirectoriesAndMissingDoNot) {
  fake::AddFile("C:\\App\\log.txt");
  fake::AddDirectory("C:\\App\\logs");
  EXPECT_TRUE(FileIsPresent("C:\\App\\log.txt"));
  EXPECT_FALSE(FileIsPresent("C:\\App\\missing.txt"));
  EXPECT_FALSE(FileIsPresent("C:\\App\\logs"));
  EXPECT_FALSE(FileIsPresent(""));
  fake::FindFile("C:\\App\\log.txt")->HeldBy(os::GENERIC_WRITE, 0);
  fake::FindFile("C:\\App\\log.txt")->readOnly = true;
  EXPECT_TRUE(FileIsPresent("C:\\App\\log.txt")) << "held or read-only files are still there";
}

TEST_F(Presence, WildcardsMatchAndOnlyTheFirstEntryCounts) {
  fake::AddFile("C:\\App\\updater.exe");
  EXPECT_TRUE(FileIsPresent("C:\\App\\*.exe"));
  EXPECT_TRUE(FileIsPresent("C:\\App\\update?.exe"));
  EXPECT_FALSE(FileIsPresent("C:\\App\\*.txt"));
  fake::AddDirectory("C:\\App\\a.dir");  // sorts before updater.exe
  // The directory is the first match that FindFirstFileA returns, so the answer is false even
  // though updater.exe matches too.
  EXPECT_FALSE(FileIsPresent("C:\\App\\*")) << "the first entry found is a directory";
}

// Presence is presence; only the logs' own test also asks for a DOS date.
TEST_F(Presence, DatesOutsideDosRangeCountOnlyForTheLogs) {
  // utc is the file's write time, biasMinutes the fake's local offset, and dosDated the expected
  // answer of the DOS-dated check.
  struct Case {
    os::FILETIME utc;
    int biasMinutes;
    bool dosDated;
  } cases[] = {
      {fake::FileTime(1979, 12, 31, 23, 59, 59), 0, false},
      {fake::FileTime(1980, 1, 1, 0, 0, 0), 0, true},
      {fake::FileTime(2107, 12, 31, 23, 59, 59), 0, true},
      {fake::FileTime(2108, 1, 1, 0, 0, 0), 0, false},
      {fake::FileTime(1601, 1, 1, 0, 0, 0), 0, false},
      {fake::FileTime(1970, 1, 1, 0, 0, 0), 0, false},
      // The local time decides, not UTC.
      {fake::FileTime(1979, 12, 31, 23, 30, 0), 60, true},
      {fake::FileTime(1980, 1, 1, 0, 30, 0), -60, false},
      {fake::FileTime(2107, 12, 31, 23, 30, 0), 60, false},
  };
  for (const Case &c : cases) {
    fake::AddFile("C:\\f.txt").lastWrite = c.utc;
    // The fake's local time is UTC plus the bias: 1979-12-31 23:30 UTC with bias 60 is 1980-01-01
    // 00:30 local, inside the DOS range of 1980 to 2107.
    fake::SetLocalTimeBias(c.biasMinutes);
    // Plain presence ignores the date, so it is true for every case.
    EXPECT_TRUE(FileIsPresent("C:\\f.txt")) << fake::Ticks(c.utc) << " with bias " << c.biasMinutes;
    EXPECT_EQ(FileIsPresentAndDosDated("C:\\f.txt"), c.dosDated)
        << fake::Ticks(c.utc) << " with bias " << c.biasMinutes;
  }
}

TEST_F(Presence, SearchIsClosedAtOnceAndNoDateIsAsked) {
  fake::AddFile("C:\\f.txt");
  fake::AddDirectory("C:\\d");
  EXPECT_TRUE(FileIsPresent("C:\\f.txt"));
  EXPECT_FALSE(FileIsPresentAndDosDated("C:\\d"));
  // Each check is one search closed at once. The directory stops the dated check before any time
  // conversion is asked.
  EXPECT_EQ(fake::Names(), (std::vector<std::string>{"FindFirstFileA", "FindClose",
                                                     "FindFirstFileA", "FindClose"}));
  EXPECT_EQ(fake::CallsTo("FindFirstFileA")[0].args[0], "\"C:\\f.txt\"");
}

TEST_F(Presence, FailedTimeConversionCountsAsAbsentForTheLogsAlone) {
  fake::AddFile("C:\\f.txt");
  // FileIsPresent does not use the conversion; the dated check treats its failure as absence.
  fake::FailCall("FileTimeToLocalFileTime");
  EXPECT_TRUE(FileIsPresent("C:\\f.txt"));
  EXPECT_FALSE(FileIsPresentAndDosDated("C:\\f.txt"));
}

class ExeDir : public unit::World {};

TEST_F(ExeDir, IsTheModuleDirectoryWithItsBackslash) {
  fake::SetModulePath("C:\\Program Files\\App\\updater.exe");
  EXPECT_EQ(ExeDirectory(), "C:\\Program Files\\App\\");
  fake::SetModulePath("D:\\u.exe");
  // Changing the module path changes the answer, so the directory is not cached.
  EXPECT_EQ(ExeDirectory(), "D:\\") << "worked out afresh at each use";
  // A null module means the running executable, and 261 is the buffer size: MAX_PATH plus one.
  for (const fake::Call &c : fake::CallsTo("GetModuleFileNameA")) {
    EXPECT_EQ(c.args[0], "null");
    EXPECT_EQ(c.args[1], "261");
  }
}

}  // namespace text_test
