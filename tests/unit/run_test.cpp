// One whole run of the updater up to the hand-over to a mode.
#include "app/run.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "app/run_lock.h"

#include "world.h"

namespace run_test {

using unit::Join;
using unit::Lines;
using unit::Messages;

const os::DWORD kParent = 1200;
const char kHost[] = "C:\\Host\\host.exe";
const char kInnocent[] = "C:\\Other\\innocent.exe";
const Lines kStart = {"RUNNING UPDATE", "SUCCESS: Got parent process filename: C:\\Host\\host.exe"};

class Run : public unit::LoggedWorld {
 protected:
  void SetUp() override {
    LoggedWorld::SetUp();
    // The previous run's, an hour before this one was started.
    fake::AddFile(unit::kUpdateLog, "line of the previous run\r\n").lastWrite =
        fake::FileTime(2026, 1, 15, 11, 0, 0);
    fake::AddFile(kHost, "host program");
    parent_ = &fake::AddParent(kParent, kHost);
    parent_->endsAfterWaits = 1;
  }
  static void RunWith(const std::string &commandLine) {
    fake::SetCommandLine(commandLine);
    RunUpdater(ReadRun());
  }
  static int Count(const std::string &name) { return fake::CountOf(name); }
  fake::Process *parent_ = nullptr;
};

class InvalidArguments : public Run, public ::testing::WithParamInterface<const char *> {};

TEST_P(InvalidArguments, EndTheRunAfterThreeLines) {
  RunWith(GetParam());
  EXPECT_EQ(Messages(), Join(kStart, {"ERROR: Invalid Parameters specified. Exiting."}));
  EXPECT_EQ(Count("WaitForSingleObject"), 0) << "the parent is not waited for";
  EXPECT_EQ(Count("TerminateProcess"), 0);
  EXPECT_EQ(Count("ShellExecuteA"), 0);
  EXPECT_EQ(Count("GetTempFileNameA") + Count("MoveFileExA") + Count("DeleteFileA"), 0);
  EXPECT_TRUE(fake::IsAlive(kParent));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, InvalidArguments,
    ::testing::Values("updater.exe", "\"C:\\App\\updater.exe\"", "updater.exe   \t",
                      "updater.exe C:\\Host\\host.exe", "updater.exe restart",
                      "updater.exe Restart", "updater.exe RESTARTS",
                      // The pair is passed over, so the path becomes argument 1 alone.
                      "updater.exe \"\" C:\\Temp\\new.exe",
                      "updater.exe \"\" \"\""),
    unit::ByPrinted());

TEST_F(Run, RestartAloneIsValidWithAnEmptyRestartFile) {
  RunWith("updater.exe RESTART");
  EXPECT_EQ(Messages(),
            Join(kStart, {"Parameters: Param(0) = C:\\App\\updater.exe Param(1) = RESTART Param(2) = ",
                          "Waiting for process ppid: 1200",
                          "SUCCESS: Process 1200 closed normally in 0 ms.", " Restarting: ",
                          "WARNING: file:  does not exist, substituting: C:\\Host\\host.exe",
                          "SUCCESS: Update Complete."}));
  ASSERT_EQ(Count("ShellExecuteA"), 1);
  EXPECT_EQ(fake::CallsTo("ShellExecuteA")[0].args,
            (Lines{"null", "\"open\"", "\"C:\\Host\\host.exe\"", "\"\"", "\"\"", "1"}));
}

// A restart of the host's file whose host ends in its first wait.
const Lines kRestarted =
    Join(kStart, {"Parameters: Param(0) = C:\\App\\updater.exe Param(1) = RESTART "
                  "Param(2) = C:\\Host\\host.exe",
                  "Waiting for process ppid: 1200", "SUCCESS: Process 1200 closed normally in 0 ms.",
                  " Restarting: C:\\Host\\host.exe", "SUCCESS: Update Complete."});

TEST_F(Run, RestartWithAFileRestartsIt) {
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  EXPECT_EQ(Messages(), kRestarted);
}

TEST_F(Run, LowerCaseRestartSelectsUpdateMode) {
  RunWith("updater.exe restart C:\\Temp\\new.exe");
  Lines lines = Messages();
  ASSERT_GE(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "Parameters: Param(0) = C:\\App\\updater.exe Param(1) = restart "
                      "Param(2) = C:\\Temp\\new.exe");
  EXPECT_EQ(lines[5], " Updating: C:\\Temp\\new.exe, restart");
  for (const std::string &line : lines) EXPECT_EQ(line.find(" Restarting: "), std::string::npos);
}

TEST_F(Run, ParametersLineShowsTwoArgumentsAsGiven) {
  fake::SetModulePath("C:\\Program Files\\App\\updater.exe");
  RunWith("upd \"C:\\Program Files\\Host\\host.exe\" \"C:\\Temp\\new host.exe\" third "
          "\"fourth arg\"");
  Lines lines = Messages("C:\\Program Files\\App\\updatelog.txt");
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "Parameters: Param(0) = C:\\Program Files\\App\\updater.exe "
                      "Param(1) = C:\\Program Files\\Host\\host.exe "
                      "Param(2) = C:\\Temp\\new host.exe");
  EXPECT_EQ(lines[3], "Waiting for process ppid: 1200");
  for (const std::string &line : lines) EXPECT_EQ(line.find("third"), std::string::npos) << line;
}

TEST_F(Run, ParentLookedUpBeforeTheLogIsStartedAndOnlyOnce) {
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  int snapshot = unit::FirstCall("CreateToolhelp32Snapshot");
  int search = unit::FirstCall("FindFirstFileA");
  ASSERT_GE(snapshot, 0);
  EXPECT_LT(snapshot, search);
  EXPECT_EQ(Count("CreateToolhelp32Snapshot"), 1);
}

TEST_F(Run, SharedLogGetsTheSameLines) {
  fake::AddFile(unit::kSharedLog, "host\r\n");
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  Lines own = Messages();
  Lines shared = Messages(unit::kSharedLog, "  *Update* ");
  ASSERT_FALSE(shared.empty());
  EXPECT_EQ(shared.front(), "<no stamp>host");
  shared.erase(shared.begin());
  EXPECT_EQ(shared, own);
}

TEST_F(Run, ParentEndedBeforeTheWait) {
  parent_->endsAfterWaits = 0;
  fake::After("GetModuleFileNameExA", 1, [] { fake::FindProcess(kParent)->alive = false; });
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  EXPECT_EQ(Messages(),
            Join(kStart, {"Parameters: Param(0) = C:\\App\\updater.exe Param(1) = RESTART "
                          "Param(2) = C:\\Host\\host.exe",
                          "Waiting for process ppid: 1200", "SUCCESS: Process 1200 already dead.",
                          " Restarting: C:\\Host\\host.exe", "SUCCESS: Update Complete."}));
  EXPECT_EQ(Count("WaitForSingleObject"), 0);
  EXPECT_EQ(Count("TerminateProcess"), 0);
}

TEST_F(Run, ParentEndingInTheThirdSlice) {
  parent_->endsAfterWaits = 3;
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  Lines lines = Messages();
  ASSERT_GE(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[4], "SUCCESS: Process 1200 closed normally in 400 ms.");
  EXPECT_EQ(lines[5], " Restarting: C:\\Host\\host.exe");
}

// The host quits exactly while the updater works, and its id may at once go
// to an unrelated program.  Wherever that happens, the younger program is
// treated as a process that cannot be opened: its path is not logged or
// started, it is not waited for, and it is never ended.
const std::string kParametersOfNoFile =
    "Parameters: Param(0) = C:\\App\\updater.exe Param(1) = RESTART Param(2) = ";
const Lines kSubstituted = {
    " Restarting: ", "WARNING: file:  does not exist, substituting: C:\\Host\\host.exe",
    "SUCCESS: Update Complete."};

struct TakenOverCase {
  const char *when;
  const char *hookAfter;  // the call after whose nth instance the id changes hands
  int nth;
  bool lingers;  // the old parent outlives the 15 s wait
  Lines log;
};

const TakenOverCase kTakenOvers[] = {
    {"between the lookup and the path",
     "GetProcessTimes",
     2,
     false,
     {"RUNNING UPDATE", "ERROR: Unable to get parent process filename", kParametersOfNoFile,
      "Waiting for process ppid: 1200", "SUCCESS: Process 1200 already dead.",
      " Restarting: ", "SUCCESS: Update Complete."}},
    {"between the path and the wait", "GetModuleFileNameExA", 1, false,
     Join(Join(kStart, {kParametersOfNoFile, "Waiting for process ppid: 1200",
                        "SUCCESS: Process 1200 already dead."}),
          kSubstituted)},
    {"between the 15 s wait and the forced end", "WaitForSingleObject", 76, true,
     Join(Join(kStart, {kParametersOfNoFile, "Waiting for process ppid: 1200",
                        "15 seconds passed.. Application still running. Forcing Termination...",
                        "SUCCESS: Process 1200 already dead."}),
          kSubstituted)},
};

class ParentsIdTakenOver : public Run, public ::testing::WithParamInterface<TakenOverCase> {};

TEST_P(ParentsIdTakenOver, ByAYoungerProgramWhichIsNeverTouched) {
  const TakenOverCase &c = GetParam();
  if (c.lingers) parent_->endsAfterWaits = 0;
  fake::Process *younger = nullptr;
  fake::After(c.hookAfter, c.nth, [&younger] { younger = &fake::ReuseId(kParent, kInnocent); });
  RunWith("updater.exe RESTART");
  ASSERT_NE(younger, nullptr) << "the id never changed hands";
  EXPECT_EQ(Messages(), c.log);
  EXPECT_TRUE(younger->alive);
  EXPECT_EQ(younger->terminateCalls, 0);
  EXPECT_EQ(younger->waits, 0);
  EXPECT_EQ(Count("TerminateProcess"), 0);
  for (const fake::Call &call : fake::CallsTo("ShellExecuteA"))
    EXPECT_NE(call.args.at(2), std::string("\"") + kInnocent + "\"");
  EXPECT_EQ(fake::OpenHandleCount(), 0) << ::testing::PrintToString(fake::OpenHandles());
}

INSTANTIATE_TEST_SUITE_P(Run, ParentsIdTakenOver, ::testing::ValuesIn(kTakenOvers),
                         [](const ::testing::TestParamInfo<TakenOverCase> &info) {
                           return unit::CaseName(info.param.when);
                         });

const Lines kWaiting = {
    "Parameters: Param(0) = C:\\App\\updater.exe Param(1) = RESTART Param(2) = C:\\Host\\host.exe",
    "Waiting for process ppid: 1200",
    "15 seconds passed.. Application still running. Forcing Termination...",
    "Terminating parent process: 1200"};

TEST_F(Run, LingeringParentIsEndedByForce) {
  parent_->endsAfterWaits = 0;
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  EXPECT_EQ(Messages(), Join(Join(kStart, kWaiting),
                             {"SUCCESS: Process 1200 already dead.",
                              " Restarting: C:\\Host\\host.exe", "SUCCESS: Update Complete."}));
  EXPECT_EQ(Count("WaitForSingleObject"), 76);
  ASSERT_EQ(Count("TerminateProcess"), 1);
  EXPECT_EQ(fake::CallsTo("TerminateProcess")[0].args[1], "0");
  EXPECT_TRUE(fake::FindProcess(kParent)->terminated);
}

TEST_F(Run, LingeringParentClosingInTheSecondWait) {
  parent_->endsAfterWaits = 76 + 4;
  parent_->survivesTerminate = true;
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  EXPECT_EQ(Messages(), Join(Join(kStart, kWaiting),
                             {"SUCCESS: Process 1200 closed normally in 600 ms.",
                              " Restarting: C:\\Host\\host.exe", "SUCCESS: Update Complete."}));
  EXPECT_EQ(Count("WaitForSingleObject"), 80);
}

TEST_F(Run, ParentRefusingToDieEndsTheRunWithNothingTouched) {
  parent_->endsAfterWaits = 0;
  parent_->survivesTerminate = true;
  fake::AddFile("C:\\Temp\\new.exe", "new program");
  long long start = fake::Now();
  RunWith("updater.exe C:\\Host\\host.exe C:\\Temp\\new.exe");
  EXPECT_EQ(Messages(),
            Join(kStart, {"Parameters: Param(0) = C:\\App\\updater.exe Param(1) = C:\\Host\\host.exe "
                          "Param(2) = C:\\Temp\\new.exe",
                          "Waiting for process ppid: 1200",
                          "15 seconds passed.. Application still running. Forcing Termination...",
                          "Terminating parent process: 1200",
                          "ERROR: Process 1200 refuses to die after 10 seconds. Exiting !",
                          "ERROR: Update Failed."}));
  EXPECT_EQ(Count("WaitForSingleObject"), 76 + 51);
  EXPECT_EQ(fake::Now() - start, 200LL * (76 + 51));
  EXPECT_EQ(Count("ShellExecuteA"), 0);
  EXPECT_EQ(Count("GetTempFileNameA") + Count("MoveFileExA") + Count("DeleteFileA"), 0);
  EXPECT_EQ(fake::Content(kHost), "host program");
  EXPECT_EQ(fake::Content("C:\\Temp\\new.exe"), "new program");
}

TEST_F(Run, NoParentGoesOnWithIdZero) {
  fake::Own().ppid = 0;
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  EXPECT_EQ(Messages(), (Lines{"RUNNING UPDATE", "ERROR: Unable to get parent process filename",
                               "Parameters: Param(0) = C:\\App\\updater.exe Param(1) = RESTART "
                               "Param(2) = C:\\Host\\host.exe",
                               "Waiting for process ppid: 0", "SUCCESS: Process 0 already dead.",
                               " Restarting: C:\\Host\\host.exe", "SUCCESS: Update Complete."}));
  EXPECT_EQ(Count("TerminateProcess"), 0);
}

TEST_F(Run, WithoutToolHelpEveryRequestLooksAgain) {
  fake::SetSnapshotMode(fake::SnapshotMode::Unavailable);
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  Lines lines = Messages();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "ERROR: Unable to get parent process filename");
  EXPECT_EQ(lines[3], "Waiting for process ppid: 0");
  EXPECT_EQ(lines[4], "SUCCESS: Process 0 already dead.");
  // The two requests of the start and the one behind the "already dead" line.
  EXPECT_EQ(Count("CreateToolhelp32Snapshot"), 3);
  EXPECT_TRUE(fake::IsAlive(kParent));
}

// ---- what a run asks of the system once ------------------------------------------

// Whatever way the run goes, it asks once for its own path (where the logs,
// the lock and the owner tool lie), for the logs' code page (the registry,
// under UTF-8 8-bit calls) and for its command line; a second ask would
// only repeat the answer, a handful of times for every line.
struct OnceCase {
  const char *what;
  std::string commandLine;
  std::function<void()> arrange;
  std::string lastLine;
  std::size_t toolRuns = 0;
};

void PrintTo(const OnceCase &c, std::ostream *os) { *os << c.what; }

const OnceCase kOnceCases[] = {
    {"Restart", "updater.exe RESTART C:\\Host\\host.exe", [] {}, "SUCCESS: Update Complete."},
    {"FileUpdate", "updater.exe C:\\Host\\host.exe C:\\Temp\\new.exe",
     [] { fake::AddFile("C:\\Temp\\new.exe", "new program"); }, "SUCCESS: Update complete."},
    // The owner tool beside the updater, asked for what holds the target.
    {"HeldTarget", "updater.exe C:\\Host\\host.exe C:\\Temp\\new.exe",
     [] {
       fake::AddFile("C:\\Temp\\new.exe", "new program");
       fake::AddFile("C:\\App\\handle.exe", "tool");
       fake::FindFile(kHost)->HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ);
       fake::QueueChild(fake::Child::WritesAndEnds(unit::kBanner + "No matching handles found.\r\n"));
     },
     "SUCCESS: Update complete.", 1},
    {"InvalidArguments", "updater.exe C:\\Host\\host.exe", [] {},
     "ERROR: Invalid Parameters specified. Exiting."},
};

class AskedOnce : public Run, public ::testing::WithParamInterface<OnceCase> {};

TEST_P(AskedOnce, OwnPathCodePageAndCommandLine) {
  const OnceCase &c = GetParam();
  fake::SetActiveCodePage(os::CP_UTF8);
  fake::SetRegistryAcp("1252");
  c.arrange();
  fake::ClearTrace();
  RunWith(c.commandLine);
  const Lines lines = Messages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), c.lastLine) << ::testing::PrintToString(lines);
  if (lines.size() > 3) {
    EXPECT_EQ(lines[2].rfind("Parameters: Param(0) = C:\\App\\updater.exe ", 0), 0u) << lines[2];
  }
  EXPECT_EQ(fake::StartedChildren().size(), c.toolRuns) << "the owner tool";
  EXPECT_EQ(Count("GetModuleFileNameA"), 1) << fake::TraceText();
  EXPECT_EQ(Count("RegOpenKeyExA"), 1) << fake::TraceText();
  EXPECT_EQ(Count("GetCommandLineA"), 1) << fake::TraceText();
  EXPECT_EQ(Count("CreateToolhelp32Snapshot"), 1) << "a found parent is kept";
}

INSTANTIATE_TEST_SUITE_P(Run, AskedOnce, ::testing::ValuesIn(kOnceCases),
                         [](const ::testing::TestParamInfo<OnceCase> &info) {
                           return std::string(info.param.what);
                         });

// What a run kept is what its logs and its lock go by: the module's path
// read once as the run starts stands for the whole run.
TEST_F(Run, TheLogsStayWhereTheRunFoundItself) {
  fake::AddDirectory("D:\\");
  fake::AddDirectory("D:\\Elsewhere");
  fake::SetModulePath("C:\\App\\updater.exe");
  fake::After("GetModuleFileNameA", 1, [] { fake::SetModulePath("D:\\Elsewhere\\updater.exe"); });
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  EXPECT_EQ(Messages().back(), "SUCCESS: Update Complete.");
  EXPECT_FALSE(fake::Exists("D:\\Elsewhere\\updatelog.txt"));
}

// ---- one run at a time ----------------------------------------------------------

const char kLock[] = "C:\\App\\updatelog.lock";
// What a run's stamp writes: 20 digits.
const char kStamp[] = "01234567890123456789";
const char kBusyLog[] = "C:\\App\\updatelog.busy.txt";

// Position in the trace of the first call of name whose first argument is
// the quoted text, or -1.
int FirstCallOn(const std::string &name, const std::string &first) {
  const std::vector<fake::Call> &trace = fake::Trace();
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].name == name && !trace[i].args.empty() && trace[i].args[0] == "\"" + first + "\"")
      return static_cast<int>(i);
  return -1;
}

TEST_F(Run, HoldsALockSharingNothingFromBeforeItsFirstLineToItsEnd) {
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  const int lock = FirstCallOn("CreateFileA", kLock);
  ASSERT_GE(lock, 0) << fake::TraceText();
  const fake::Call &open = fake::Trace()[lock];
  EXPECT_EQ(open.args[1], "0xC0000000");  // reading and writing
  EXPECT_EQ(open.args[2], "0x0") << "shares nothing";
  EXPECT_LT(lock, FirstCallOn("CreateFileA", unit::kUpdateLog));
  // Given back only after the last line: the last CloseHandle is the lock's.
  const std::string handle = open.result;
  const std::vector<fake::Call> closes = fake::CallsTo("CloseHandle");
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ(closes.back().args.at(0), handle);
  EXPECT_EQ(Messages().back(), "SUCCESS: Update Complete.");
  EXPECT_FALSE(fake::Exists(kBusyLog));
}

// A run that finds another run's lock, or the log written since its start
// (another run did the work while this one was on its way to the lock),
// touches nothing: no wait, no file, no start, neither log; one line in a
// log of its own says why.
struct Busy {
  const char *what;
  void (*arrange)();
};

const Busy kBusy[] = {
    {"the lock held",
     [] { fake::AddFile(kLock).HeldBy(os::GENERIC_READ | os::GENERIC_WRITE, 0); }},
    {"the lock stamped since the start",
     [] {
       fake::Own().creation = fake::FileTime(2026, 1, 15, 11, 59, 0);
       // The run's that did the work, free again.
       fake::AddFile(kLock, kStamp).lastWrite = fake::FileTime(2026, 1, 15, 12, 0, 0);
     }},
};

class SecondRun : public Run, public ::testing::WithParamInterface<Busy> {};

TEST_P(SecondRun, TouchesNothingAndWritesOneLineOfItsOwn) {
  GetParam().arrange();
  fake::AddFile(unit::kSharedLog, "host\r\n");
  fake::AddFile("C:\\Temp\\new.exe", "new program");
  const std::vector<std::string> before = fake::Paths();
  const std::string log = fake::Content(unit::kUpdateLog);
  RunWith("updater.exe C:\\Host\\host.exe C:\\Temp\\new.exe");
  EXPECT_EQ(Messages(kBusyLog), (Lines{"ERROR: Another run of the updater is at work. Exiting. "
                                       "Param(1) = C:\\Host\\host.exe Param(2) = C:\\Temp\\new.exe"}));
  std::vector<std::string> after = fake::Paths();
  after.erase(std::remove(after.begin(), after.end(), kBusyLog), after.end());
  EXPECT_EQ(after, before);
  EXPECT_EQ(fake::Content(unit::kUpdateLog), log);
  EXPECT_EQ(fake::Content(unit::kSharedLog), "host\r\n");
  EXPECT_EQ(fake::Content(kHost), "host program");
  EXPECT_EQ(Count("WaitForSingleObject") + Count("TerminateProcess") + Count("ShellExecuteA") +
                Count("MoveFileExA") + Count("GetTempFileNameA") + Count("DeleteFileA") +
                Count("CreateProcessA"),
            0);
  EXPECT_TRUE(fake::IsAlive(kParent));
}

INSTANTIATE_TEST_SUITE_P(Run, SecondRun, ::testing::ValuesIn(kBusy), unit::ByWhat());

// A lock that no run of the user's can be holding keeps no run out: one
// that someone else planted and holds open, or one that cannot be opened.
struct UnheldLock {
  const char *what;
  void (*plant)();
};

const UnheldLock kUnheldLocks[] = {
    {"another user's file, held open",
     [] {
       fake::AddFile(kLock).HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ).owner =
           FileOwner::Other;
     }},
    {"a file whose owner cannot be read, held open",
     [] {
       fake::AddFile(kLock).HeldBy(os::GENERIC_READ, 0).owner = FileOwner::Unknown;
     }},
    {"a read-only file", [] { fake::AddFile(kLock).readOnly = true; }},
    {"a folder", [] { fake::AddDirectory(kLock); }},
};

class LockNotHeld : public Run, public ::testing::WithParamInterface<UnheldLock> {};

TEST_P(LockNotHeld, TheRunGoesOn) {
  GetParam().plant();
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  EXPECT_EQ(Messages(), kRestarted);
  EXPECT_FALSE(fake::Exists(kBusyLog));
}

INSTANTIATE_TEST_SUITE_P(Run, LockNotHeld, ::testing::ValuesIn(kUnheldLocks), unit::ByWhat());

// ---- a run that reaches its lock after another run did the work ----------------

const std::uint64_t kMs = 10000;  // FILETIME ticks
const std::uint64_t kSecond = 1000 * kMs;

// A moment that is no multiple of any file system's grain.
std::uint64_t Base() { return fake::Ticks(fake::FileTime(2026, 1, 15, 12, 0, 0)) + 1234567; }

struct Moments {
  const char *what;
  std::int64_t written, started, now;  // ticks from Base()
  bool during;
};

const Moments kMoments[] = {
    {"an hour before the start", -3600 * std::int64_t(kSecond), 0, kSecond, false},
    {"a second before the start", -std::int64_t(kSecond), 0, kSecond, false},
    {"just before the start", -std::int64_t(kMs), 0, kSecond, false},
    {"at the start", 0, 0, kSecond, false},
    {"within the start's tick after it", 9 * std::int64_t(kMs), 0, kSecond, false},
    {"beyond the start's tick after it", 11 * std::int64_t(kMs), 0, kSecond, true},
    {"a second after the start", std::int64_t(kSecond), 0, 2 * std::int64_t(kSecond), true},
    {"at the moment asked", std::int64_t(kSecond), 0, std::int64_t(kSecond), true},
    {"ahead of the clock", 3 * std::int64_t(kSecond), 0, std::int64_t(kSecond), false},
    {"within a tick ahead of the clock", std::int64_t(kSecond) + 9 * std::int64_t(kMs), 0,
     std::int64_t(kSecond), true},
};

class LogWritten : public ::testing::TestWithParam<Moments> {};

TEST_P(LogWritten, DuringTheLifeOfTheProcessAsFarAsTheClocksTell) {
  const Moments &m = GetParam();
  EXPECT_EQ(WrittenDuringLife(Base() + m.written, Base() + m.started, Base() + m.now), m.during);
}

INSTANTIATE_TEST_SUITE_P(Run, LogWritten, ::testing::ValuesIn(kMoments), unit::ByWhat());

// A file system that keeps two seconds (FAT) or one may round a write made
// before the start to a time after it.
TEST(LogWrittenOnACoarseFileSystem, CountsBeyondItsGrain) {
  const std::uint64_t even = fake::Ticks(fake::FileTime(2026, 1, 15, 12, 0, 0));
  const std::uint64_t now = even + 60 * kSecond;
  EXPECT_FALSE(WrittenDuringLife(even, even - 1900 * kMs, now)) << "two seconds";
  EXPECT_TRUE(WrittenDuringLife(even, even - 2100 * kMs, now)) << "two seconds";
  EXPECT_FALSE(WrittenDuringLife(even + kSecond, even + 100 * kMs, now)) << "one second";
  EXPECT_TRUE(WrittenDuringLife(even + kSecond, even - 100 * kMs, now)) << "one second";
  EXPECT_FALSE(WrittenDuringLife(0, 0, now)) << "no time at all";
}

// docs/log.md's margins are the rule's.
TEST(LogWrittenMargins, AreTheDocumented) {
  std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/docs/log.md", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string doc = text.str();
  std::replace(doc.begin(), doc.end(), '\n', ' ');
  std::smatch tick, fat;
  ASSERT_TRUE(std::regex_search(doc, tick, std::regex("more than (\\d+) ms after the start")));
  ASSERT_TRUE(std::regex_search(doc, fat, std::regex("(\\d+) s more on a file system that keeps two")));
  const std::uint64_t margin = std::stoull(tick[1]) * kMs, grain = std::stoull(fat[1]) * kSecond;
  const std::uint64_t now = Base() + 60 * kSecond;
  EXPECT_TRUE(WrittenDuringLife(Base() + margin + 1, Base(), now));
  EXPECT_FALSE(WrittenDuringLife(Base() + margin, Base(), now));
  const std::uint64_t even = fake::Ticks(fake::FileTime(2026, 1, 15, 12, 0, 0));
  EXPECT_TRUE(WrittenDuringLife(even, even - grain - margin - 1, now));
  EXPECT_FALSE(WrittenDuringLife(even, even - grain - margin, now));
}

// Over the fake's Windows: the process created a minute before the clock,
// which stands at the lock's last stamp.
struct LockAtStart {
  const char *what;
  void (*put)();
  bool stamped;
};

fake::File &LockOfTheClock() {
  fake::File &lock = fake::AddFile(kLock, kStamp);
  lock.lastWrite = fake::FileTime(2026, 1, 15, 12, 0, 0);
  return lock;
}

const LockAtStart kLocksAtStart[] = {
    {"stamped since the start", [] { LockOfTheClock(); }, true},
    {"stamped before the start",
     [] { LockOfTheClock().lastWrite = fake::FileTime(2026, 1, 15, 11, 58, 0); }, false},
    {"stamped as the process was created",
     [] { LockOfTheClock().lastWrite = fake::FileTime(2026, 1, 15, 11, 59, 0); }, false},
    {"stamped ahead of the clock",
     [] { LockOfTheClock().lastWrite = fake::FileTime(2026, 1, 15, 13, 0, 0); }, false},
    {"none, made now", [] {}, false},
    {"empty, written since the start", [] { LockOfTheClock().content.clear(); }, false},
    {"another user's", [] { LockOfTheClock().owner = FileOwner::Other; }, false},
    {"the administrator's", [] { LockOfTheClock().owner = FileOwner::Administrator; }, true},
    {"one whose owner cannot be read", [] { LockOfTheClock().owner = FileOwner::Unknown; }, false},
    {"one others may change", [] { LockOfTheClock().othersMayChange = true; }, false},
    {"a second name of a file", [] { LockOfTheClock().links = 2; }, false},
    {"stamped since, the creation unreadable",
     [] {
       LockOfTheClock();
       fake::FailCall("GetProcessTimes");
     },
     false},
};

class LockAtTheStart : public unit::LoggedWorld, public ::testing::WithParamInterface<LockAtStart> {};

TEST_P(LockAtTheStart, TellsWhetherAnotherRunWorkedSinceTheStart) {
  fake::Own().creation = fake::FileTime(2026, 1, 15, 11, 59, 0);
  GetParam().put();
  RunLock lock = kNoRunLock;
  ASSERT_TRUE(LockRunAt(kLock, &lock));
  ASSERT_NE(lock, kNoRunLock) << fake::TraceText();
  fake::ClearTrace();
  EXPECT_EQ(StampedSinceStart(lock), GetParam().stamped) << fake::TraceText();
  // Read through the lock alone: nothing opened, nothing written.
  EXPECT_EQ(fake::CountOf("CreateFileA") + fake::CountOf("WriteFile"), 0) << fake::TraceText();
  ReleaseRun(lock);
}

INSTANTIATE_TEST_SUITE_P(Run, LockAtTheStart, ::testing::ValuesIn(kLocksAtStart), unit::ByWhat());

// The update log is no run's word: a member of the user's group may be let
// write it.  Written since the start (or at any time), it keeps no run
// out; and a lock stamped before the start keeps none out either.
struct NotBusy {
  const char *what;
  void (*arrange)();
};

const NotBusy kNotBusy[] = {
    {"the log written before the start",
     [] { fake::FindFile(unit::kUpdateLog)->lastWrite = fake::FileTime(2026, 1, 15, 11, 59, 50); }},
    {"the log written since the start",
     [] {
       fake::Own().creation = fake::FileTime(2026, 1, 15, 11, 59, 0);
       fake::FindFile(unit::kUpdateLog)->lastWrite = fake::FileTime(2026, 1, 15, 12, 0, 0);
     }},
    {"the lock stamped before the start",
     [] {
       fake::Own().creation = fake::FileTime(2026, 1, 15, 11, 59, 0);
       fake::AddFile(kLock, kStamp).lastWrite = fake::FileTime(2026, 1, 15, 11, 58);
     }},
};

class NotASecondRun : public Run, public ::testing::WithParamInterface<NotBusy> {};

TEST_P(NotASecondRun, GoesOn) {
  GetParam().arrange();
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  EXPECT_EQ(Messages(), kRestarted);
  EXPECT_FALSE(fake::Exists(kBusyLog));
}

INSTANTIATE_TEST_SUITE_P(Run, NotASecondRun, ::testing::ValuesIn(kNotBusy), unit::ByWhat());

// A run that works stamps its lock as it takes it and again as it lets it
// go, after its last line: a run started before it ended that reaches the
// lock only then finds the work done.
TEST_F(Run, StampsItsLockAsItTakesItAndAsItLetsGo) {
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  const int lock = FirstCallOn("CreateFileA", kLock);
  ASSERT_GE(lock, 0) << fake::TraceText();
  const std::vector<fake::Call> &trace = fake::Trace();
  const std::string handle = trace[static_cast<std::size_t>(lock)].result;
  std::vector<std::size_t> stamps;
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].name == "WriteFile" && trace[i].args.at(0) == handle) stamps.push_back(i);
  ASSERT_EQ(stamps.size(), 2u) << fake::TraceText();
  EXPECT_LT(stamps[0], static_cast<std::size_t>(FirstCallOn("CreateFileA", unit::kUpdateLog)));
  // The second after every other write: the log's last line is written.
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].name == "WriteFile") {
      EXPECT_LE(i, stamps[1]) << trace[i].Text();
    }
  }
  EXPECT_EQ(fake::Content(kLock).size(), 40u);
  EXPECT_FALSE(fake::Exists(kBusyLog));
}

// A second run that found the lock stamped leaves it as it was: it did no
// work, and must not keep the runs after it out.
TEST_F(Run, ASecondRunLeavesTheStampAsItWas) {
  fake::Own().creation = fake::FileTime(2026, 1, 15, 11, 59, 0);
  fake::AddFile(kLock, kStamp).lastWrite = fake::FileTime(2026, 1, 15, 12, 0, 0);
  RunWith("updater.exe RESTART C:\\Host\\host.exe");
  EXPECT_TRUE(fake::Exists(kBusyLog));
  EXPECT_EQ(fake::Content(kLock), kStamp);
  EXPECT_EQ(fake::Ticks(fake::FindFile(kLock)->lastWrite),
            fake::Ticks(fake::FileTime(2026, 1, 15, 12, 0, 0)));
}

}  // namespace run_test
