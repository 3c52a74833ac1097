// The two modes and the launch through the shell.
#include "app/modes.h"

#include <climits>

#include "world.h"

namespace modes_test {

using unit::Lines;
using unit::Messages;

// The program being updated or restarted; the fixtures create it where a case needs it to exist.
const char kHost[] = "C:\\Host\\host.exe";
const char kParentExe[] = "C:\\Parent\\parent.exe";
// The new version's path, which RunUpdateMode moves over kHost.
const char kNew[] = "C:\\Temp\\new.exe";

// The files the shell was asked to open, as the trace renders them.
Lines Opened() {
  Lines files;
  // Argument 2 of each ShellExecuteA call is the file to open, recorded with its quotes, so
  // callers compare against Quoted paths.
  for (const fake::Call &c : fake::CallsTo("ShellExecuteA")) files.push_back(c.args.at(2));
  return files;
}

// Wraps text in double quotes the way the trace renders string arguments:
// Quoted("C:\\Host\\host.exe") gives "\"C:\\Host\\host.exe\"".
std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// ---- LaunchErrorText ------------------------------------------------------------

TEST(LaunchErrorText, EveryCodeByteForByteAndAnyOtherAsUnknown) {
  // Each code is paired with the exact text expected. The table covers 0, 2, 3, 5, 8, 11 and 26 to
  // 32; every other value, including negatives and INT_MIN, must come back as "Unknown error: "
  // followed by the signed decimal.
  struct Case {
    std::int32_t code;
    const char *text;
  } cases[] = {
      {0, "0: The operating system is out of memory or resources."},
      {2, "ERROR_FILE_NOT_FOUND: The specified file was not found."},
      {3, "ERROR_PATH_NOT_FOUND: The specified path was not found."},
      {5, "SE_ERR_ACCESSDENIED: The operating system denied access to the specified file."},
      {8, "SE_ERR_OOM: There was not enough memory to complete the operation."},
      {11, "ERROR_BAD_FORMAT: The .exe file is invalid (non-Microsoft Win32 .exe or error in "
           ".exe image)."},
      {26, "SE_ERR_SHARE: A sharing violation occurred."},
      {27, "SE_ERR_ASSOCINCOMPLETE: The file name association is incomplete or invalid."},
      {28, "SE_ERR_DDETIMEOUT: The DDE transaction could not be completed because the request "
           "timed out."},
      {29, "SE_ERR_DDEFAIL: The DDE transaction failed."},
      {30, "SE_ERR_DDEBUSY: The Dynamic Data Exchange (DDE) transaction could not be completed "
           "because other DDE transactions were being processed."},
      {31, "SE_ERR_NOASSOC: There is no application associated with the given file name "
           "extension. This error will also be returned if you attempt to print a file that is "
           "not printable."},
      {32, "SE_ERR_DLLNOTFOUND: The specified dynamic-link library (DLL) was not found."},
      // Gaps of the table, its neighbours and the signed extremes.
      {1, "Unknown error: 1"},
      {4, "Unknown error: 4"},
      {25, "Unknown error: 25"},
      {33, "Unknown error: 33"},
      {-5, "Unknown error: -5"},
      {-1, "Unknown error: -1"},
      {INT_MIN, "Unknown error: -2147483648"},
      {INT_MAX, "Unknown error: 2147483647"},
  };
  // Streaming the code names the failing case, since the loop has no test name of its own.
  for (const Case &c : cases) EXPECT_EQ(LaunchErrorText(c.code), c.text) << "code " << c.code;
}

// ---- OpenWithShell ----------------------------------------------------------------

class Modes : public unit::LoggedWorld {};

TEST_F(Modes, OpenWithShellPassesOpenAndEmptyTextsAndGivesTheSignedResult) {
  // The spaces and the ampersand check that the name reaches the shell as one argument, unchanged.
  const std::string file = "C:\\Program Files\\My App\\app & co.exe";
  struct Case {
    // The shell result is pointer-sized, while OpenWithShell returns a signed 32-bit value; -5 and
    // 0 must come through as -5 and 0.
    std::intptr_t shell;
    std::int32_t expected;
  } cases[] = {{42, 42}, {33, 33}, {32, 32}, {2, 2}, {0, 0}, {-5, -5}};
  // All six results are queued before any call; the fake hands them out in order, one per call.
  for (const Case &c : cases) fake::QueueShellResult(c.shell);
  for (const Case &c : cases) EXPECT_EQ(OpenWithShell(file), c.expected);
  // With the queue empty the fake answers 42, which is above 32 and so counts as a success in the
  // restart cases.
  EXPECT_EQ(OpenWithShell(""), 42) << "the fake's answer once the queue is empty";

  const std::vector<fake::Call> calls = fake::CallsTo("ShellExecuteA");
  // Six queued calls plus the empty-name call make seven.
  ASSERT_EQ(calls.size(), 7u);
  // The arguments are a null window, the "open" verb, the file, empty parameters, an empty
  // directory and show command 1.
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(calls[i].args, (Lines{"null", "\"open\"", Quoted(file), "\"\"", "\"\"", "1"}));
  // An empty name is an empty text, not a null pointer; so are parameters and
  // directory.
  EXPECT_EQ(calls[6].args, (Lines{"null", "\"open\"", "\"\"", "\"\"", "\"\"", "1"}));
  EXPECT_TRUE(Messages().empty()) << "the launch itself logs nothing";
}

// ---- RunRestartMode -----------------------------------------------------------------

struct RestartCase {
  const char *name;
  // Passed to RunRestartMode as the file to start.
  std::string restartFile;
  // Stored in ParentFileName() before the run; it is the substitute used when restartFile is
  // missing, empty or a directory.
  std::string parentFileName;
  // The full expected log; its last line is the outcome, logged after the launch.
  Lines log;
  // The one path expected to reach the shell, unquoted.
  std::string opened;
};

// Lets gtest print a case by its name rather than dumping the struct.
void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

class RestartChoice : public unit::LoggedWorld, public ::testing::WithParamInterface<RestartCase> {
 protected:
  void SetUp() override {
    LoggedWorld::SetUp();
    fake::AddFile(kHost, "app");
    fake::AddFile(kParentExe, "parent");
    // A directory at a path given as the restart file must be treated like a missing file.
    fake::AddDirectory("C:\\Host\\Plugins");
    // 1979 lies before the DOS date range. The case below shows that such a file still counts as
    // present.
    fake::AddFile("C:\\Host\\ancient.exe").lastWrite = fake::FileTime(1979, 12, 31, 12);
  }
};

TEST_P(RestartChoice, LogsAndOpensTheChosenFile) {
  const RestartCase &c = GetParam();
  // ParentFileName() returns a reference, so this assignment sets the value RunRestartMode reads.
  ParentFileName() = c.parentFileName;
  Lines atLaunch;
  // Snapshots the log right after the first ShellExecuteA call, to separate what was logged before
  // the launch from what was logged after it.
  fake::After("ShellExecuteA", 1, [&atLaunch] { atLaunch = Messages(); });
  RunRestartMode(c.restartFile);
  EXPECT_EQ(Messages(), c.log);
  EXPECT_EQ(atLaunch, Lines(c.log.begin(), c.log.end() - 1))
      << "the choice is logged before the launch, the outcome after it";
  EXPECT_EQ(Opened(), Lines{Quoted(c.opened)}) << "exactly one launch";
  EXPECT_EQ(ParentFileName(), c.parentFileName) << "only read, never changed";
}

// The tail of the substitution warning, which follows "WARNING: file: " and the requested path.
const char kWarnParent[] = " does not exist, substituting: C:\\Parent\\parent.exe";

// Substitution happens only when the parent name is non-empty. With an empty parent, a missing or
// empty restart file is opened as given and no warning is logged.
INSTANTIATE_TEST_SUITE_P(
    Choices, RestartChoice,
    ::testing::Values(
        RestartCase{"PresentFile", kHost, kParentExe,
                    {" Restarting: C:\\Host\\host.exe", "SUCCESS: Update Complete."}, kHost},
        RestartCase{"PresentFileNoParent", kHost, "",
                    {" Restarting: C:\\Host\\host.exe", "SUCCESS: Update Complete."}, kHost},
        RestartCase{"EmptyFileParentKnown", "", kParentExe,
                    {" Restarting: ",
                     "WARNING: file:  does not exist, substituting: C:\\Parent\\parent.exe",
                     "SUCCESS: Update Complete."},
                    kParentExe},
        RestartCase{"MissingFileParentKnown", "C:\\Host\\gone.exe", kParentExe,
                    {" Restarting: C:\\Host\\gone.exe",
                     std::string("WARNING: file: C:\\Host\\gone.exe") + kWarnParent,
                     "SUCCESS: Update Complete."},
                    kParentExe},
        RestartCase{"DirectoryParentKnown", "C:\\Host\\Plugins", kParentExe,
                    {" Restarting: C:\\Host\\Plugins",
                     std::string("WARNING: file: C:\\Host\\Plugins") + kWarnParent,
                     "SUCCESS: Update Complete."},
                    kParentExe},
        // A date that DOS cannot hold (1970, say) is still a file's date:
        // the file is there, and it is the one started.
        RestartCase{"UndatableFileParentKnown", "C:\\Host\\ancient.exe", kParentExe,
                    {" Restarting: C:\\Host\\ancient.exe", "SUCCESS: Update Complete."},
                    "C:\\Host\\ancient.exe"},
        RestartCase{"MissingFileNoParent", "C:\\Host\\gone.exe", "",
                    {" Restarting: C:\\Host\\gone.exe", "SUCCESS: Update Complete."},
                    "C:\\Host\\gone.exe"},
        RestartCase{"BothEmpty", "", "", {" Restarting: ", "SUCCESS: Update Complete."}, ""}),
    [](const ::testing::TestParamInfo<RestartCase> &info) { return std::string(info.param.name); });

// Shell results above 32 end with the success line. Results of 32 and below, including 0 and
// negatives, end with "ERROR: " plus LaunchErrorText of the result.
TEST_F(Modes, RestartLaunchResultDecidesTheClosingLine) {
  fake::AddFile(kHost, "app");
  struct Case {
    std::intptr_t result;
    const char *last;
  } cases[] = {
      {42, "SUCCESS: Update Complete."},
      {33, "SUCCESS: Update Complete."},
      {32, "ERROR: SE_ERR_DLLNOTFOUND: The specified dynamic-link library (DLL) was not found."},
      {2, "ERROR: ERROR_FILE_NOT_FOUND: The specified file was not found."},
      {31, "ERROR: SE_ERR_NOASSOC: There is no application associated with the given file name "
           "extension. This error will also be returned if you attempt to print a file that is "
           "not printable."},
      {0, "ERROR: 0: The operating system is out of memory or resources."},
      {4, "ERROR: Unknown error: 4"},
      {-5, "ERROR: Unknown error: -5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.result);
    // Clearing the log and the trace on each pass keeps Messages and Opened to this pass's run
    // alone.
    fake::RemoveFile(unit::kUpdateLog);
    fake::ClearTrace();
    fake::QueueShellResult(c.result);
    RunRestartMode(kHost);
    EXPECT_EQ(Messages(), (Lines{" Restarting: C:\\Host\\host.exe", c.last}));
    EXPECT_EQ(Opened(), Lines{Quoted(kHost)}) << "a failed launch is not retried";
  }
}

// ---- RunUpdateMode ------------------------------------------------------------------

class UpdateMode : public unit::UpdateWorld {
 protected:
  // The temporary name the swap was given: the directory and prefix it asked
  // for, then the fake's first unique number.
  static std::string TempFile() {
    // GetTempFileNameA's first two arguments are the directory and the prefix, recorded with
    // quotes.
    std::vector<fake::Call> calls = fake::CallsTo("GetTempFileNameA");
    if (calls.empty()) return "<no temporary file>";
    auto bare = [](const std::string &quoted) { return quoted.substr(1, quoted.size() - 2); };
    // The fake's first unique number is rendered as "0001.tmp" after the prefix.
    return bare(calls[0].args[0]) + bare(calls[0].args[1]) + "0001.tmp";
  }
  // The log as it stood when the shell was asked to open the target.
  void WatchLaunch() {
    // Hooks only the first ShellExecuteA call, so this must be called before RunUpdateMode.
    fake::After("ShellExecuteA", 1, [this] { atLaunch_ = Messages(); });
  }
  Lines atLaunch_;
};

TEST_F(UpdateMode, SuccessfulRunLogsInOrderAndStartsTheTargetOnce) {
  WatchLaunch();
  RunUpdateMode(kHost, kNew);
  const std::string temp = TempFile();
  // The temporary name must lie in the target's own directory.
  EXPECT_EQ(temp.compare(0, 8, "C:\\Host\\"), 0) << temp;
  // The swap order is: target renamed aside, new file renamed onto the target, the set-aside file
  // deleted, then the launch and the closing line.
  const Lines expected = {" Updating: C:\\Temp\\new.exe, C:\\Host\\host.exe",
                          "SUCCESS: Renamed: C:\\Host\\host.exe to " + temp,
                          "SUCCESS: Renamed: C:\\Temp\\new.exe to: C:\\Host\\host.exe",
                          "SUCCESS: Deleted old file: " + temp,
                          " Starting: C:\\Host\\host.exe",
                          "SUCCESS: Update complete."};
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(atLaunch_, Lines(expected.begin(), expected.end() - 1))
      << "the shell is asked after the Starting line and before the closing one";
  EXPECT_EQ(Opened(), Lines{Quoted(kHost)});
  EXPECT_EQ(fake::Content(kHost), "new program");
  EXPECT_FALSE(fake::Exists(kNew));
}

struct FailedSwapCase {
  const char *what;
  // Run before RunUpdateMode to make one step of the swap fail.
  void (*arrange)();
  // The lines expected between the Updating line and the failure notice.
  Lines swapLines;  // "{TMP}" stands for the temporary name
};

// One failure per step: the new file missing, the target held with only read sharing so it cannot
// be renamed, and the new file refusing to move after the target was already renamed aside.
const FailedSwapCase kFailedSwapCases[] = {
    {"new file missing",
     [] { fake::RemoveFile(kNew); },
     {" ERROR: C:\\Temp\\new.exe does not exist."}},
    {"target held open",
     [] { fake::FindFile(kHost)->HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ); },
     {"ERROR: Cant rename file: C:\\Host\\host.exe to {TMP}"}},
    {"new file cannot be moved in",
     [] { fake::FindFile(kNew)->denyMove = true; },
     {"SUCCESS: Renamed: C:\\Host\\host.exe to {TMP}",
      "ERROR: Cant rename: C:\\Temp\\new.exe to: C:\\Host\\host.exe"}},
};

class FailedSwap : public UpdateMode, public ::testing::WithParamInterface<FailedSwapCase> {};

TEST_P(FailedSwap, StillStartsTheTargetAndCloses) {
  const FailedSwapCase &c = GetParam();
  c.arrange();
  WatchLaunch();
  RunUpdateMode(kHost, kNew);
  Lines expected = {" Updating: C:\\Temp\\new.exe, C:\\Host\\host.exe"};
  // Each line is taken by copy so the replacement leaves the shared case table untouched; 5 is the
  // length of "{TMP}".
  for (std::string line : c.swapLines) {
    std::string::size_type at = line.find("{TMP}");
    if (at != std::string::npos) line.replace(at, 5, TempFile());
    expected.push_back(line);
  }
  // Wherever the swap failed, the same three closing lines follow.
  expected.push_back(" Update failed - attempting restart of original app.");
  expected.push_back(" Starting: C:\\Host\\host.exe");
  expected.push_back("SUCCESS: Update complete.");
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(atLaunch_, Lines(expected.begin(), expected.end() - 1));
  EXPECT_EQ(Opened(), Lines{Quoted(kHost)}) << "the old target is started";
  // Even when the target had already been renamed aside, the old program is back at its path.
  EXPECT_EQ(fake::Content(kHost), "old program");
  // No failure path may leave a file handle open.
  EXPECT_EQ(fake::OpenHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(UpdateMode, FailedSwap, ::testing::ValuesIn(kFailedSwapCases),
                         unit::ByWhat());

struct FailedLaunchCase {
  const char *what;
  void (*arrange)();
};

// Two results the restart mode treats as errors, plus a shell call that fails outright.
const FailedLaunchCase kFailedLaunchCases[] = {
    {"shell answers 2", [] { fake::QueueShellResult(2); }},
    {"shell answers 32", [] { fake::QueueShellResult(32); }},
    {"shell call fails", [] { fake::FailCall("ShellExecuteA"); }},
};

class FailedLaunch : public UpdateMode, public ::testing::WithParamInterface<FailedLaunchCase> {};

TEST_P(FailedLaunch, LogsNoError) {
  const FailedLaunchCase &c = GetParam();
  c.arrange();
  RunUpdateMode(kHost, kNew);
  const Lines log = Messages();
  // Six lines, the same count as a successful update run.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4], " Starting: C:\\Host\\host.exe");
  EXPECT_EQ(log[5], "SUCCESS: Update complete.");
  // Unlike the restart mode, the update mode logs nothing about the launch outcome.
  for (const std::string &line : log) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  // The target is asked for exactly once, with no retry after a failed launch.
  EXPECT_EQ(Opened(), Lines{Quoted(kHost)}) << "not retried";
}

INSTANTIATE_TEST_SUITE_P(UpdateMode, FailedLaunch, ::testing::ValuesIn(kFailedLaunchCases),
                         unit::ByWhat());

}  // namespace modes_test
