// Paths and arguments in log lines when the exe's 8-bit calls speak UTF-8:
// each piece is put into the system's ANSI code page where it enters a
// message, while the calls themselves, fixed texts and the owner report keep
// their bytes.
#include "app/run.h"
#include "files/owners.h"
#include "log/log.h"

#include "world.h"

namespace log_text_test {

using unit::kBanner;
using unit::Lines;
using unit::Messages;
using unit::Visible;

const char kCafeUtf8[] = "Caf\xC3\xA9 App";        // "Café App"
const char kCafe1252[] = "Caf\xE9 App";
const char kUserUtf8[] = "\xE7\x94\xA8\xE6\x88\xB7 App";  // "用户 App"

struct TextCase {
  const char *what;
  os::UINT activeCodePage;
  const char *registryAcp;  // null: no such value
  const char *localeAcp;    // the system locale's default; null: unreadable
  std::string text, logged;
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.what; }

class LogTextCase : public unit::World, public ::testing::WithParamInterface<TextCase> {};

TEST_P(LogTextCase, Converts) {
  const TextCase &c = GetParam();
  fake::SetActiveCodePage(c.activeCodePage);
  if (c.registryAcp) fake::SetRegistryAcp(c.registryAcp);
  if (c.localeAcp) fake::SetLocaleItem(os::LOCALE_IDEFAULTANSICODEPAGE, c.localeAcp);
  EXPECT_EQ(Visible(LogText(c.text)), Visible(c.logged)) << fake::TraceText();
  // Every key opened is closed again.
  EXPECT_EQ(fake::CountOf("RegCloseKey"), fake::CountOf("RegOpenKeyExA") -
                                              static_cast<int>(c.registryAcp == nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    LogText, LogTextCase,
    ::testing::Values(
        // An exe on Windows that ignores the UTF-8 setting gets the bytes
        // of the system's code page already.
        TextCase{"OlderWindowsKeepsBytes", 1252, "1252", "1252", kCafe1252, kCafe1252},
        TextCase{"Utf8ToTheRegistrysCodePage", os::CP_UTF8, "1252", "932", kCafeUtf8, kCafe1252},
        TextCase{"MissingCharactersBecomeQuestionMarks", os::CP_UTF8, "1252", nullptr,
                 std::string("C:\\") + kUserUtf8 + "\\a.exe", "C:\\?? App\\a.exe"},
        TextCase{"NoLookAlikeForAMissingLetter", os::CP_UTF8, "1252", nullptr,
                 "\xC5\x81\xC3\xB3" "dz", "?\xF3" "dz"},
        TextCase{"ASystemInUtf8KeepsBytes", os::CP_UTF8, "65001", "1252", kCafeUtf8, kCafeUtf8},
        TextCase{"NoRegistryValueTakesTheSystemLocales", os::CP_UTF8, nullptr, "1252", kCafeUtf8,
                 kCafe1252},
        TextCase{"ABrokenRegistryValueTakesTheSystemLocales", os::CP_UTF8, "12x52", "1252",
                 kCafeUtf8, kCafe1252},
        TextCase{"NeitherSaysKeepsBytes", os::CP_UTF8, nullptr, nullptr, kCafeUtf8, kCafeUtf8},
        TextCase{"AnUnknownCodePageKeepsBytes", os::CP_UTF8, "1250", nullptr, kCafeUtf8,
                 kCafeUtf8},
        TextCase{"InvalidUtf8IsNoCrash", os::CP_UTF8, "1252", nullptr, "a\xE9z", "a?z"},
        TextCase{"EmptyStaysEmpty", os::CP_UTF8, "1252", nullptr, "", ""}),
    [](const ::testing::TestParamInfo<TextCase> &p) { return std::string(p.param.what); });

// A name with a line break would write a line of its own into the log, one
// that a reader takes for the updater's: such a piece goes between double
// quotes with C's escapes for what a reader must undo, and every other byte,
// in such a piece or any other, stands as given.
const char kForged[] = "\r\n12/12/2026 6:30:01 PM :  Update failed - attempting restart of original app.";

INSTANTIATE_TEST_SUITE_P(
    Escapes, LogTextCase,
    ::testing::Values(
        // A Windows path is full of backslashes, "\n" among them.
        TextCase{"BackslashesOfAPlainPathStay", 1252, "1252", "1252", "C:\\new\\x7F\\t.exe",
                 "C:\\new\\x7F\\t.exe"},
        TextCase{"AQuoteInsideAPlainNameStays", 1252, "1252", "1252", "/a/b\"c\"", "/a/b\"c\""},
        TextCase{"ALineBreakIsWrittenAsEscapes", 1252, "1252", "1252",
                 std::string("/home/u/saves") + kForged,
                 "\"/home/u/saves\\r\\n12/12/2026 6:30:01 PM :  Update failed - attempting restart "
                 "of original app.\""},
        // Inside the quotes a backslash is doubled, so "\n" there is never
        // taken for a line break.
        TextCase{"BackslashesAndQuotesOfAQuotedPieceAreEscaped", 1252, "1252", "1252",
                 "C:\\new\n\"x\"", "\"C:\\\\new\\n\\\"x\\\"\""},
        // Tab, ESC, DEL and the rest begin no line: a Windows name may hold
        // DEL, an argument a tab.
        TextCase{"TabEscDelAndOtherControlsStay", 1252, "1252", "1252",
                 "C:\\a\tb\x1B[1m\x01\x1F\x7F.exe", "C:\\a\tb\x1B[1m\x01\x1F\x7F.exe"},
        TextCase{"BytesPast0x7FStay", 1252, "1252", "1252", "C:\\\x80\x9C\xA0\xFF.exe",
                 "C:\\\x80\x9C\xA0\xFF.exe"},
        TextCase{"ALoneCarriageReturnIsQuoted", 1252, "1252", "1252", "/a\rb", "\"/a\\rb\""},
        TextCase{"ALoneLineFeedIsQuoted", 1252, "1252", "1252", "/a\nb", "\"/a\\nb\""},
        // Inside the quotes too only what a reader undoes is escaped.
        TextCase{"AQuotedPieceKeepsItsOtherBytes", 1252, "1252", "1252",
                 "/a\t\x1B\x7F\xE9\n", "\"/a\t\x1B\x7F\xE9\\n\""},
        // Else a reader could not tell it from a quoted one.
        TextCase{"ALeadingQuoteIsEscaped", 1252, "1252", "1252", "\"x\"", "\"\\\"x\\\"\""},
        // The trail byte 5C of U+8868 in code page 932 is no backslash.
        TextCase{"ATrailBackslashUnconverted", 932, "932", "932", "C:\\\x95\x5C\n",
                 "\"C:\\\\\x95\x5C\\n\""},
        // A lead byte before a line break starts no character of two.
        TextCase{"ALeadByteCarriesNoLineBreak", 932, "932", "932", "\x95\n\x95\"",
                 "\"\x95\\n\x95\\\"\""},
        // Converted first, then quoted in the code page it is then in.
        TextCase{"ConvertedThenQuoted", os::CP_UTF8, "1252", nullptr,
                 std::string(kCafeUtf8) + "\n\\", std::string("\"") + kCafe1252 + "\\n\\\\\""},
        TextCase{"Utf8StaysWholeInQuotes", os::CP_UTF8, "65001", nullptr,
                 std::string(kUserUtf8) + "\n", std::string("\"") + kUserUtf8 + "\\n\""}),
    [](const ::testing::TestParamInfo<TextCase> &p) { return std::string(p.param.what); });

class LogTextCalls : public unit::World {};

TEST_F(LogTextCalls, AskForNoBestFitAndAQuestionMark) {
  fake::SetActiveCodePage(os::CP_UTF8);
  fake::SetRegistryAcp("1252");
  LogText(kCafeUtf8);
  std::vector<fake::Call> calls = fake::CallsTo("WideCharToMultiByte");
  ASSERT_FALSE(calls.empty());
  for (const fake::Call &call : calls) {
    EXPECT_EQ(call.args[0], "1252");
    EXPECT_EQ(call.args[1], "0x400") << "WC_NO_BEST_FIT_CHARS";
    EXPECT_EQ(call.args[4], "\"?\"");
  }
}

class FailedConversion : public LogTextCalls,
                         public ::testing::WithParamInterface<std::tuple<const char *, int>> {};

TEST_P(FailedConversion, KeepsTheBytes) {
  const char *name = std::get<0>(GetParam());
  const int nth = std::get<1>(GetParam());
  fake::SetActiveCodePage(os::CP_UTF8);
  fake::SetRegistryAcp("1252");
  fake::FailCall(name, nth);
  EXPECT_EQ(Visible(LogText(kCafeUtf8)), Visible(kCafeUtf8)) << name << " #" << nth;
}

INSTANTIATE_TEST_SUITE_P(LogTextCalls, FailedConversion,
                         ::testing::Combine(::testing::Values("MultiByteToWideChar",
                                                              "WideCharToMultiByte"),
                                            ::testing::Values(1, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, int>> &info) {
                           return std::string(std::get<0>(info.param)) +
                                  std::to_string(std::get<1>(info.param));
                         });

// A whole run with a held target, so that every kind of piece shows: the
// module's, the parent's and the arguments' paths, the temporary name, and
// the owner report, which the tool writes in a code page of its own.
struct RunCase {
  const char *what;
  os::UINT activeCodePage;
  std::string folder, loggedFolder;
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.what; }

class WholeRun : public unit::LoggedWorld, public ::testing::WithParamInterface<RunCase> {};

// Bytes of 1252 and of UTF-8 side by side: neither may be touched.
const std::string kOwner = "app.exe pid: 77 type: File C:\\Caf\xE9\\\xE7\x94\xA8.exe";

TEST_P(WholeRun, ConvertsEachPathPieceAndNothingElse) {
  const RunCase &c = GetParam();
  fake::SetActiveCodePage(c.activeCodePage);
  fake::SetRegistryAcp("1252");
  const std::string dir = "C:\\" + c.folder + "\\";
  const std::string logged = "C:\\" + c.loggedFolder + "\\";
  fake::SetModulePath(dir + "updater.exe");
  fake::AddFile(dir + "handle.exe", "tool");
  fake::AddFile(dir + "app.exe", "old").HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ);
  fake::AddFile(dir + "new.exe", "new");
  fake::AddFile(dir + "host.exe", "host");
  fake::AddParent(1200, dir + "host.exe").endsAfterWaits = 1;
  fake::QueueChild(fake::Child::WritesAndEnds(kBanner + kOwner + "\r\n"));
  fake::SetCommandLine("updater.exe \"" + dir + "app.exe\" \"" + dir + "new.exe\"");

  RunUpdater(ReadRun());

  Lines log = Messages(dir + "updatelog.txt");
  ASSERT_EQ(log.size(), 13u) << Visible(fake::Content(dir + "updatelog.txt"));
  const std::string renameHead = "ERROR: Cant rename file: " + logged + "app.exe to " + logged;
  EXPECT_EQ(Visible(log[6].substr(0, renameHead.size())), Visible(renameHead));
  EXPECT_EQ(log[6].substr(log[6].size() - 4), ".tmp");
  log[6] = "<rename>";
  const Lines expected = {
      "RUNNING UPDATE",
      "SUCCESS: Got parent process filename: " + logged + "host.exe",
      "Parameters: Param(0) = " + logged + "updater.exe Param(1) = " + logged +
          "app.exe Param(2) = " + logged + "new.exe",
      "Waiting for process ppid: 1200",
      "SUCCESS: Process 1200 closed normally in 0 ms.",
      " Updating: " + logged + "new.exe, " + logged + "app.exe",
      "<rename>",
      "ERROR: Processes owning the target file:",
      kOwner,
      "<no stamp>",
      " Update failed - attempting restart of original app.",
      " Starting: " + logged + "app.exe",
      "SUCCESS: Update complete.",
  };
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Visible(log[i]), Visible(expected[i])) << "line " << i;

  // The calls take the paths as they came: only the log spells them anew.
  std::vector<fake::Call> shell = fake::CallsTo("ShellExecuteA");
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(Visible(shell[0].args[2]), Visible("\"" + dir + "app.exe\""));
  ASSERT_EQ(fake::StartedChildren().size(), 1u);
  EXPECT_NE(fake::StartedChildren()[0].commandLine.find(dir + "handle.exe"), std::string::npos)
      << Visible(fake::StartedChildren()[0].commandLine);
}

INSTANTIATE_TEST_SUITE_P(
    LogText, WholeRun,
    ::testing::Values(RunCase{"Utf8CafeIn1252", os::CP_UTF8, kCafeUtf8, kCafe1252},
                      RunCase{"Utf8OutsideTheCodePage", os::CP_UTF8, kUserUtf8, "?? App"},
                      RunCase{"OlderWindows1252", 1252, kCafe1252, kCafe1252}),
    [](const ::testing::TestParamInfo<RunCase> &p) { return std::string(p.param.what); });

// Restart mode's pieces, and the line for a missing tool.
class LogTextRun : public unit::LoggedWorld {};

TEST_F(LogTextRun, RestartLinesAreConverted) {
  fake::SetActiveCodePage(os::CP_UTF8);
  fake::SetRegistryAcp("1252");
  const std::string dir = std::string("C:\\") + kCafeUtf8 + "\\";
  const std::string logged = std::string("C:\\") + kCafe1252 + "\\";
  fake::SetModulePath(dir + "updater.exe");
  fake::AddFile(dir + "host.exe", "host");
  fake::AddParent(1200, dir + "host.exe").endsAfterWaits = 1;
  fake::SetCommandLine("updater.exe RESTART \"" + dir + "gone.exe\"");
  RunUpdater(ReadRun());
  Lines log = Messages(dir + "updatelog.txt");
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(Visible(log[5]), Visible(" Restarting: " + logged + "gone.exe"));
  EXPECT_EQ(Visible(log[6]), Visible("WARNING: file: " + logged +
                                     "gone.exe does not exist, substituting: " + logged +
                                     "host.exe"));
}

TEST_F(LogTextRun, MissingToolLineIsConverted) {
  fake::SetActiveCodePage(os::CP_UTF8);
  fake::SetRegistryAcp("1252");
  const std::string dir = std::string("C:\\") + kCafeUtf8 + "\\";
  fake::SetModulePath(dir + "updater.exe");
  StringList owners;
  EXPECT_FALSE(ListFileOwners(std::string(kCafeUtf8) + ".exe", &owners));
  EXPECT_EQ(Visible(fake::Content(dir + "updatelog.txt").substr(std::string(unit::kStamp).size())),
            Visible(std::string(" : Cannot dump processes owning file: ") + kCafe1252 +
                    ".exe I need 'handle.exe' to do that\r\n"));
}

// A folder that the system's code page spells in 146 bytes and UTF-8 in
// 266: paths within MAX_PATH as Windows counts them (UTF-16 units), past
// 260 bytes in UTF-8.  The exe without the UTF-8 setting updates there, so
// the shipped one must too, its temporary name and its parent's path whole
// and its log in the same bytes.
std::string Accented(int count, const char *letter) {
  std::string text;
  for (int i = 0; i < count; ++i) text += letter;
  return text;
}

struct DeepCase {
  const char *what;
  os::UINT activeCodePage;
  std::string folder;
};

const DeepCase kDeepCases[] = {
    {"without the UTF-8 setting", 1252, "C:\\Users\\" + Accented(120, "\xE9") + "\\apps\\"},
    {"with the UTF-8 setting", os::CP_UTF8, "C:\\Users\\" + Accented(120, "\xC3\xA9") + "\\apps\\"},
};

class DeepFolder : public unit::LoggedWorld, public ::testing::WithParamInterface<DeepCase> {};

TEST_P(DeepFolder, UpdatesInEitherBuild) {
  const DeepCase &c = GetParam();
  fake::SetActiveCodePage(c.activeCodePage);
  fake::SetRegistryAcp("1252");
  const std::string &dir = c.folder;
  const std::string logged = "C:\\Users\\" + Accented(120, "\xE9") + "\\apps\\";
  ASSERT_EQ(logged.size() + std::string("updater.exe").size(), 146u);
  if (c.activeCodePage == os::CP_UTF8) {
    ASSERT_EQ(dir.size() + 11, 266u);
  }
  fake::SetModulePath(dir + "updater.exe");
  fake::AddDirectory(dir);
  fake::AddFile(dir + "app.exe", "old");
  fake::AddFile(dir + "new.exe", "new");
  fake::AddFile(dir + "host.exe", "host");
  fake::AddParent(1200, dir + "host.exe").endsAfterWaits = 1;
  fake::SetCommandLine("updater.exe \"" + dir + "app.exe\" \"" + dir + "new.exe\"");

  RunUpdater(ReadRun());

  Lines log = Messages(dir + "updatelog.txt");
  ASSERT_EQ(log.size(), 11u) << Visible(fake::Content(dir + "updatelog.txt"));
  EXPECT_EQ(Visible(log[1]), Visible("SUCCESS: Got parent process filename: " + logged + "host.exe"));
  const std::string aside = "SUCCESS: Renamed: " + logged + "app.exe to " + logged;
  EXPECT_EQ(Visible(log[6].substr(0, aside.size())), Visible(aside));
  EXPECT_EQ(log[6].substr(aside.size()).size(), std::string("0001234.tmp").size()) << log[6];
  EXPECT_EQ(Visible(log[8]), Visible("SUCCESS: Deleted old file: " + log[6].substr(aside.size() - logged.size())));
  EXPECT_EQ(Visible(log[7]), Visible("SUCCESS: Renamed: " + logged + "new.exe to: " + logged +
                                     "app.exe"));
  EXPECT_EQ(log[10], "SUCCESS: Update complete.");
  EXPECT_EQ(fake::Content(dir + "app.exe"), "new");
  EXPECT_FALSE(fake::Exists(dir + "new.exe"));
}

INSTANTIATE_TEST_SUITE_P(LogText, DeepFolder, ::testing::ValuesIn(kDeepCases), unit::ByWhat());

}  // namespace log_text_test
