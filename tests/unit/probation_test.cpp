// A new version on probation: started with its process, watched, and the
// old version deleted or put back.
#include "app/probation.h"

#include <functional>

#include "app/modes.h"
#include "world.h"

namespace probation_test {

using unit::Lines;
using unit::Messages;

const char *const kHost = unit::kHostProgram;
const char *const kNew = unit::kNewProgram;
const char kFailed[] = "C:\\Host\\0000002.tmp";  // the new one, put aside

// The old version's name, from the swap: its prefix is the process's first
// draw of the generator only in a run of its own.
std::string KeptName() {
  const std::vector<fake::Call> calls = fake::CallsTo("GetTempFileNameA");
  if (calls.empty()) return "<no temporary file>";
  auto bare = [](const std::string &quoted) { return quoted.substr(1, quoted.size() - 2); };
  return bare(calls[0].args[0]) + bare(calls[0].args[1]) + "0001.tmp";
}
const char kConfirm[] = "C:\\App\\updatelog.confirmed.txt";

// ---- the value the host passed ----------------------------------------------

struct ValueCase {
  const char *what;
  const char *value;
  int seconds;
  bool held;
};

const ValueCase kValueCases[] = {
    {"within the bounds", "30", 30, false},
    {"the lower bound", "5", 5, false},
    {"the upper bound", "120", 120, false},
    {"leading zeros", "007", 7, false},
    {"too short", "1", 5, true},
    {"too long", "121", 120, true},
    {"far too long", "999999999999999999999999999999", 120, true},
    {"zero", "0", 0, false},
    {"negative", "-5", 0, false},
    {"a sign", "+30", 0, false},
    {"not a number", "thirty", 0, false},
    {"empty", "", 0, false},
    {"a unit", "30s", 0, false},
    {"a blank", " 30", 0, false},
    {"a fraction", "2.5", 0, false},
};

class ProbationValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ProbationValue, IsTakenHeldToTheBoundsOrRefused) {
  const ValueCase &c = GetParam();
  const ProbationRequest request = ReadProbation(c.value);
  EXPECT_TRUE(request.asked);
  EXPECT_EQ(request.seconds, c.seconds);
  EXPECT_EQ(request.held, c.held);
}

INSTANTIATE_TEST_SUITE_P(Probation, ProbationValue, ::testing::ValuesIn(kValueCases),
                         unit::ByWhat());

class ProbationRequestTest : public unit::LoggedWorld {};

TEST_F(ProbationRequestTest, IsTakenOutOfTheEnvironmentBeforeAnythingStarts) {
  fake::SetEnv("UPDATER_PROBATION", "30");
  const ProbationRequest request = TakeProbationRequest();
  EXPECT_EQ(request.seconds, 30);
  char value[8];
  EXPECT_EQ(os::GetEnvironmentVariableA("UPDATER_PROBATION", value, sizeof value), 0u)
      << "what the run starts must not inherit it";
}

TEST_F(ProbationRequestTest, NoneAskedWritesNothing) {
  const ProbationRequest request = TakeProbationRequest();
  EXPECT_FALSE(request.asked);
  ReportProbationRequest(request);
  EXPECT_EQ(Messages(), Lines{});
}

// A variable set to nothing was set on purpose, as a value that is no
// number was: it is said, not taken for no variable at all.
TEST_F(ProbationRequestTest, AVariableSetToNothingIsSaid) {
  fake::SetEnv("UPDATER_PROBATION", "");
  const ProbationRequest request = TakeProbationRequest();
  EXPECT_TRUE(request.asked);
  EXPECT_EQ(request.seconds, 0);
  ReportProbationRequest(request);
  EXPECT_EQ(Messages(), (Lines{"WARNING: Probation ignored: UPDATER_PROBATION= is not a whole "
                               "number of seconds above 0"}));
}

TEST_F(ProbationRequestTest, ABadValueSaysWhichWayTheRunGoes) {
  ReportProbationRequest(ReadProbation("-5"));
  ReportProbationRequest(ReadProbation("1000"));
  ReportProbationRequest(ReadProbation(std::string(100, '9') + "x"));
  ReportProbationRequest(ReadProbation("30"));
  EXPECT_EQ(Messages(),
            (Lines{"WARNING: Probation ignored: UPDATER_PROBATION=-5 is not a whole number of "
                   "seconds above 0",
                   "WARNING: Probation held to 120 s: UPDATER_PROBATION=1000 lies outside 5 to 120",
                   "WARNING: Probation ignored: UPDATER_PROBATION=" + std::string(40, '9') +
                       " is not a whole number of seconds above 0"}));
}

// ---- file mode on probation -------------------------------------------------

class FileProbation : public unit::UpdateWorld {
 protected:
  static void Run(int seconds = 30) {
    RunUpdateMode(kHost, kNew, ReadProbation(std::to_string(seconds)));
  }
  static Lines Head() {
    return {" Updating: C:\\Temp\\new.exe, C:\\Host\\host.exe",
            "SUCCESS: Renamed: C:\\Host\\host.exe to " + KeptName(),
            "SUCCESS: Renamed: C:\\Temp\\new.exe to: C:\\Host\\host.exe",
            " Probation: the old version stays at " + KeptName() +
                " until C:\\Host\\host.exe has started, for up to 30 s",
            " Starting: C:\\Host\\host.exe"};
  }
  static Lines PutBack() {
    return {"SUCCESS: Kept the new version that did not start: C:\\Host\\host.exe to " +
                std::string(kFailed),
            "SUCCESS: The old version is back: " + KeptName() + " to: C:\\Host\\host.exe",
            " Update failed - attempting restart of original app.",
            " Starting: C:\\Host\\host.exe", "SUCCESS: Update complete."};
  }
  static Lines OldGone() {
    return {"SUCCESS: Deleted old file: " + KeptName(), "SUCCESS: Update complete."};
  }
};

struct EndCase {
  const char *what;
  fake::Launch launch;
  const char *verdict;  // the line after " Starting: "
  bool putBack;
  long long latestMs;   // the verdict comes no later than this after the start
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.what; }

fake::Launch Ends(long long afterMs, os::DWORD code) {
  fake::Launch launch;
  launch.endsAfterMs = afterMs;
  launch.exitCode = code;
  return launch;
}

fake::Launch Confirms(long long afterMs, long long endsAfterMs, os::DWORD code) {
  fake::Launch launch = Ends(endsAfterMs, code);
  launch.leaves = kConfirm;
  launch.leavesAfterMs = afterMs;
  return launch;
}

fake::Launch Answers(std::intptr_t result, bool noProcess) {
  fake::Launch launch;
  launch.result = result;
  launch.noProcess = noProcess;
  return launch;
}

const EndCase kEndCases[] = {
    {"exits with 3", Ends(200, 3),
     "ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0x00000003", true, 250},
    {"access violation", Ends(10, 0xC0000005u),
     "ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0xC0000005 "
     "(STATUS_ACCESS_VIOLATION)",
     true, 100},
    {"dll missing", Ends(0, 0xC0000135u),
     "ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0xC0000135 "
     "(STATUS_DLL_NOT_FOUND)",
     true, 100},
    {"bad image", Ends(0, 0xC000007Bu),
     "ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0xC000007B "
     "(STATUS_INVALID_IMAGE_FORMAT)",
     true, 100},
    {"ends with an error late in the time", Ends(29900, 1),
     "ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0x00000001", true,
     30000},
    {"not a program", Answers(11, false),
     "ERROR: The new version did not start: C:\\Host\\host.exe, ERROR_BAD_FORMAT: The .exe file "
     "is invalid (non-Microsoft Win32 .exe or error in .exe image).",
     true, 0},
    {"launcher ends with 0", Ends(400, 0),
     "SUCCESS: The new version ended without error: C:\\Host\\host.exe", false, 450},
    {"confirms and runs on", Confirms(300, -1, 0),
     "SUCCESS: The new version confirmed its start: C:\\Host\\host.exe", false, 350},
    {"confirms then ends with an error", Confirms(300, 300, 1),
     "SUCCESS: The new version confirmed its start: C:\\Host\\host.exe", false, 350},
    {"runs past the probation", Ends(-1, 0),
     "SUCCESS: The new version still runs after 30 s: C:\\Host\\host.exe", false, 30050},
    {"no process", Answers(42, true),
     "WARNING: No process of the new version to watch: C:\\Host\\host.exe; the old version goes "
     "without probation",
     false, 0},
};

class ProbationEnd : public FileProbation, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProbationEnd, DeletesTheOldVersionOrPutsItBackAndStartsIt) {
  const EndCase &c = GetParam();
  fake::QueueLaunch(c.launch);
  long long startedAt = -1, verdictAt = -1;
  fake::After("ShellExecuteExA", 1, [&] { startedAt = fake::Now(); });
  // One write a line: the verdict is the sixth.
  fake::After("WriteFile", 6, [&] { verdictAt = fake::Now(); });
  Run();
  ASSERT_EQ(static_cast<std::size_t>(fake::CountOf("WriteFile")), Messages().size());
  Lines expected = Head();
  expected.push_back(c.verdict);
  for (const std::string &line : c.putBack ? PutBack() : OldGone()) expected.push_back(line);
  EXPECT_EQ(Messages(), expected);
  ASSERT_GE(startedAt, 0);
  ASSERT_GE(verdictAt, startedAt);
  EXPECT_LE(verdictAt - startedAt, c.latestMs) << "the verdict waited longer than it had to";
  const std::vector<fake::Call> started = fake::CallsTo("ShellExecuteExA");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].args,
            (std::vector<std::string>{"0x540", "null", "\"open\"", "\"C:\\Host\\host.exe\"",
                                      "\"\"", "\"\"", "1"}));
  if (c.putBack) {
    EXPECT_EQ(fake::Content(kHost), "old program");
    EXPECT_EQ(fake::Content(kFailed), "new program") << "the failed version is kept";
    EXPECT_FALSE(fake::Exists(KeptName()));
    ASSERT_EQ(fake::CountOf("ShellExecuteA"), 1) << "the old version is started again";
    EXPECT_EQ(fake::CallsTo("ShellExecuteA")[0].args.at(2), "\"C:\\Host\\host.exe\"");
  } else {
    EXPECT_EQ(fake::Content(kHost), "new program");
    EXPECT_FALSE(fake::Exists(KeptName()));
    EXPECT_EQ(fake::CountOf("ShellExecuteA"), 0) << "nothing else is started";
  }
  EXPECT_FALSE(fake::Exists(kConfirm)) << "a word is not left for the next run";
}

INSTANTIATE_TEST_SUITE_P(FileProbation, ProbationEnd, ::testing::ValuesIn(kEndCases),
                         unit::ByWhat());

// The program starts with the error mode that ends a failed load with its
// status instead of a window; the updater's own comes back before anything
// else is started, so the old version starts with the usual mode.
TEST_F(FileProbation, TheNewVersionStartsWithoutErrorWindowsAndTheOldOneWithTheUsualMode) {
  fake::QueueLaunch(Ends(0, 0xC0000135u));
  Run();
  ASSERT_NE(fake::LastLaunched(), nullptr);
  EXPECT_EQ(fake::LastLaunched()->errorMode,
            os::SEM_FAILCRITICALERRORS | os::SEM_NOGPFAULTERRORBOX);
  EXPECT_EQ(fake::ErrorMode(), 0u);
  std::vector<std::string> order;
  for (const std::string &name : fake::Names())
    if (name == "SetErrorMode" || name == "ShellExecuteExA" || name == "ShellExecuteA")
      order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"SetErrorMode", "ShellExecuteExA", "SetErrorMode",
                                             "ShellExecuteA"}));
}

TEST_F(FileProbation, AWordLeftFromBeforeDoesNotSpeakForTheNewVersion) {
  fake::AddFile(kConfirm, "");
  fake::QueueLaunch(Ends(100, 3));
  Run();
  const Lines log = Messages();
  ASSERT_GT(log.size(), 5u);
  EXPECT_EQ(log[5], "ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0x00000003");
  EXPECT_EQ(fake::Content(kHost), "old program");
}

// In a folder others may write, a file of the word's name that is not the
// new version's own must not keep a version that fails: it is looked at as
// it stands, and left where it is (it is not the run's to delete).
struct StrangeWordCase {
  const char *what;
  std::function<void(fake::File &)> make;
};

void PrintTo(const StrangeWordCase &c, std::ostream *os) { *os << c.what; }

const StrangeWordCase kStrangeWords[] = {
    {"another user's", [](fake::File &f) { f.owner = FileOwner::Other; }},
    {"the administrator's", [](fake::File &f) { f.owner = FileOwner::Administrator; }},
    {"an owner that cannot be read", [](fake::File &f) { f.owner = FileOwner::Unknown; }},
    {"a link", [](fake::File &f) { f.isLink = true; }},
    {"a second name of a file", [](fake::File &f) { f.links = 2; }},
    {"written before the new version started",
     [](fake::File &f) { f.lastWrite = fake::FileTime(2025, 6, 1); }},
    {"a folder", [](fake::File &f) { f.isDirectory = true; }},
    {"a device", [](fake::File &f) { f.isDevice = true; }},
};

class StrangeWord : public FileProbation, public ::testing::WithParamInterface<StrangeWordCase> {};

TEST_P(StrangeWord, DoesNotKeepAVersionThatFails) {
  fake::QueueLaunch(Ends(300, 3));
  fake::After("ShellExecuteExA", 1, [] { GetParam().make(fake::AddFile(kConfirm)); });
  Run();
  const Lines log = Messages();
  ASSERT_GT(log.size(), 5u);
  EXPECT_EQ(log[5], "ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0x00000003");
  EXPECT_EQ(fake::Content(kHost), "old program");
  EXPECT_TRUE(fake::Exists(kConfirm)) << "someone else's file is left alone";
}

INSTANTIATE_TEST_SUITE_P(FileProbation, StrangeWord, ::testing::ValuesIn(kStrangeWords),
                         unit::ByWhat());

// The control: the same file, the user's own and made after the start,
// is the word.
TEST_F(FileProbation, TheVersionsOwnWordStillConfirms) {
  fake::QueueLaunch(Ends(300, 3));
  fake::After("ShellExecuteExA", 1, [] { fake::AddFile(kConfirm); });
  Run();
  const Lines log = Messages();
  ASSERT_GT(log.size(), 5u);
  EXPECT_EQ(log[5], "SUCCESS: The new version confirmed its start: C:\\Host\\host.exe");
  EXPECT_EQ(fake::Content(kHost), "new program");
  EXPECT_FALSE(fake::Exists(kConfirm));
}

// The app makes its word by opening a file and closing it (fopen, fclose),
// and Windows refuses to delete a file that is open without sharing
// deletion: a word seen between the two must not be called given and left
// behind, but looked at again until it can be taken away.  Only at the
// watch's end does a word that someone still holds count as it stands.
struct OpenWordCase {
  const char *what;
  fake::Launch launch;
  long long openForMs;  // after the start; -1: held past the run
  bool stays;
};

void PrintTo(const OpenWordCase &c, std::ostream *os) { *os << c.what; }

const OpenWordCase kOpenWords[] = {
    {"closed a moment after it is made", Ends(-1, 0), 50, false},
    {"open until the version ends with an error", Ends(300, 3), 300, false},
    {"held by someone else past the version's end", Ends(300, 3), -1, true},
};

class OpenWord : public FileProbation, public ::testing::WithParamInterface<OpenWordCase> {};

TEST_P(OpenWord, ConfirmsAndIsTakenAwayOnceClosed) {
  const OpenWordCase &c = GetParam();
  fake::QueueLaunch(c.launch);
  long long madeAt = -1, verdictAt = -1;
  fake::After("ShellExecuteExA", 1, [&] {
    madeAt = fake::Now();
    fake::File &word = fake::AddFile(kConfirm).HeldBy(
        os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE);
    word.heldUntilMs = c.openForMs < 0 ? -1 : madeAt + c.openForMs;
  });
  fake::After("WriteFile", 6, [&] { verdictAt = fake::Now(); });
  Run();
  Lines expected = Head();
  expected.push_back("SUCCESS: The new version confirmed its start: C:\\Host\\host.exe");
  for (const std::string &line : OldGone()) expected.push_back(line);
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(fake::Content(kHost), "new program");
  EXPECT_EQ(fake::Exists(kConfirm), c.stays) << fake::TraceText();
  if (c.openForMs >= 0) {
    ASSERT_GE(madeAt, 0);
    EXPECT_GE(verdictAt, madeAt + c.openForMs) << "said before the word could be taken away";
  }
}

INSTANTIATE_TEST_SUITE_P(FileProbation, OpenWord, ::testing::ValuesIn(kOpenWords), unit::ByWhat());

// The new version's tree: in a job from the moment the shell hands its
// process over; a failed version's job is ended before the old version is
// put back, a kept version's is let go with its processes running.
TEST_F(FileProbation, AFailedVersionEndsWithWhatItStarted) {
  fake::Launch launch = Ends(300, 3);
  launch.startsChildAfterMs = 100;
  fake::QueueLaunch(launch);
  Run();
  ASSERT_NE(fake::LastLaunchedChild(), nullptr) << "the new version started its child";
  EXPECT_FALSE(fake::IsAlive(fake::LastLaunchedChild()->pid))
      << "no process of the failed version runs beside the old one";
  EXPECT_TRUE(fake::LastLaunchedChild()->terminated);
  std::vector<std::string> order;
  for (const std::string &name : fake::Names())
    if (name == "CreateJobObjectA" || name == "ShellExecuteExA" ||
        name == "AssignProcessToJobObject" || name == "TerminateJobObject" ||
        name == "QueryInformationJobObject" || name == "CreateHardLinkA" ||
        name == "MoveFileExA" || name == "ShellExecuteA")
      order.push_back(name);
  // The move back: the new version's second name, then one replacing rename.
  EXPECT_EQ(order, (std::vector<std::string>{"MoveFileExA", "MoveFileExA", "CreateJobObjectA",
                                             "ShellExecuteExA", "AssignProcessToJobObject",
                                             "TerminateJobObject", "QueryInformationJobObject",
                                             "CreateHardLinkA", "MoveFileExA", "ShellExecuteA"}));
  ASSERT_EQ(fake::CountOf("CreateJobObjectA"), 1);
  EXPECT_EQ(fake::CallsTo("CreateJobObjectA")[0].args, (std::vector<std::string>{"null", "null"}));
  const std::string job = fake::CallsTo("CreateJobObjectA")[0].result;
  EXPECT_EQ(fake::CallsTo("AssignProcessToJobObject")[0].args.at(0), job);
  EXPECT_EQ(fake::CallsTo("TerminateJobObject")[0].args.at(0), job);
  // The job's handle is closed too: the fixture counts open handles.
}

// A terminated job's processes may take their time to end; the move back
// waits until the job has none left, and no longer than five seconds for
// one that never ends, then goes on with the same lines.
struct EndingCase {
  const char *what;
  int endsAfterJobQueries;   // the fake's: -1 never
  const char *lastAnswer;    // of the query just before the move back
  long long mostMs;          // from the terminate to the move back, at most
  long long leastMs;         // and at least
};

void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.what; }

const EndingCase kEndingCases[] = {
    {"ends at once", 0, "1 (active 0)", 0, 0},
    {"ends after three looks", 3, "1 (active 0)", 100, 1},
    {"never ends: the wait is bounded", -1, "1 (active 1)", 5100, 5000},
};

class EndingTree : public FileProbation, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingTree, TheMoveBackWaitsUntilTheJobIsEmpty) {
  const EndingCase &c = GetParam();
  fake::Launch launch = Ends(300, 3);
  launch.startsChildAfterMs = 100;
  launch.endsAfterJobQueries = c.endsAfterJobQueries;
  fake::QueueLaunch(launch);
  long long terminatedAt = -1, movedAt = -1;
  fake::After("TerminateJobObject", 1, [&terminatedAt] { terminatedAt = fake::Now(); });
  // The move back's first step (a second name, or a rename: the install
  // made two before).
  const auto moving = [&movedAt] {
    if (movedAt < 0) movedAt = fake::Now();
  };
  fake::After("CreateHardLinkA", 1, moving);
  fake::After("MoveFileExA", 3, moving);
  Run();

  // Terminate, then look until none is left (or the bound), then move.
  std::vector<fake::Call> after;
  bool terminated = false;
  for (const fake::Call &call : fake::Trace()) {
    terminated = terminated || call.name == "TerminateJobObject";
    if (!terminated) continue;
    if (call.name == "MoveFileExA" || call.name == "CreateHardLinkA") break;
    if (call.name == "QueryInformationJobObject") after.push_back(call);
  }
  ASSERT_FALSE(after.empty()) << fake::TraceText();
  EXPECT_EQ(after.back().result, c.lastAnswer);
  for (std::size_t i = 0; i + 1 < after.size(); ++i)
    EXPECT_EQ(after[i].result, "1 (active 1)") << "looked again after the job was empty";
  if (c.endsAfterJobQueries >= 0) {
    EXPECT_EQ(after.size(), static_cast<std::size_t>(c.endsAfterJobQueries) + 1);
  }
  EXPECT_EQ(after.front().args.at(0), fake::CallsTo("TerminateJobObject").at(0).args.at(0));
  EXPECT_EQ(after.front().args.at(1), "1") << "JobObjectBasicAccountingInformation";
  ASSERT_GE(terminatedAt, 0);
  ASSERT_GE(movedAt, 0);
  EXPECT_LE(movedAt - terminatedAt, c.mostMs);
  EXPECT_GE(movedAt - terminatedAt, c.leastMs);

  // The lines of every failed version, whatever became of its tree.
  Lines expected = Head();
  expected.push_back("ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0x00000003");
  for (const std::string &line : PutBack()) expected.push_back(line);
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(fake::Content(kHost), "old program");
}

INSTANTIATE_TEST_SUITE_P(FileProbation, EndingTree, ::testing::ValuesIn(kEndingCases),
                         unit::ByWhat());

struct KeptCase {
  const char *what;
  fake::Launch launch;
};

void PrintTo(const KeptCase &c, std::ostream *os) { *os << c.what; }

fake::Launch WithChild(fake::Launch launch) {
  launch.startsChildAfterMs = 100;
  return launch;
}

const KeptCase kKeptCases[] = {
    {"confirms", WithChild(Confirms(200, -1, 0))},
    {"ends with 0", WithChild(Ends(200, 0))},
    {"runs past the probation", WithChild(Ends(-1, 0))},
};

class KeptTree : public FileProbation, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptTree, RunsOn) {
  fake::QueueLaunch(GetParam().launch);
  Run();
  EXPECT_EQ(fake::Content(kHost), "new program");
  ASSERT_NE(fake::LastLaunchedChild(), nullptr);
  EXPECT_TRUE(fake::IsAlive(fake::LastLaunchedChild()->pid));
  EXPECT_EQ(fake::CountOf("TerminateJobObject"), 0);
  EXPECT_EQ(fake::CountOf("AssignProcessToJobObject"), 1);
}

INSTANTIATE_TEST_SUITE_P(FileProbation, KeptTree, ::testing::ValuesIn(kKeptCases), unit::ByWhat());

// No job to be had (or the process cannot join one, as on Windows 7 when
// it is in a job already): the probation goes on as before, the process
// alone watched.
TEST_F(FileProbation, WithoutAJobTheProbationStillRollsBack) {
  for (const char *failing : {"CreateJobObjectA", "AssignProcessToJobObject"}) {
    SCOPED_TRACE(failing);
    fake::Reset();
    SetUp();
    fake::QueueLaunch(Ends(300, 3));
    fake::FailCall(failing);
    Run();
    EXPECT_EQ(fake::Content(kHost), "old program");
    EXPECT_EQ(fake::CountOf("TerminateJobObject"), 0);
    EXPECT_EQ(fake::OpenHandleCount(), 0) << ::testing::PrintToString(fake::OpenHandles());
  }
}

TEST_F(FileProbation, AnExitCodeThatCannotBeReadIsNoProcess) {
  fake::QueueLaunch(Ends(100, 3));
  fake::FailCall("GetExitCodeProcess");
  Run();
  Lines expected = Head();
  expected.push_back(
      "WARNING: No process of the new version to watch: C:\\Host\\host.exe; the old version goes "
      "without probation");
  for (const std::string &line : OldGone()) expected.push_back(line);
  EXPECT_EQ(Messages(), expected);
}

// The old version held where it waits: the new one stays at the target, the
// old one at its "000" name, and the owner report names who holds it.
TEST_F(FileProbation, AnOldVersionThatCannotMoveBackLeavesTheNewOneInPlace) {
  fake::QueueLaunch(Ends(100, 3));
  fake::After("ShellExecuteExA", 1, [] { fake::FindFile(KeptName())->denyMove = true; });
  fake::QueueChild(fake::Child::WritesAndEnds(
      unit::kBanner + "host.exe pid: 77 type: File 1C: " + KeptName() + "\r\n"));
  Run();
  const Lines log = Messages();
  Lines expected = Head();
  expected.push_back("ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0x00000003");
  expected.push_back("SUCCESS: Kept the new version that did not start: C:\\Host\\host.exe to " +
                     std::string(kFailed));
  expected.push_back("ERROR: Cant rename: " + KeptName() + " back to: C:\\Host\\host.exe");
  expected.push_back("ERROR: Processes owning this file:");
  ASSERT_GE(log.size(), expected.size() + 2);
  EXPECT_EQ(Lines(log.begin(), log.begin() + expected.size()), expected);
  EXPECT_NE(log[expected.size()].find("pid: 77"), std::string::npos) << log[expected.size()];
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  EXPECT_EQ(fake::Content(kHost), "new program");
  EXPECT_EQ(fake::Content(KeptName()), "old program");
  EXPECT_FALSE(fake::Exists(kFailed));
  EXPECT_EQ(fake::CountOf("ShellExecuteA"), 0) << "nothing is started in its name";
}

TEST_F(FileProbation, ANewVersionThatCannotMoveAsideLeavesBothWhereTheyAre) {
  fake::QueueLaunch(Ends(100, 3));
  fake::After("ShellExecuteExA", 1, [] { fake::FindFile(kHost)->denyMove = true; });
  Run();
  const Lines log = Messages();
  Lines expected = Head();
  expected.push_back("ERROR: The new version did not start: C:\\Host\\host.exe, exit code 0x00000003");
  expected.push_back("ERROR: Cant rename file: C:\\Host\\host.exe to " + std::string(kFailed));
  ASSERT_GE(log.size(), expected.size());
  EXPECT_EQ(Lines(log.begin(), log.begin() + expected.size()), expected);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "ERROR: Cant rename: " + KeptName() + " back to: C:\\Host\\host.exe"),
            log.end());
  EXPECT_EQ(fake::Content(kHost), "new program");
  EXPECT_EQ(fake::Content(KeptName()), "old program");
  EXPECT_FALSE(fake::Exists(kFailed)) << "its empty name is removed again";
}

// The move back is flushed twice: before the old version takes the
// target's name (the new one's second name, its "000" link, on disk first)
// and before the log says the old one is back.
TEST_F(FileProbation, TheMoveBackReachesTheDiskBeforeItIsSaid) {
  fake::QueueLaunch(Ends(100, 3));
  Run();
  const Lines log = Messages();
  ASSERT_EQ(static_cast<std::size_t>(fake::CountOf("WriteFile")), log.size()) << "one write a line";
  const std::size_t said =
      std::find(log.begin(), log.end(),
                "SUCCESS: The old version is back: " + KeptName() + " to: C:\\Host\\host.exe") -
      log.begin();
  ASSERT_LT(said, log.size());
  std::vector<std::string> steps;
  bool watching = false;
  std::size_t writes = 0;
  for (const fake::Call &call : fake::Trace()) {
    if (call.name == "GetExitCodeProcess") watching = true;
    if (call.name == "WriteFile" && writes++ == said) {
      steps.push_back("said");
      break;
    }
    if (!watching) continue;
    if (call.name == "MoveFileExA") steps.push_back("move " + call.args.at(0));
    if (call.name == "CreateHardLinkA") steps.push_back("link " + call.args.at(1));
    if (call.name == "FlushFileBuffers") steps.push_back("flush");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"link \"C:\\Host\\host.exe\"", "flush",
                                             "move \"" + KeptName() + "\"", "flush",
                                             "said"}));
}

TEST_F(FileProbation, NoProbationAskedStartsAsEver) {
  RunUpdateMode(kHost, kNew, ReadProbation("0"));
  EXPECT_EQ(fake::CountOf("ShellExecuteExA"), 0);
  EXPECT_EQ(fake::CountOf("SetErrorMode"), 0);
  EXPECT_EQ(fake::CountOf("ShellExecuteA"), 1);
  const Lines log = Messages();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[1],
            "WARNING: Probation ignored: UPDATER_PROBATION=0 is not a whole number of seconds "
            "above 0");
  EXPECT_EQ(log[4], "SUCCESS: Deleted old file: " + KeptName());
}

}  // namespace probation_test
