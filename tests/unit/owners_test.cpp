// The open-handle report: a command run through the interpreter with its
// output captured, and the tool's answer read into report lines.
#include "common/text.h"
#include "files/owners.h"

#include <algorithm>

#include "world.h"

namespace owners_test {

using unit::kBanner;
using unit::Lines;
using unit::Messages;
using unit::Visible;

// Drives ListFileOwners and RunCaptured against a fake Windows layer. Each test arranges files,
// environment variables and queued child processes, makes the call, then checks the recorded
// system calls, the started children and the log lines. The Owners fixture places the tool at
// kTool before every test, and its helpers pull the pipe and process handles out of the trace and
// reduce a run to its ordered calls. The ListFileOwners tests fix when the tool may run, how its
// command line is quoted and how its output becomes report lines. The RunCaptured tests fix the
// child's start parameters, the single read, the time bounds and the order in which handles are
// closed.
const char kTool[] = "C:\\App\\handle.exe";
const char kComSpec[] = "C:\\windows\\system32\\cmd.exe";

// A literal with its NUL bytes, all but the terminating one.
template <std::size_t N>
std::string Raw(const char (&text)[N]) {
  // Keeps every byte but the literal's terminator, so embedded NULs survive. For example,
  // Raw("A\0B") has N = 4 and yields three bytes: A, NUL and B. Building a std::string from the C
  // string would stop at A.
  return std::string(text, N - 1);
}

class Owners : public unit::LoggedWorld {
 protected:
  // Every test starts with the tool present at kTool, and the missing-tool rows then remove or
  // alter it.
  void SetUp() override {
    LoggedWorld::SetUp();
    fake::AddFile(kTool, "tool");
  }
  // The handles RunCaptured was given: read end, write end, process, thread.
  struct Handles {
    // Each handle is kept as the text the fake trace records for it, so it compares directly with
    // call arguments.
    std::string read, write, process, thread;
  };
  // Reads only the first CreatePipe and the first CreateProcessA of the trace. A handle whose call
  // is absent, or whose result lacks the "(a, b)" part, stays an empty string.
  static Handles HandlesOfTheRun() {
    Handles h;
    auto pair = [](const std::string &result, std::string &a, std::string &b) {
      // "1 (hA, hB)"
      std::string::size_type open = result.find('('), comma = result.find(", ");
      if (open == std::string::npos || comma == std::string::npos) return;
      // The first handle lies between the parenthesis and the comma. For "1 (h5, h6)", open is 2
      // and comma is 5, which gives substr(3, 2) = "h5".
      a = result.substr(open + 1, comma - open - 1);
      // The length leaves out the closing parenthesis: size 10 minus comma 5 minus 3 gives
      // substr(7, 2) = "h6".
      b = result.substr(comma + 2, result.size() - comma - 3);
    };
    std::vector<fake::Call> pipes = fake::CallsTo("CreatePipe");
    std::vector<fake::Call> starts = fake::CallsTo("CreateProcessA");
    if (!pipes.empty()) pair(pipes[0].result, h.read, h.write);
    if (!starts.empty()) pair(starts[0].result, h.process, h.thread);
    return h;
  }
  // The calls of one run that matter for its order, without the polling.
  static Lines Steps() {
    // The polling calls are skipped because how often they occur depends on the virtual clock, not
    // on the order under test. Every other call becomes "Name(arg, arg)", and CreateProcessA
    // always shows as "CreateProcessA()".
    Lines steps;
    for (const fake::Call &c : fake::Trace()) {
      if (c.name == "PeekNamedPipe" || c.name == "Sleep" || c.name == "GetTickCount") continue;
      std::string text = c.name + "(";
      // CreateProcessA's arguments are checked field by field elsewhere.
      if (c.name != "CreateProcessA")
        for (std::size_t i = 0; i < c.args.size(); ++i) text += (i ? ", " : "") + c.args[i];
      steps.push_back(text + ")");
    }
    return steps;
  }
  // Builds one outer quote pair after /C holding the tool and the file name, each in quotes of its
  // own. For host.exe the line ends in /C ""C:\App\handle.exe" "host.exe"". This plain form fits
  // only names without '%' or a backslash before an added quote.
  static std::string ExpectedCommandLine(const std::string &fileName,
                                         const std::string &tool = kTool) {
    return std::string(kComSpec) + " /C \"\"" + tool + "\" \"" + fileName + "\"\"";
  }
};

// ---- ListFileOwners: the report rules ------------------------------------------------

struct Report {
  std::string output;  // what the tool writes, all at once, before it ends
  // What ListFileOwners must return for this output, both with a list and without one.
  bool found;
  Lines owners;  // when found
};

TEST_F(Owners, ReportRulesOverTheToolsOutput) {
  // Together the rows fix the rules. The first five lines are the tool's banner, and every later
  // line is a report line. Five lines or fewer gives false, as does a sixth line holding "No
  // matching handles found" in exactly this case. A \r\n, a lone \r and a lone \n each end a line,
  // a final line break adds no empty line, and the first NUL ends the output.
  const Report reports[] = {
      {"", false, {}},
      {kBanner, false, {}},                                       // exactly five lines
      {"Tool v1.0\r\nCopyright line\r\nWeb line\r\n\r\nFilter: name", false, {}},
      {kBanner + "app.exe pid: 77 type: File 1C: C:\\Host\\host.exe", true,  // exactly six
       {"app.exe pid: 77 type: File 1C: C:\\Host\\host.exe"}},
      {kBanner + "A\r\n", true, {"A"}},
      {kBanner + "No matching handles found.\r\n", false, {}},
      {kBanner + "No matching handles found", false, {}},
      {kBanner + "x: No matching handles found for y\r\nB\r\n", false, {}},
      {kBanner + "no matching handles found\r\n", true, {"no matching handles found"}},
      {kBanner + "No matching handles\r\nfound\r\n", true, {"No matching handles", "found"}},
      {kBanner + "A\r\nNo matching handles found\r\nB", true,
       {"A", "No matching handles found", "B"}},
      {kBanner + "A\r\nB\r\n", true, {"A", "B"}},
      {"Tool v1.0\nCopyright line\nWeb line\n\nFilter: name\nA\nB\n", true, {"A", "B"}},
      {"Tool v1.0\rCopyright line\rWeb line\r\rFilter: name\rA\rB\r", true, {"A", "B"}},
      {kBanner + "A\n\rB\r\n", true, {"A", "", "B"}},
      {kBanner + "A\r\r\nB", true, {"A", "", "B"}},
      {kBanner + "A\n\n\nB", true, {"A", "", "", "B"}},
      {kBanner + "\r\nB\r\n", true, {"", "B"}},  // an empty sixth line is a report
      {kBanner + "\r\n", true, {""}},
      {kBanner + Raw("A\0B\r\nC\r\n"), true, {"A"}},
      {Raw("Tool v1.0\r\nCopy\0right\r\nWeb\r\n\r\nF\r\nA\r\n"), false, {}},
      // One read of 4096 bytes: the rest of a longer first block is lost.
      {kBanner + "A\r\n" + std::string(5000, 'y') + "\r\nTail\r\n", true,
       {"A", std::string(4096 - kBanner.size() - 3, 'y')}},
  };
  // A list that already holds lines shows that a false answer leaves it untouched, while a true
  // one replaces it instead of appending.
  const Lines stale = {"stale 1", "stale 2"};
  // Each row runs twice, so two children are queued per row. In the last row the single read keeps
  // 4096 bytes: the banner, "A\r\n", then y's up to the limit. The y line is therefore 4096 minus
  // the banner size minus 3 bytes long, and Tail is never seen.
  for (const Report &r : reports) {
    SCOPED_TRACE("output [" + Visible(r.output) + "]");
    // One child per ListFileOwners call, since each call starts the tool afresh.
    fake::QueueChild(fake::Child::WritesAndEnds(r.output));
    fake::QueueChild(fake::Child::WritesAndEnds(r.output));
    StringList owners;
    owners.lines = stale;
    EXPECT_EQ(ListFileOwners("host.exe", &owners), r.found);
    EXPECT_EQ(owners.lines, r.found ? r.owners : stale)
        << (r.found ? "replaced by the report" : "left as it was");
    EXPECT_EQ(ListFileOwners("host.exe", nullptr), r.found) << "no list, the same answer";
  }
  // Dividing sizeof reports by the size of one row counts the rows, 22 here, so 44 children must
  // have started.
  EXPECT_EQ(fake::StartedChildren().size(), 2 * (sizeof reports / sizeof reports[0]));
  EXPECT_TRUE(Messages().empty()) << "only a missing tool is logged here";
}

// One way to remove or alter the tool. arrange edits the fake world after the fixture has placed
// the tool.
struct MissingToolCase {
  const char *what;
  void (*arrange)();
};

// Every row leaves the tool unusable beside the module, and ListFileOwners treats each row exactly
// like an absent tool: the same log line and no run.
const MissingToolCase kMissingToolCases[] = {
    {"no tool", [] { fake::RemoveFile(kTool); }},
    {"a folder named like the tool",
     [] {
       fake::RemoveFile(kTool);
       fake::AddDirectory(kTool);
     }},
    {"the tool elsewhere only",
     [] {
       fake::RemoveFile(kTool);
       // A handle.exe in any other folder is not used.
       fake::AddFile("C:\\Other\\handle.exe");
     }},
    // A tool that someone else could have put there or changed would run
    // their program as the user: it counts as missing.
    {"a tool of another user's", [] { fake::FindFile(kTool)->owner = FileOwner::Other; }},
    {"a tool whose owner cannot be read",
     [] { fake::FindFile(kTool)->owner = FileOwner::Unknown; }},
    {"a tool that others may change", [] { fake::FindFile(kTool)->othersMayChange = true; }},
    {"a link as the tool", [] { fake::FindFile(kTool)->isLink = true; }},
    {"the tool in another user's folder",
     [] { fake::FindFile("C:\\App")->owner = FileOwner::Other; }},
    {"the tool in a folder that others may change",
     [] { fake::FindFile("C:\\App")->othersMayChange = true; }},
};

class MissingTool : public Owners, public ::testing::WithParamInterface<MissingToolCase> {};

TEST_P(MissingTool, IsLoggedOnceAndNothingRuns) {
  const MissingToolCase &c = GetParam();
  c.arrange();
  StringList owners;
  owners.lines = {"kept"};
  EXPECT_FALSE(ListFileOwners("my file.exe", &owners));
  EXPECT_EQ(owners.lines, Lines{"kept"});
  EXPECT_EQ(Messages(),
            Lines{"Cannot dump processes owning file: my file.exe I need 'handle.exe' to do that"});
  // Neither ComSpec is read nor a pipe made, so the tool is checked before any interpreter work
  // begins.
  EXPECT_EQ(fake::CountOf("GetEnvironmentVariableA"), 0);
  EXPECT_EQ(fake::CountOf("CreatePipe"), 0);
  EXPECT_TRUE(fake::StartedChildren().empty());
}

INSTANTIATE_TEST_SUITE_P(Owners, MissingTool, ::testing::ValuesIn(kMissingToolCases),
                         unit::ByWhat());

struct TrustedToolCase {
  const char *what;
  // Owners of the tool file and of its folder. The rows below are the combinations that must still
  // run.
  FileOwner tool, folder;
};

class TrustedTool : public Owners, public ::testing::WithParamInterface<TrustedToolCase> {};

// The user's and the administrator's own run: neither needs the other.
TEST_P(TrustedTool, Runs) {
  const TrustedToolCase &c = GetParam();
  fake::FindFile(kTool)->owner = c.tool;
  fake::FindFile("C:\\App")->owner = c.folder;
  // One queued child is enough, because a trusted tool runs exactly once and its single report
  // line fills the list.
  fake::QueueChild(fake::Child::WritesAndEnds(kBanner + "A\r\n"));
  StringList owners;
  EXPECT_TRUE(ListFileOwners("host.exe", &owners));
  EXPECT_EQ(owners.lines, Lines{"A"});
  EXPECT_EQ(fake::StartedChildren().size(), 1u);
  EXPECT_TRUE(Messages().empty());
}

// An administrator's tool may sit in the user's folder. By the missing-tool rows, another user
// owning either the tool or its folder refuses the run.
INSTANTIATE_TEST_SUITE_P(
    Owners, TrustedTool,
    ::testing::Values(TrustedToolCase{"the users own", FileOwner::Self, FileOwner::Self},
                      TrustedToolCase{"the administrators own", FileOwner::Administrator,
                                      FileOwner::Administrator},
                      TrustedToolCase{"the administrators tool in the users folder",
                                      FileOwner::Administrator, FileOwner::Self}),
    unit::ByWhat());

struct ToolAndNameCase {
  std::string modulePath, fileName, tool;
};

// The tool is looked for beside each row's module path. The last row therefore moves it into a
// folder with blanks, which its quotes must keep whole.
const ToolAndNameCase kToolAndNameCases[] = {
    {"C:\\App\\updater.exe", "host.exe", kTool},
    {"C:\\App\\updater.exe", "0000001.tmp", kTool},
    // Blanks and the interpreter's special characters stay inside quotes.
    {"C:\\App\\updater.exe", "my app & co (1)^.exe", kTool},
    {"C:\\Program Files\\My App\\updater.exe", "host.exe", "C:\\Program Files\\My App\\handle.exe"},
};

class ToolAndName : public Owners, public ::testing::WithParamInterface<ToolAndNameCase> {};

TEST_P(ToolAndName, AreEachQuotedInsideTheOuterPair) {
  const ToolAndNameCase &c = GetParam();
  SCOPED_TRACE(c.fileName);
  fake::SetModulePath(c.modulePath);
  fake::AddFile(c.tool, "tool");
  fake::QueueChild(fake::Child::WritesAndEnds(kBanner + "owner\r\n"));
  StringList owners;
  EXPECT_TRUE(ListFileOwners(c.fileName, &owners));
  EXPECT_EQ(owners.lines, Lines{"owner"});
  ASSERT_EQ(fake::StartedChildren().size(), 1u);
  // The plain expected form fits here, because none of these names holds a '%', a double quote or
  // a backslash before an added quote.
  EXPECT_EQ(fake::StartedChildren()[0].commandLine, ExpectedCommandLine(c.fileName, c.tool));
}

INSTANTIATE_TEST_SUITE_P(Owners, ToolAndName, ::testing::ValuesIn(kToolAndNameCases),
                         [](const ::testing::TestParamInfo<ToolAndNameCase> &info) {
                           return unit::RowName(info.index, info.param.fileName);
                         });

// cmd.exe expands %NAME% inside quotes too: each '%' stands between quote
// pairs of its own, so no variable name can form, while the tool still reads
// one whole argument ("a"%"PATH"%"b.exe" is a%PATH%b.exe to it).
struct PercentSignsCase {
  // Each of the tool and the name as it must appear inside the outer quote pair after /C.
  std::string modulePath, fileName, quotedTool, quotedName;
};

// A name that starts with '%' opens with an empty quote pair: "%x" becomes ""%"x", so the '%'
// still stands between two quoted pieces. The third row applies the same rule to the tool's own
// folder.
const PercentSignsCase kPercentSignsCases[] = {
    {"C:\\App\\updater.exe", "a%PATH%b.exe", "\"C:\\App\\handle.exe\"", "\"a\"%\"PATH\"%\"b.exe\""},
    {"C:\\App\\updater.exe", "%x", "\"C:\\App\\handle.exe\"", "\"\"%\"x\""},
    {"C:\\100% App\\updater.exe", "host.exe", "\"C:\\100\"%\" App\\handle.exe\"", "\"host.exe\""},
};

class PercentSigns : public Owners, public ::testing::WithParamInterface<PercentSignsCase> {};

TEST_P(PercentSigns, AreClosedOffFromTheInterpreter) {
  const PercentSignsCase &c = GetParam();
  SCOPED_TRACE(c.fileName);
  fake::SetModulePath(c.modulePath);
  // The tool is placed beside whatever module path the row sets, since that is where
  // ListFileOwners looks for it.
  fake::AddFile(DirectoryPart(c.modulePath) + "handle.exe", "tool");
  fake::QueueChild(fake::Child::WritesAndEnds(kBanner + "owner\r\n"));
  EXPECT_TRUE(ListFileOwners(c.fileName, nullptr));
  ASSERT_EQ(fake::StartedChildren().size(), 1u);
  EXPECT_EQ(fake::StartedChildren()[0].commandLine,
            std::string(kComSpec) + " /C \"" + c.quotedTool + " " + c.quotedName + "\"");
}

INSTANTIATE_TEST_SUITE_P(Owners, PercentSigns, ::testing::ValuesIn(kPercentSignsCases),
                         [](const ::testing::TestParamInfo<PercentSignsCase> &info) {
                           return unit::RowName(info.index, info.param.fileName);
                         });

// The tool reads its arguments by the C runtime's rule: backslashes right
// before a double quote escape it.  Each run of them before a quote that the
// quoting adds is doubled, so the tool gets the bytes as they were; a
// backslash byte that trails a double-byte character is left as it is.
struct BackslashesBeforeAnAddedQuoteCase {
  // The code page the fake reports. It decides whether the byte before a backslash starts a
  // double-byte character.
  unsigned codePage;
  std::string modulePath, fileName, quotedTool, quotedName;
};

const BackslashesBeforeAnAddedQuoteCase kBackslashesBeforeAnAddedQuoteCases[] = {
    {1252, "C:\\App\\updater.exe", "name\\", "\"C:\\App\\handle.exe\"", "\"name\\\\\""},
    {1252, "C:\\App\\updater.exe", "name\\\\", "\"C:\\App\\handle.exe\"", "\"name\\\\\\\\\""},
    {1252, "C:\\App\\updater.exe", "a\\%b", "\"C:\\App\\handle.exe\"", "\"a\\\\\"%\"b\""},
    {1252, "C:\\App\\updater.exe", "a\\\\%b\\", "\"C:\\App\\handle.exe\"",
     "\"a\\\\\\\\\"%\"b\\\\\""},
    // Backslashes before anything but an added quote stay single.
    {1252, "C:\\App\\updater.exe", "a\\b\\\\c", "\"C:\\App\\handle.exe\"", "\"a\\b\\\\c\""},
    {1252, "C:\\a\\%b\\updater.exe", "host.exe", "\"C:\\a\\\\\"%\"b\\handle.exe\"", "\"host.exe\""},
    {1252, "C:\\50\\%\\updater.exe", "host.exe", "\"C:\\50\\\\\"%\"\\handle.exe\"", "\"host.exe\""},
    // 0x95 0x5C is one character of code page 932; in 1252 two.
    {932, "C:\\App\\updater.exe", "\x95\\", "\"C:\\App\\handle.exe\"", "\"\x95\\\""},
    {932, "C:\\App\\updater.exe", "\x95\\%x", "\"C:\\App\\handle.exe\"", "\"\x95\\\"%\"x\""},
    {1252, "C:\\App\\updater.exe", "\x95\\", "\"C:\\App\\handle.exe\"", "\"\x95\\\\\""},
};

class BackslashesBeforeAnAddedQuote
    : public Owners,
      public ::testing::WithParamInterface<BackslashesBeforeAnAddedQuoteCase> {};

TEST_P(BackslashesBeforeAnAddedQuote, AreDoubled) {
  const BackslashesBeforeAnAddedQuoteCase &c = GetParam();
  SCOPED_TRACE(Visible(c.modulePath) + " " + Visible(c.fileName));
  // Set before the call because the doubling walks the name by characters of this code page. In
  // 932 the backslash after 0x95 is a trail byte and stays single; in 1252 it is a character of
  // its own and doubles.
  fake::SetCodePage(c.codePage);
  fake::SetModulePath(c.modulePath);
  fake::AddFile(DirectoryPart(c.modulePath) + "handle.exe", "tool");
  fake::QueueChild(fake::Child::WritesAndEnds(kBanner + "owner\r\n"));
  EXPECT_TRUE(ListFileOwners(c.fileName, nullptr));
  ASSERT_EQ(fake::StartedChildren().size(), 1u);
  EXPECT_EQ(Visible(fake::StartedChildren()[0].commandLine),
            Visible(std::string(kComSpec) + " /C \"" + c.quotedTool + " " + c.quotedName + "\""));
}

INSTANTIATE_TEST_SUITE_P(
    Owners, BackslashesBeforeAnAddedQuote, ::testing::ValuesIn(kBackslashesBeforeAnAddedQuoteCases),
    [](const ::testing::TestParamInfo<BackslashesBeforeAnAddedQuoteCase> &info) {
      return unit::RowName(info.index, "code page " + std::to_string(info.param.codePage));
    });

// A double quote in a name (possible on Linux) has no spelling that both the
// interpreter and the tool read back unchanged: nothing runs, nothing is
// logged, and the list keeps its lines.
struct DoubleQuoteInThePathOrNameCase {
  std::string modulePath, fileName;
};

// A double quote counts anywhere, in the file name or in the module's folder. A backslash before
// it, as in name\", does not make it acceptable.
const DoubleQuoteInThePathOrNameCase kDoubleQuoteInThePathOrNameCases[] = {
    {"C:\\App\\updater.exe", "a\"b"},
    {"C:\\App\\updater.exe", "\""},
    {"C:\\App\\updater.exe", "name\\\""},
    {"C:\\A\"pp\\updater.exe", "host.exe"},
};

class DoubleQuoteInThePathOrName
    : public Owners,
      public ::testing::WithParamInterface<DoubleQuoteInThePathOrNameCase> {};

TEST_P(DoubleQuoteInThePathOrName, RunsNothing) {
  const DoubleQuoteInThePathOrNameCase &c = GetParam();
  SCOPED_TRACE(c.modulePath + " " + c.fileName);
  fake::SetModulePath(c.modulePath);
  fake::AddFile(DirectoryPart(c.modulePath) + "handle.exe", "tool");
  fake::QueueChild(fake::Child::WritesAndEnds(kBanner + "owner\r\n"));
  StringList owners;
  owners.lines = {"kept"};
  EXPECT_FALSE(ListFileOwners(c.fileName, &owners));
  EXPECT_EQ(owners.lines, Lines{"kept"});
  EXPECT_TRUE(fake::StartedChildren().empty());
  // ComSpec is never read, so the name is rejected before the interpreter is looked up. Unlike a
  // missing tool, this refusal writes no log line.
  EXPECT_EQ(fake::CountOf("GetEnvironmentVariableA"), 0);
  EXPECT_TRUE(Messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Owners, DoubleQuoteInThePathOrName,
                         ::testing::ValuesIn(kDoubleQuoteInThePathOrNameCases),
                         [](const ::testing::TestParamInfo<DoubleQuoteInThePathOrNameCase> &info) {
                           return unit::RowName(info.index, info.param.fileName);
                         });

// Without ComSpec there is no interpreter to run the tool through. The call fails with no run and
// no log line.
TEST_F(Owners, NoInterpreterNoReportNoLine) {
  fake::UnsetEnv("ComSpec");
  StringList owners;
  owners.lines = {"kept"};
  EXPECT_FALSE(ListFileOwners("host.exe", &owners));
  EXPECT_EQ(owners.lines, Lines{"kept"});
  EXPECT_TRUE(fake::StartedChildren().empty());
  EXPECT_TRUE(Messages().empty());
}

// ---- RunCaptured ------------------------------------------------------------------------

TEST_F(Owners, RunCapturedStartsTheChildAsAskedAndClosesInOrder) {
  fake::QueueChild(fake::Child::WritesAndEnds("out"));
  EXPECT_EQ(RunCaptured("X \"y\" z"), "out");

  ASSERT_EQ(fake::StartedChildren().size(), 1u);
  const fake::Started &s = fake::StartedChildren()[0];
  EXPECT_TRUE(s.applicationNull);
  EXPECT_FALSE(s.commandLineNull);
  // The command is wrapped in one outer quote pair and passed as it is, inner quotes included.
  EXPECT_EQ(s.commandLine, std::string(kComSpec) + " /C \"X \"y\" z\"") << "nothing escaped";
  EXPECT_TRUE(s.processAttributesNull);
  EXPECT_TRUE(s.threadAttributesNull);
  // Handles must be inheritable for the child to receive the pipe's write end as its output.
  EXPECT_EQ(s.inheritHandles, os::TRUE);
  EXPECT_EQ(s.creationFlags, 0x08000020u);
  EXPECT_TRUE(s.environmentNull);
  EXPECT_TRUE(s.currentDirectoryNull);
  ASSERT_FALSE(s.startupInfoNull);
  const os::STARTUPINFOA &si = s.startupInfo;
  EXPECT_EQ(si.cb, sizeof(os::STARTUPINFOA));
  EXPECT_EQ(si.dwFlags, os::STARTF_USESTDHANDLES);
  EXPECT_EQ(si.dwFlags, 0x100u);
  EXPECT_EQ(si.lpReserved, nullptr);
  EXPECT_EQ(si.lpDesktop, nullptr);
  EXPECT_EQ(si.lpTitle, nullptr);
  // The position, size, character-count and fill fields must all be left at zero; their sum is
  // checked in one expectation.
  EXPECT_EQ(si.dwX + si.dwY + si.dwXSize + si.dwYSize + si.dwXCountChars + si.dwYCountChars +
                si.dwFillAttribute,
            0u);
  EXPECT_EQ(si.wShowWindow, 0);
  EXPECT_EQ(si.cbReserved2, 0);
  EXPECT_EQ(si.lpReserved2, nullptr);

  // The handles are read from the trace because the fake chooses their values.
  const Handles h = HandlesOfTheRun();
  ASSERT_FALSE(h.write.empty());
  ASSERT_FALSE(h.process.empty());
  // No input handle is given. Standard output and standard error both share the pipe's write end,
  // so error text lands in the same capture.
  EXPECT_EQ(s.stdInput, "0");
  EXPECT_EQ(s.stdOutput, h.write);
  EXPECT_EQ(s.stdError, h.write);

  // The pipe's attributes: the structure's size, no security descriptor, and inheritance turned on
  // so the child can receive the write end.
  const std::string sa =
      "sa{" + std::to_string(sizeof(os::SECURITY_ATTRIBUTES)) + ", null, 1}";
  // ComSpec is read into 781 bytes before anything is created. The write end is closed right after
  // the start, so a read sees end of file once the child ends rather than waiting on a writer the
  // parent still holds. Only then is the single 4096-byte read made, and process and thread are
  // each waited for up to 5000 ms before the thread handle, then the process handle, is closed.
  EXPECT_EQ(Steps(), (Lines{"GetEnvironmentVariableA(\"ComSpec\", 781)",
                            "CreatePipe(" + sa + ", 0)",
                            // the child must not hold the read end
                            "SetHandleInformation(" + h.read + ", 0x1, 0x0)",
                            "CreateProcessA()",
                            "CloseHandle(" + h.write + ")",  // before the read
                            "ReadFile(" + h.read + ", 4096, null)",
                            "CloseHandle(" + h.read + ")",
                            "WaitForSingleObject(" + h.process + ", 5000)",
                            "WaitForSingleObject(" + h.thread + ", 5000)",
                            "CloseHandle(" + h.thread + ")",
                            "CloseHandle(" + h.process + ")"}))
      << fake::TraceText();
  // The write end goes before the pipe is even looked at.
  int firstPeek = unit::FirstCall("PeekNamedPipe");
  ASSERT_GE(firstPeek, 0);
  int closeWrite = -1;
  // Finds the last CloseHandle of the write end; as that handle is closed once, it is the only
  // such call.
  for (std::size_t i = 0; i < fake::Trace().size(); ++i)
    if (fake::Trace()[i].name == "CloseHandle" && fake::Trace()[i].args[0] == h.write)
      closeWrite = static_cast<int>(i);
  // If the write end were still open while polling, a child that ends without writing could not be
  // told from a silent one, which the silent-end test relies on.
  EXPECT_LT(closeWrite, firstPeek);
}

TEST_F(Owners, RunCapturedTakesTheFirstBlockUpToItsFirstNul) {
  struct Case {
    const char *what;
    fake::Child child;
    std::string output;
  } cases[] = {
      {"text", fake::Child::WritesAndEnds("hello\r\n"), "hello\r\n"},
      {"nothing", fake::Child::WritesAndEnds(""), ""},
      {"NUL inside", fake::Child::WritesAndEnds(Raw("abc\0def")), "abc"},
      {"NUL first", fake::Child::WritesAndEnds(Raw("\0abc")), ""},
      {"exactly 4096", fake::Child::WritesAndEnds(std::string(4096, 'a')), std::string(4096, 'a')},
      {"more than 4096", fake::Child::WritesAndEnds(std::string(4096, 'a') + "bcd"),
       std::string(4096, 'a')},
      {"second block later", fake::Child{false, {{0, "first"}, {100, "second"}}, 200}, "first"},
      {"first block late but in time", fake::Child{false, {{9000, "late"}}, 9500}, "late"},
  };
  // The rows show that only the first block is read, at most 4096 bytes of it, cut at its first
  // NUL. A block written at 9000 ms still counts because polling lasts about 10000 ms. A second
  // block written 100 ms after the first is never read.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::QueueChild(c.child);
    EXPECT_EQ(RunCaptured("cmd"), c.output);
    // Every handle the call opened is closed again, whatever the child did.
    EXPECT_EQ(fake::OpenHandleCount(), 0);
  }
}

struct InterpreterPathCase {
  const char *what;
  // Whether ComSpec exists at all; when false, comSpec is ignored.
  bool set;
  std::string comSpec;
  bool runs;
};

// The room is 781 bytes: what 260 characters of any code page take in
// UTF-8, so that the UTF-8 build takes every value the other one takes.
std::string Repeated(const std::string &unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// "C:\" is 3 bytes and ".exe" is 4, so 252 c's give 259 characters and 773 give 780 bytes. 774 c's
// give 781 bytes, which leaves no room for the NUL in the 781-byte buffer, so nothing runs. The
// accented row is 3 + 252 × 2 + 4 = 511 bytes for 259 characters.
const InterpreterPathCase kInterpreterPathCases[] = {
    {"unset", false, "", false},
    {"259 characters", true, "C:\\" + std::string(252, 'c') + ".exe", true},
    {"260 characters", true, "C:\\" + std::string(253, 'c') + ".exe", true},
    {"259 accented characters in 511 UTF-8 bytes", true,
     "C:\\" + Repeated("\xC3\xA9", 252) + ".exe", true},
    {"780 bytes", true, "C:\\" + std::string(773, 'c') + ".exe", true},
    {"781 bytes", true, "C:\\" + std::string(774, 'c') + ".exe", false},
    {"900 bytes", true, "C:\\" + std::string(893, 'c') + ".exe", false},
};

class InterpreterPath : public Owners, public ::testing::WithParamInterface<InterpreterPathCase> {};

TEST_P(InterpreterPath, MustFitForRunCaptured) {
  const InterpreterPathCase &c = GetParam();
  if (c.set)
    fake::SetEnv("ComSpec", c.comSpec);
  else
    fake::UnsetEnv("ComSpec");
  fake::QueueChild(fake::Child::WritesAndEnds("out"));
  EXPECT_EQ(RunCaptured("cmd"), c.runs ? "out" : "");
  // ComSpec is read exactly once, even when it is unset or too long.
  EXPECT_EQ(fake::CountOf("GetEnvironmentVariableA"), 1);
  if (c.runs) {
    ASSERT_EQ(fake::StartedChildren().size(), 1u);
    // The interpreter comes from the ComSpec value, not from a fixed path.
    EXPECT_EQ(fake::StartedChildren()[0].commandLine, c.comSpec + " /C \"cmd\"");
  } else {
    EXPECT_EQ(fake::CountOf("CreatePipe"), 0) << "no pipe is made";
    EXPECT_TRUE(fake::StartedChildren().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, InterpreterPath, ::testing::ValuesIn(kInterpreterPathCases),
                         unit::ByWhat());

TEST_F(Owners, RunCapturedLeavesAWriterThatKeepsRunningAfterTheTwoWaits) {
  fake::QueueChild(fake::Child::WritesAndRuns("first block"));
  long long atRead = -1;
  // Notes the virtual clock after the first ReadFile, where the two waits begin.
  fake::After("ReadFile", 1, [&atRead] { atRead = fake::Now(); });
  EXPECT_EQ(RunCaptured("cmd"), "first block");
  EXPECT_EQ(fake::Now() - atRead, 10000) << "two waits of 5000 ms after the read";
  ASSERT_EQ(fake::StartedChildren().size(), 1u);
  EXPECT_TRUE(fake::IsAlive(fake::StartedChildren()[0].pid)) << "nothing ends the child";
  EXPECT_EQ(fake::CountOf("TerminateProcess"), 0);
  const Handles h = HandlesOfTheRun();
  Lines closed;
  for (const fake::Call &c : fake::CallsTo("CloseHandle")) closed.push_back(c.args[0]);
  // Even with the child still alive, all four handles are closed in the usual order: write, read,
  // thread, process.
  EXPECT_EQ(closed, (Lines{h.write, h.read, h.thread, h.process}));
  EXPECT_EQ(fake::OpenHandleCount(), 0);
}

struct SilentChildCase {
  const char *what;
  fake::Child child;
  long long lower, upper;  // virtual milliseconds the call may take
};

// Polling gives up after about 10000 ms, and the upper limit allows 10 ms beyond that. A write at
// 10500 ms comes too late and counts as silence.
const SilentChildCase kSilentChildCases[] = {
    {"never writes, never ends", fake::Child::Silent(), 10000, 10010},
    {"writes only after the bound", fake::Child{false, {{10500, "late"}}, -1}, 10000, 10010},
};

class SilentChild : public Owners, public ::testing::WithParamInterface<SilentChildCase> {};

TEST_P(SilentChild, IsGivenUpOnByRunCaptured) {
  const SilentChildCase &c = GetParam();
  fake::QueueChild(c.child);
  const long long start = fake::Now();
  // Returns empty with no ReadFile: the call gives up after polling alone, so it never blocks on a
  // child that writes nothing.
  EXPECT_EQ(RunCaptured("cmd"), "");
  EXPECT_GE(fake::Now() - start, c.lower);
  EXPECT_LE(fake::Now() - start, c.upper);
  EXPECT_EQ(fake::CountOf("ReadFile"), 0) << "a read would block";
  EXPECT_EQ(fake::CountOf("WaitForSingleObject"), 0) << "the waits are skipped";
  ASSERT_EQ(fake::StartedChildren().size(), 1u);
  EXPECT_TRUE(fake::IsAlive(fake::StartedChildren()[0].pid));
  const Handles h = HandlesOfTheRun();
  Lines closed;
  for (const fake::Call &call : fake::CallsTo("CloseHandle")) closed.push_back(call.args[0]);
  // The handles are all closed in the usual order even though the child keeps running.
  EXPECT_EQ(closed, (Lines{h.write, h.read, h.thread, h.process}));
  EXPECT_EQ(fake::OpenHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Owners, SilentChild, ::testing::ValuesIn(kSilentChildCases),
                         unit::ByWhat());

TEST_F(Owners, RunCapturedOnAChildThatEndsSilentlyReturnsWhenItEnds) {
  // A child that writes nothing and ends at 3000 ms.
  fake::QueueChild(fake::Child{false, {}, 3000});
  const long long start = fake::Now();
  EXPECT_EQ(RunCaptured("cmd"), "");
  EXPECT_GE(fake::Now() - start, 3000);
  EXPECT_LE(fake::Now() - start, 3010) << "no bound to sit out, the waits return at once";
  // Unlike the silent case, both waits are made here, because the child's end was seen.
  EXPECT_EQ(fake::CountOf("WaitForSingleObject"), 2);
}

TEST_F(Owners, RunCapturedWithoutAChild) {
  // The child cannot start: the read end sees no writer at once, and the zero
  // process and thread handles are neither waited for nor closed.
  fake::QueueChild(fake::Child::FailsToStart());
  EXPECT_EQ(RunCaptured("cmd"), "");
  Handles h = HandlesOfTheRun();
  Lines closed;
  for (const fake::Call &c : fake::CallsTo("CloseHandle")) closed.push_back(c.args[0]);
  EXPECT_EQ(closed, (Lines{h.write, h.read}));
  EXPECT_EQ(fake::CountOf("WaitForSingleObject"), 0);
  EXPECT_EQ(fake::OpenHandleCount(), 0);
}

// No pipe: nothing is started and nothing closed.
TEST_F(Owners, RunCapturedWithoutAPipe) {
  fake::FailCall("CreatePipe");
  EXPECT_EQ(RunCaptured("cmd"), "");
  EXPECT_EQ(fake::CountOf("CreateProcessA"), 0);
  EXPECT_EQ(fake::CountOf("CloseHandle"), 0);
  EXPECT_EQ(fake::CountOf("ReadFile"), 0);
}

}  // namespace owners_test
