// Update mode for a whole folder: the two renames, what must hold before
// them, the refusals that move nothing, the processes that outlive the
// host, and what becomes of the old folder.
#include "app/folder_mode.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "app/run.h"
#include "common/side_names.h"
#include "files/folder_lines.h"
#include "files/folder_swap.h"
#include "files/pending.h"
#include "folder_world.h"
#include "world.h"

namespace folder_test {

using unit::Lines;
using unit::Messages;
using namespace unit::folder_world;

// A folder's path as a call was given it, without separators at its end.
std::string Trimmed(const std::string &quoted) {
  std::string path = Unquoted(quoted);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// (file, folder) of each start the shell was asked for.
std::vector<std::pair<std::string, std::string>> Started() {
  std::vector<std::pair<std::string, std::string>> started;
  for (const fake::Call &c : fake::CallsTo("ShellExecuteA"))
    started.push_back({Unquoted(c.args.at(2)), Unquoted(c.args.at(4))});
  return started;
}

// Position of the first successful MoveFileExA from `from`, or -1.
int MovedFrom(const std::string &from) {
  const std::vector<fake::Call> &trace = fake::Trace();
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].name == "MoveFileExA" && Unquoted(trace[i].args[0]) == from &&
        trace[i].result == "1")
      return static_cast<int>(i);
  return -1;
}

class FolderRun : public FolderWorld {
 protected:
  void SetUp() override {
    FolderWorld::SetUp();
    fake::ClearTrace();
  }
  void Run(const std::string &app = kApp, const std::string &fresh = kNew) {
    RunFolderUpdateMode(app, fresh, start_, helper_);
  }
  HostStart helper_;  // what a host's helper named: nothing
};

TEST_F(FolderRun, PutsTheNewTreeInPlaceWithTheFileRunsLinesAndStartsItBeforeTheOldGoes) {
  std::vector<std::pair<std::string, std::string>> startedAt;
  Lines logAtStart;
  fake::After("ShellExecuteA", 1, [&] { logAtStart = Messages(); });
  Run();
  const Lines expected = SwappedLines();
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(TreeAt(kApp), kNewTree);
  EXPECT_FALSE(fake::Exists(kNew));
  EXPECT_FALSE(fake::Exists(Temp()));
  EXPECT_TRUE(TreeAt(Temp()).empty());
  EXPECT_EQ(Started(), (std::vector<std::pair<std::string, std::string>>{{kHostExe, kApp}}))
      << "the host's file, in the application's folder";
  EXPECT_EQ(logAtStart, Lines(expected.begin(), expected.begin() + 4))
      << "started after the renames, before the old folder is deleted";
  EXPECT_EQ(fake::FindFile(kApp)->access, "Users:read;Admins:full")
      << "the new tree has the old folder's access";
}

TEST_F(FolderRun, EveryFileAndFolderOfTheNewTreeIsDurableBeforeTheNameIsFreed) {
  Run();
  const int move1 = MovedFrom(kApp);
  ASSERT_GE(move1, 0) << fake::TraceText();
  // Each flush goes through a handle; find which path each handle named.
  std::map<std::string, std::string> handlePath;
  std::set<std::string> flushed;
  const std::vector<fake::Call> &trace = fake::Trace();
  for (int i = 0; i < move1; ++i) {
    if (trace[i].name == "CreateFileA") handlePath[trace[i].result] = Trimmed(trace[i].args[0]);
    if (trace[i].name == "FlushFileBuffers" && trace[i].result == "1")
      flushed.insert(handlePath[trace[i].args[0]]);
  }
  for (const auto &entry : kNewTree)
    EXPECT_TRUE(flushed.count(std::string(kNew) + "\\" + entry.first)) << entry.first;
  EXPECT_TRUE(flushed.count(kNew)) << "the new folder's own entries";
  EXPECT_TRUE(flushed.count("C:\\Temp")) << "the new folder's name";
  // And the renames' folder after move 2, before the success line's write.
  const int move2 = MovedFrom(kNew);
  ASSERT_GT(move2, move1);
  bool parentFlushed = false;
  for (std::size_t i = static_cast<std::size_t>(move2); i < trace.size(); ++i) {
    if (trace[i].name == "CreateFileA") handlePath[trace[i].result] = Trimmed(trace[i].args[0]);
    if (trace[i].name == "FlushFileBuffers" && handlePath[trace[i].args[0]] == kParent)
      parentFlushed = true;
    if (trace[i].name == "DeleteFileA" || trace[i].name == "RemoveDirectoryA" ||
        trace[i].name == "SetFileInformationByHandle")
      break;
  }
  EXPECT_TRUE(parentFlushed) << "both names on disk before the old folder goes";
}

TEST_F(FolderRun, RelativeArgumentsAreMadeAbsoluteAndTheRunLeavesItsCurrentFolder) {
  // The host started us in its own folder, which Windows would not rename.
  fake::SetCurrentFolder(kApp);
  Run("..\\Tool", "C:..\\..\\Temp\\Tool-2\\");
  EXPECT_EQ(Messages().at(0), " Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool");
  EXPECT_EQ(TreeAt(kApp), kNewTree);
  EXPECT_EQ(fake::CurrentFolder(), "C:\\App") << "the updater's own folder";
}

// ---- refusals: nothing moves ---------------------------------------------------

struct Refusal {
  const char *what;
  void (*arrange)();
  const char *app, *fresh;
  std::string why;      // after "ERROR: Cant update folder: <app>"
  bool restartsHost;    // the old application is started again
};

const Refusal kRefusals[] = {
    {"the app folder is a link", [] { fake::FindFile(kApp)->isLink = true; }, kApp, kNew,
     ", it is a link", false},
    {"the new folder is a link", [] { fake::FindFile(kNew)->isLink = true; }, kApp, kNew,
     ", the new folder is a link", true},
    {"the new folder is the app folder", [] {}, kApp, kApp, ", it is the new folder", true},
    {"the new folder lies in the app folder",
     [] { Plant(std::string(kApp) + "\\update", kNewTree); }, kApp, "C:\\Programs\\Tool\\update",
     ", the new folder lies in it", true},
    {"the app folder lies in the new folder", [] {}, kApp, kParent,
     ", it lies in the new folder", true},
    {"the updater lies in the app folder",
     [] {
       fake::SetModulePath("C:\\Programs\\Tool\\updater.exe");
       fake::AddFile("C:\\Programs\\Tool\\updater.exe", "updater");
       fake::AddFile("C:\\Temp\\Tool-2\\updater.exe", "updater");
     },
     kApp, kNew, ", the updater lies in it", true},
    {"the app folder is a volume's root", [] { fake::FindFile(kApp)->volume = 7; }, kApp, kNew,
     ", it is the root of a drive or file system", true},
    {"the app folder is the user's home folder", [] { fake::SetEnv("USERPROFILE", kApp); }, kApp,
     kNew, ", it is the user's home folder", true},
    {"the host's program is not known", [] { ParentFileName().clear(); }, kApp, kNew,
     ", the host's program is not known", false},
    {"the host runs from elsewhere",
     [] {
       fake::AddFile("C:\\Elsewhere\\other.exe", "other");
       ParentFileName() = "C:\\Elsewhere\\other.exe";
     },
     kApp, kNew, ", the host's program C:\\Elsewhere\\other.exe is not in it", false},
    {"a parent of the app folder is passed", [] {}, kParent, kNew,
     ", the new folder has no Tool\\tool.exe", true},
    {"the new folder lacks the host's file",
     [] { fake::RemoveFile("C:\\Temp\\Tool-2\\tool.exe"); }, kApp, kNew,
     ", the new folder has no tool.exe", true},
    {"the updater cannot leave its current folder", [] { fake::FailCall("SetCurrentDirectoryA"); },
     kApp, kNew, ", the updater cannot leave its current folder", false},
    {"the paths cannot be made absolute", [] { fake::FailCall("GetFullPathNameA"); }, kApp, kNew,
     ", its path or the new folder's cannot be made absolute", false},
};

class FolderRefusal : public FolderRun, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FolderRefusal, MovesNothingSaysWhyAndStartsOnlyTheHostsOwnFile) {
  const Refusal &c = GetParam();
  c.arrange();
  const std::vector<std::string> before = fake::Paths();
  const std::string logPath = fake::FindFile("C:\\Programs\\Tool\\updater.exe")
                                  ? "C:\\Programs\\Tool\\updatelog.txt"
                                  : unit::kUpdateLog;
  Run(c.app, c.fresh);
  std::vector<std::string> after = fake::Paths();
  after.erase(std::remove(after.begin(), after.end(), logPath), after.end());
  EXPECT_EQ(after, before) << "nothing moved, nothing left behind";
  const Lines log = Messages(logPath);
  ASSERT_GE(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1], std::string("ERROR: Cant update folder: ") + c.app + c.why);
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
  if (c.restartsHost) {
    EXPECT_EQ(Lines(log.begin() + 2, log.end()), kFailedTail);
    EXPECT_EQ(Started(), (std::vector<std::pair<std::string, std::string>>{{kHostExe, c.app}}));
  } else {
    // No " Starting: " line for what is not started: never the folder.
    EXPECT_EQ(Lines(log.begin() + 2, log.end()), (Lines{kFailedTail[0], kFailedTail[2]}));
    EXPECT_TRUE(Started().empty()) << "nothing started that the run could not vouch for";
  }
}

INSTANTIATE_TEST_SUITE_P(FolderRun, FolderRefusal, ::testing::ValuesIn(kRefusals), unit::ByWhat());

// ---- the host's start, as its helper names it ------------------------------------

const char kNode[] = "C:\\Programs\\Tool\\node.exe";
const char kScript[] = "C:\\Programs\\Tool\\main.js";

// (file, parameters) of each start the shell was asked for.
std::vector<std::pair<std::string, std::string>> StartedWith() {
  std::vector<std::pair<std::string, std::string>> started;
  for (const fake::Call &c : fake::CallsTo("ShellExecuteA"))
    started.push_back({Unquoted(c.args.at(2)), Unquoted(c.args.at(3))});
  return started;
}

TEST_F(FolderRun, AHostGoneBeforeTheRunLookedIsKnownByWhatItsHelperNamed) {
  ParentFileName().clear();
  helper_.program = kHostExe;
  Run();
  EXPECT_EQ(TreeAt(kApp), kNewTree);
  EXPECT_EQ(Started(), (std::vector<std::pair<std::string, std::string>>{{kHostExe, kApp}}));
}

// Node.js for Windows shipped in the app folder: node.exe is the process's
// program; the script and its arguments come again, quoted for its split.
TEST_F(FolderRun, AnInterpreterInTheFolderStartsAgainWithItsScriptAndArguments) {
  for (const char *root : {kApp, kNew}) {
    fake::AddFile(std::string(root) + "\\node.exe", "node");
    fake::AddFile(std::string(root) + "\\main.js", root == kApp ? "old script" : "new script");
  }
  ParentFileName() = kNode;
  helper_ = {kNode, {kScript, "--port", "C:\\data dir\\"}};
  Run();
  EXPECT_EQ(fake::Content(kScript), "new script");
  const Lines log = Messages();
  ASSERT_GE(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[3], " Starting: C:\\Programs\\Tool\\node.exe C:\\Programs\\Tool\\main.js --port "
                    "C:\\data dir\\");
  EXPECT_EQ(StartedWith(),
            (std::vector<std::pair<std::string, std::string>>{
                {kNode, "\"C:\\Programs\\Tool\\main.js\" \"--port\" \"C:\\data dir\\\\\""}}));
  EXPECT_EQ(Started().at(0).second, kApp);
}

// Node.js installed elsewhere: the script is the host's file in the folder,
// and the same interpreter runs its new version.
TEST_F(FolderRun, AnInterpreterOutsideStartsAgainWithTheScriptInTheFolder) {
  fake::AddDirectory("C:\\Node");
  fake::AddFile("C:\\Node\\node.exe", "node");
  fake::AddFile(kScript, "old script");
  fake::AddFile(std::string(kNew) + "\\main.js", "new script");
  ParentFileName() = "C:\\Node\\node.exe";
  helper_ = {"C:\\Node\\node.exe", {kScript}};
  Run();
  EXPECT_EQ(fake::Content(kScript), "new script");
  EXPECT_EQ(StartedWith(), (std::vector<std::pair<std::string, std::string>>{
                               {"C:\\Node\\node.exe", "\"C:\\Programs\\Tool\\main.js\""}}));
}

// The new folder must hold the whole start again: an interpreter it lacks
// would leave nothing that runs.  The old one starts as it was started.
TEST_F(FolderRun, EveryFileOfTheStartMustStandInTheNewFolder) {
  fake::AddFile(kNode, "node");
  fake::AddFile(kScript, "old script");
  fake::AddFile(std::string(kNew) + "\\main.js", "new script");
  helper_ = {kNode, {kScript}};
  Run();
  const Lines log = Messages();
  EXPECT_EQ(log, (Lines{" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool",
                        "ERROR: Cant update folder: C:\\Programs\\Tool, the new folder has no node.exe",
                        " Update failed - attempting restart of original app.",
                        " Starting: C:\\Programs\\Tool\\node.exe C:\\Programs\\Tool\\main.js",
                        "SUCCESS: Update complete."}));
  EXPECT_EQ(fake::Content(kScript), "old script");
  EXPECT_EQ(StartedWith(), (std::vector<std::pair<std::string, std::string>>{
                               {kNode, "\"C:\\Programs\\Tool\\main.js\""}}));
}

// The helper's words come in the updater's own command-line form and leave
// the environment at once, so that nothing the run starts inherits them.
TEST_F(FolderRun, TheHelpersWordsAreTakenOutOfTheEnvironment) {
  fake::SetEnv(kHostStartVariable,
               "\"C:\\Programs\\Tool\\node.exe\" \"C:\\Programs\\Tool\\main.js\" \"two words\"");
  const HostStart start = TakeHelperHostStart();
  EXPECT_EQ(start.program, kNode);
  EXPECT_EQ(start.arguments, (Lines{kScript, "two words"}));
  char value[8];
  EXPECT_EQ(os::GetEnvironmentVariableA(kHostStartVariable, value, sizeof value), 0u);
  fake::ClearTrace();
  EXPECT_TRUE(TakeHelperHostStart().program.empty());
  EXPECT_EQ(fake::CountOf("SetEnvironmentVariableA"), 0) << "nothing to take";
}

// ---- processes that outlive the host -----------------------------------------

TEST_F(FolderRun, AProcessRunningFromTheFolderIsWaitedForNamedAndNeverEnded) {
  fake::AddFile("C:\\Programs\\Tool\\crashpad.exe", "reporter");
  fake::AddFile("C:\\Temp\\Tool-2\\crashpad.exe", "reporter 2");
  fake::Process &reporter = fake::AddProcess(77, 1, "C:\\Programs\\Tool\\crashpad.exe");
  const std::vector<std::string> before = fake::Paths();
  Run();
  EXPECT_TRUE(reporter.alive && !reporter.terminated) << "ended none";
  EXPECT_EQ(reporter.terminateCalls, 0);
  EXPECT_GE(static_cast<long long>(os::GetTickCount() - start_), 15000) << "waited the 15 s";
  EXPECT_LT(static_cast<long long>(os::GetTickCount() - start_), 16000) << "and no more";
  const Lines expected = {" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool",
                          "ERROR: Cant update folder: C:\\Programs\\Tool, processes still use it",
                          "ERROR: Processes owning the target file:",
                          "C:\\Programs\\Tool\\crashpad.exe pid: 77", "<no stamp>",
                          kFailedTail[0], kFailedTail[1], kFailedTail[2]};
  EXPECT_EQ(Messages(), expected);
  std::vector<std::string> after = fake::Paths();
  after.erase(std::remove(after.begin(), after.end(), unit::kUpdateLog), after.end());
  EXPECT_EQ(after, before);
  EXPECT_EQ(Started(), (std::vector<std::pair<std::string, std::string>>{{kHostExe, kApp}}))
      << "the old application runs again";
}

TEST_F(FolderRun, AScannerHoldingAFileIsNamedByTheRestartManager) {
  fake::AddProcess(88, 1, "C:\\Scanner\\scan.exe");
  fake::File &held = *fake::FindFile("C:\\Programs\\Tool\\lib\\core.dll");
  held.HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ);
  held.holder = 88;
  Run();
  const Lines log = Messages();
  ASSERT_EQ(log.size(), 8u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[3], "C:\\Scanner\\scan.exe pid: 88");
  EXPECT_EQ(TreeAt(kApp), kOldTree);
}

TEST_F(FolderRun, AHelperThatEndsWithinTheHostsTimeIsWaitedFor) {
  fake::AddFile("C:\\Programs\\Tool\\gpu-helper.exe", "helper");
  fake::AddFile("C:\\Temp\\Tool-2\\gpu-helper.exe", "helper 2");
  fake::AddProcess(79, 1, "C:\\Programs\\Tool\\gpu-helper.exe").endsAtMs = fake::Now() + 3000;
  Run();
  EXPECT_EQ(Messages().at(1), "SUCCESS: Renamed: C:\\Programs\\Tool to " + Temp());
  EXPECT_EQ(fake::FindFile("C:\\Programs\\Tool\\tool.exe")->content, "new tool");
}

TEST_F(FolderRun, TheHostsTimeIsSharedWithTheWaitForTheHost) {
  fake::AddFile("C:\\Programs\\Tool\\gpu-helper.exe", "helper");
  fake::AddProcess(79, 1, "C:\\Programs\\Tool\\gpu-helper.exe").endsAtMs = fake::Now() + 6000;
  // The host itself took 12 s to end: 3 s are left.
  start_ -= 12000;
  Run();
  EXPECT_EQ(Messages().at(1),
            "ERROR: Cant update folder: C:\\Programs\\Tool, processes still use it");
}

// Windows' own rule, which no process list tells: a process's current
// folder inside stops the rename.  The renames wait for a while, then the
// run gives up with nothing moved.
TEST_F(FolderRun, AProcessWhoseCurrentFolderIsInsideStopsTheRenameAndNothingMoves) {
  fake::AddProcess(90, 1, "C:\\Windows\\cmd.exe").currentDirectory = "C:\\Programs\\Tool\\lib";
  Run();
  const Lines log = Messages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], std::string("ERROR: Cant rename file: C:\\Programs\\Tool to ") + Temp());
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_EQ(TreeAt(kNew), kNewTree);
  EXPECT_FALSE(fake::Exists(Temp())) << "the temporary name is not left behind";
  int tries = 0;
  for (const fake::Call &c : fake::CallsTo("MoveFileExA"))
    if (Unquoted(c.args[0]) == kApp) ++tries;
  EXPECT_GT(tries, 1) << "a hold is waited out for a while";
  EXPECT_LE(tries, 20);
  EXPECT_EQ(Started(), (std::vector<std::pair<std::string, std::string>>{{kHostExe, kApp}}));
}

// ---- the two renames, waited for and undone ----------------------------------

TEST_F(FolderRun, ARenameWaitsForAScannerThatLetsGoOfAFreshFile) {
  fake::File &fresh = *fake::FindFile("C:\\Temp\\Tool-2\\lib\\extra.dll");
  fresh.HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE);
  fresh.heldUntilMs = fake::Now() + 2500;
  Run();
  EXPECT_EQ(Messages().at(2), "SUCCESS: Renamed: C:\\Temp\\Tool-2 to: C:\\Programs\\Tool");
  EXPECT_EQ(TreeAt(kApp), kNewTree);
}

TEST_F(FolderRun, ARenameThatStaysHeldIsUndoneWithinTenSeconds) {
  fake::File &fresh = *fake::FindFile("C:\\Temp\\Tool-2\\lib\\extra.dll");
  fresh.HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE);
  const long long before = fake::Now();
  Run();
  const Lines expected = {" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool",
                          "SUCCESS: Renamed: C:\\Programs\\Tool to " + Temp(),
                          "ERROR: Cant rename: C:\\Temp\\Tool-2 to: C:\\Programs\\Tool",
                          kFailedTail[0], kFailedTail[1], kFailedTail[2]};
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_EQ(TreeAt(kNew), kNewTree);
  EXPECT_LE(fake::Now() - before, 11000) << "ten seconds of waiting in all";
  EXPECT_EQ(Started(), (std::vector<std::pair<std::string, std::string>>{{kHostExe, kApp}}));
}

TEST_F(FolderRun, AFailedMoveBackLeavesTheOldTreeWholeAtItsNameAndStartsNothing) {
  fake::FindFile(kNew)->denyMove = true;
  // The old folder is held once it has its temporary name.
  fake::After("MoveFileExA", 1, [] { fake::FindFile(Temp())->denyMove = true; });
  Run();
  const Lines log = Messages();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[3], std::string("ERROR: Cant rename: ") + Temp() + " back to: C:\\Programs\\Tool");
  EXPECT_EQ(TreeAt(Temp()), kOldTree) << "the whole old version beside the empty name";
  EXPECT_FALSE(fake::Exists(kApp));
  EXPECT_TRUE(Started().empty());
}

// A failed version's tree is terminated with its job, but Windows lets
// its processes end in their own time, and a folder that holds a running
// program cannot be renamed: the move back waits until the job has none
// left, and no longer than five seconds for one that never ends.
struct EndingTreeCase {
  const char *what;
  int endsAfterJobQueries;  // the fake's: -1 never
  bool back;                // the old tree is back at its name
  long long mostMs;         // from the terminate to the move back, at most
  long long leastMs;        // and at least
};

void PrintTo(const EndingTreeCase &c, std::ostream *os) { *os << c.what; }

const EndingTreeCase kEndingTrees[] = {
    {"a child that ends after three looks", 3, true, 100, 1},
    // Today's lines of a move back that meets a held folder.
    {"a child that never ends", -1, false, 5100, 5000},
};

class FolderEndingTree : public FolderRun, public ::testing::WithParamInterface<EndingTreeCase> {};

TEST_P(FolderEndingTree, TheOldTreeGoesBackOnceNothingOfTheNewRuns) {
  const EndingTreeCase &c = GetParam();
  fake::Launch fails;
  fails.endsAfterMs = 300;
  fails.exitCode = 3;
  fails.startsChildAfterMs = 100;  // C:\Programs\Tool\tool.exe.child, in the folder
  fails.endsAfterJobQueries = c.endsAfterJobQueries;
  fake::QueueLaunch(fails);
  long long terminatedAt = -1, movedAt = -1;
  fake::After("TerminateJobObject", 1, [&terminatedAt] { terminatedAt = fake::Now(); });
  // The move back's first rename; the swap made two before.
  fake::After("MoveFileExA", 3, [&movedAt] { movedAt = fake::Now(); });
  RunFolderUpdateMode(kApp, kNew, start_, helper_, ReadProbation("30"));

  Lines expected = {" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool",
                    "SUCCESS: Renamed: C:\\Programs\\Tool to " + Temp(),
                    "SUCCESS: Renamed: C:\\Temp\\Tool-2 to: C:\\Programs\\Tool",
                    " Probation: the old version stays at " + Temp() +
                        " until C:\\Programs\\Tool has started, for up to 30 s",
                    " Starting: C:\\Programs\\Tool\\tool.exe",
                    "ERROR: The new version did not start: C:\\Programs\\Tool\\tool.exe, exit "
                    "code 0x00000003"};
  const Lines tail =
      c.back ? Lines{"SUCCESS: Kept the new version that did not start: C:\\Programs\\Tool to "
                     "C:\\Programs\\0000002.tmp",
                     "SUCCESS: The old version is back: " + Temp() + " to: C:\\Programs\\Tool",
                     " Update failed - attempting restart of original app.",
                     " Starting: C:\\Programs\\Tool\\tool.exe", "SUCCESS: Update complete."}
             : Lines{"ERROR: Cant rename file: C:\\Programs\\Tool to C:\\Programs\\0000002.tmp",
                     "Cannot dump processes owning file: Tool I need 'handle.exe' to do that",
                     "ERROR: Cant rename: " + Temp() + " back to: C:\\Programs\\Tool",
                     "SUCCESS: Update complete."};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Messages(), expected);
  ASSERT_NE(fake::LastLaunchedChild(), nullptr);
  EXPECT_EQ(fake::IsAlive(fake::LastLaunchedChild()->pid), !c.back);
  if (c.back) {
    EXPECT_EQ(TreeAt(kApp), kOldTree);
    EXPECT_EQ(TreeAt("C:\\Programs\\0000002.tmp"), kNewTree) << "the failed version, kept";
  } else {
    EXPECT_EQ(TreeAt(kApp), kNewTree);
    EXPECT_EQ(TreeAt(Temp()), kOldTree) << "the old version whole beside it";
  }
  ASSERT_GE(terminatedAt, 0);
  ASSERT_GE(movedAt, 0);
  EXPECT_LE(movedAt - terminatedAt, c.mostMs);
  EXPECT_GE(movedAt - terminatedAt, c.leastMs);
}

INSTANTIATE_TEST_SUITE_P(FolderRun, FolderEndingTree, ::testing::ValuesIn(kEndingTrees),
                         unit::ByWhat());

class FileRun : public unit::LoggedWorld {};

TEST_F(FileRun, NothingIsRetried) {
  fake::AddDirectory("C:\\Host");
  fake::AddFile("C:\\Host\\host.exe", "old");
  fake::AddFile("C:\\Host\\new.exe", "new");
  fake::FindFile("C:\\Host\\host.exe")->HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ);
  fake::SetCommandLine("updater.exe C:\\Host\\host.exe C:\\Host\\new.exe");
  RunUpdater(ReadRun());
  int tries = 0;
  for (const fake::Call &c : fake::CallsTo("MoveFileExA"))
    if (Unquoted(c.args[0]) == "C:\\Host\\host.exe") ++tries;
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(fake::CountOf("Sleep"), 0) << fake::TraceText();
}

// ---- the new tree: what it is made of ----------------------------------------

TEST_F(FolderRun, AReadOnlyFileIsFlushedWhereItStandsAndStaysReadOnly) {
  fake::FindFile("C:\\Temp\\Tool-2\\lib\\core.dll")->readOnly = true;
  Run();
  EXPECT_FALSE(fake::Exists(kStaging));
  EXPECT_EQ(fake::CallsTo("CreateDirectoryA").size(), 0u) << "no copy was made";
  EXPECT_TRUE(fake::FindFile("C:\\Programs\\Tool\\lib\\core.dll")->readOnly);
  EXPECT_EQ(TreeAt(kApp), kNewTree);
  // It was opened for writing, and flushed, between losing the attribute
  // and getting it back.
  const std::vector<fake::Call> &trace = fake::Trace();
  int cleared = -1, flushed = -1, restored = -1;
  std::string writer;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const fake::Call &c = trace[i];
    const bool onIt = !c.args.empty() && Unquoted(c.args[0]) == "C:\\Temp\\Tool-2\\lib\\core.dll";
    if (c.name == "SetFileAttributesA" && onIt)
      (cleared < 0 ? cleared : restored) = static_cast<int>(i);
    if (c.name == "CreateFileA" && onIt && c.args[1] == "0x40000000" && c.result != "-1")
      writer = c.result;
    if (c.name == "FlushFileBuffers" && c.args[0] == writer && c.result == "1" && flushed < 0)
      flushed = static_cast<int>(i);
  }
  EXPECT_LT(cleared, flushed);
  EXPECT_LT(flushed, restored);
  EXPECT_LT(restored, MovedFrom(kApp));
}

TEST_F(FolderRun, ATreeOnAnotherVolumeIsCopiedBesideTheFolderFirst) {
  for (const std::string &path : fake::Paths())
    if (path.compare(0, std::strlen(kNew), kNew) == 0) fake::FindFile(path)->volume = 2;
  fake::FindFile("C:\\Temp\\Tool-2\\lib\\core.dll")->readOnly = true;
  Run();
  const Lines log = Messages();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[2], "SUCCESS: Renamed: C:\\Temp\\Tool-2 to: C:\\Programs\\Tool")
      << "the new folder is named, not its copy";
  EXPECT_EQ(TreeAt(kApp), kNewTree);
  EXPECT_EQ(MovedFrom(kStaging) > MovedFrom(kApp), true) << "the copy went in";
  EXPECT_FALSE(fake::Exists(kNew)) << "the original goes, as a moved folder would";
  EXPECT_FALSE(fake::Exists(kStaging));
  EXPECT_EQ(fake::FindFile(kApp)->access, "Users:read;Admins:full");
}

TEST_F(FolderRun, AnotherUsersFileInTheNewTreeIsCopiedSoThatTheyCannotChangeIt) {
  fake::FindFile("C:\\Temp\\Tool-2\\lib\\extra.dll")->owner = FileOwner::Other;
  Run();
  EXPECT_GE(MovedFrom(kStaging), 0) << fake::TraceText();
  EXPECT_EQ(TreeAt(kApp), kNewTree);
}

struct FailedCopy {
  const char *what;
  void (*arrange)();
};

const FailedCopy kFailedCopies[] = {
    {"a file that cannot be read",
     [] { fake::FindFile("C:\\Temp\\Tool-2\\lib\\core.dll")->HeldBy(os::GENERIC_WRITE, 0); }},
    {"a link, which Windows cannot copy",
     [] { fake::AddFile("C:\\Temp\\Tool-2\\lib\\current", "").isLink = true; }},
    {"a copy that cannot be flushed",
     [] { fake::After("CreateDirectoryA", 1, [] { fake::FailCall("FlushFileBuffers"); }); }},
    {"no staging name", [] { fake::FailCall("CreateDirectoryA"); }},
};

class FolderCopyFails : public FolderRun, public ::testing::WithParamInterface<FailedCopy> {};

TEST_P(FolderCopyFails, MovesNothingAndLeavesNoCopy) {
  for (const std::string &path : fake::Paths())
    if (path.compare(0, std::strlen(kNew), kNew) == 0) fake::FindFile(path)->volume = 2;
  GetParam().arrange();
  const std::map<std::string, std::string> newBefore = TreeAt(kNew);
  Run();
  const Lines log = Messages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "ERROR: Cant rename: C:\\Temp\\Tool-2 to: C:\\Programs\\Tool");
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_EQ(TreeAt(kNew), newBefore);
  for (const std::string &path : fake::Paths())
    EXPECT_EQ(path.find("~Tool"), std::string::npos) << path;
  EXPECT_FALSE(fake::Exists(Temp()));
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
}

INSTANTIATE_TEST_SUITE_P(FolderRun, FolderCopyFails, ::testing::ValuesIn(kFailedCopies),
                         unit::ByWhat());

TEST_F(FolderRun, ALinkInsideIsMovedAsItIsAndNeverEntered) {
  fake::File &link = fake::AddDirectory("C:\\Temp\\Tool-2\\data");
  link.isLink = true;
  fake::AddFile("C:\\Temp\\Tool-2\\data\\never.txt", "outside tree");  // what a follower would see
  Run();
  EXPECT_TRUE(fake::FindFile("C:\\Programs\\Tool\\data")->isLink);
  for (const fake::Call &c : fake::Trace()) {
    if (!c.args.empty()) {
      EXPECT_EQ(Unquoted(c.args[0]).find("data\\never.txt"), std::string::npos) << c.Text();
    }
  }
}

TEST_F(FolderRun, TheAccessNotGivenRefusesBeforeAnythingMoves) {
  fake::FailCall("CopyFolderAccess");
  Run();
  const Lines log = Messages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1],
            "ERROR: Cant update folder: C:\\Programs\\Tool, the new folder cannot be given its access");
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
  EXPECT_FALSE(fake::Exists(Temp()));
}

// ---- the new tree changed between its listing and its use ----------------------
// Someone who may write the new folder (a shared download folder) puts a
// link or another file in place of an entry once the run has listed it.
// Each entry is opened as it stands and used only while its handle shows
// the volume serial and file index of the listing: the run stops before
// the app folder's name is freed, and says which entry.

const char kPrivate[] = "C:\\Users\\me\\secret.txt";

// Puts a fresh file (or link) at path, on the volume the old one was on.
fake::File &Replace(const std::string &path, const std::string &content) {
  const os::DWORD volume = fake::FindFile(path)->volume;
  fake::RemoveFile(path);
  fake::File &planted = fake::AddFile(path, content);
  planted.volume = volume;
  return planted;
}

struct ChangedEntry {
  const char *what;
  bool otherVolume;  // the tree is copied beside the app folder
  void (*swap)();    // once the first file of the tree is flushed
  const char *path;  // the entry the line names
};

const ChangedEntry kChangedEntries[] = {
    {"a file replaced by another", false,
     [] { Replace("C:\\Temp\\Tool-2\\lib\\extra.dll", "planted"); },
     "C:\\Temp\\Tool-2\\lib\\extra.dll"},
    {"a file replaced by a link", false,
     [] { Replace("C:\\Temp\\Tool-2\\lib\\extra.dll", "").isLink = true; },
     "C:\\Temp\\Tool-2\\lib\\extra.dll"},
    {"a folder replaced by a junction to the user's files", false,
     [] {
       Replace("C:\\Temp\\Tool-2\\lib", "").isDirectory = true;
       fake::FindFile("C:\\Temp\\Tool-2\\lib")->isLink = true;
       // What the junction shows at the names below it.
       Replace("C:\\Temp\\Tool-2\\lib\\core.dll", "the user's");
       Replace("C:\\Temp\\Tool-2\\lib\\extra.dll", "the user's");
     },
     "C:\\Temp\\Tool-2\\lib\\core.dll"},
    {"a file replaced by a link while the tree is copied", true,
     [] { Replace("C:\\Temp\\Tool-2\\lib\\extra.dll", "").isLink = true; },
     "C:\\Temp\\Tool-2\\lib\\extra.dll"},
    {"a file replaced by another while the tree is copied", true,
     [] { Replace("C:\\Temp\\Tool-2\\lib\\extra.dll", "planted"); },
     "C:\\Temp\\Tool-2\\lib\\extra.dll"},
};

class FolderEntryChanged : public FolderRun, public ::testing::WithParamInterface<ChangedEntry> {};

TEST_P(FolderEntryChanged, StopsTheRunBeforeTheAppFolderIsRenamedAndSaysWhich) {
  const ChangedEntry &c = GetParam();
  fake::AddDirectory("C:\\Users\\me");
  fake::AddFile(kPrivate, "private");
  if (c.otherVolume)
    for (const std::string &path : fake::Paths())
      if (path.compare(0, std::strlen(kNew), kNew) == 0) fake::FindFile(path)->volume = 2;
  fake::After("FlushFileBuffers", 1, c.swap);
  Run();
  const Lines expected = {" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool",
                          std::string("ERROR: Cant update folder: C:\\Programs\\Tool, ") + c.path +
                              " changed while the update was using it",
                          kFailedTail[0], kFailedTail[1], kFailedTail[2]};
  EXPECT_EQ(Messages(), expected) << fake::TraceText();
  EXPECT_EQ(MovedFrom(kApp), -1) << "the app folder's name was freed";
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_FALSE(fake::Exists(Temp()));
  for (const std::string &path : fake::Paths())
    EXPECT_EQ(path.find("~Tool"), std::string::npos) << "a copy left: " << path;
  EXPECT_EQ(fake::Content(kPrivate), "private");
  EXPECT_EQ(Started(), (std::vector<std::pair<std::string, std::string>>{{kHostExe, kApp}}));
}

INSTANTIATE_TEST_SUITE_P(FolderRun, FolderEntryChanged, ::testing::ValuesIn(kChangedEntries),
                         unit::ByWhat());

// Between the two renames someone puts a link at the new folder's name:
// the second rename takes it, sees it is not the tree listed, and puts it
// back; the old folder comes back into place.
TEST_F(FolderRun, ALinkPutAtTheNewFoldersNameBetweenTheRenamesIsNotInstalled) {
  fake::After("MoveFileExA", 1, [] {
    for (const std::string &path : fake::Paths())
      if (path.compare(0, std::strlen(kNew), kNew) == 0) fake::RemoveFile(path);
    fake::File &link = fake::AddDirectory(kNew);
    link.isLink = true;
  });
  Run();
  const Lines expected = {" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool",
                          "SUCCESS: Renamed: C:\\Programs\\Tool to " + Temp(),
                          "ERROR: Cant rename: C:\\Temp\\Tool-2 to: C:\\Programs\\Tool",
                          kFailedTail[0], kFailedTail[1], kFailedTail[2]};
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_FALSE(fake::FindFile(kApp)->isLink);
  ASSERT_TRUE(fake::Exists(kNew));
  EXPECT_TRUE(fake::FindFile(kNew)->isLink) << "the link goes back where it was put";
}

// A device in the new tree (on Linux a FIFO, socket or device node) is no
// part of a version: the run refuses before anything moves, and names it.
TEST_F(FolderRun, ADeviceInTheNewTreeRefusesTheRunAndIsNamed) {
  fake::AddFile("C:\\Temp\\Tool-2\\lib\\pipe").isDevice = true;
  Run();
  const Lines expected = {" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool",
                          "ERROR: Cant update folder: C:\\Programs\\Tool, "
                          "C:\\Temp\\Tool-2\\lib\\pipe is a device, FIFO or socket",
                          kFailedTail[0], kFailedTail[1], kFailedTail[2]};
  EXPECT_EQ(Messages(), expected);
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_FALSE(fake::Exists(Temp()));
}

// The old folder is listed, marked and deleted entry by entry; a link put
// in place of one of its files after the listing is left as it is (the
// link itself, never what it names), and said.
TEST_F(FolderRun, AnEntryOfTheOldFolderChangedAfterItsListingIsLeftAndNamed) {
  fake::AddDirectory("C:\\Users\\me");
  fake::AddFile(kPrivate, "private");
  fake::AfterMatching(
      "CreateFileA",
      [](const std::vector<std::string> &args) {
        return args[0].find("~.updater-deleting") != std::string::npos;
      },
      [] { Replace(Temp() + "\\lib\\core.dll", "").isLink = true; });
  Run();
  const Lines log = Messages();
  ASSERT_GE(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[4], "WARNING: Not deleted, it changed since it was listed: " + Temp() +
                        "\\lib\\core.dll");
  EXPECT_EQ(log[5], "ERROR: Cant delete old file: " + Temp());
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  ASSERT_TRUE(fake::Exists(Temp() + "\\lib\\core.dll"));
  EXPECT_TRUE(fake::FindFile(Temp() + "\\lib\\core.dll")->isLink) << "the link was replaced";
  EXPECT_EQ(fake::Content(kPrivate), "private");
  EXPECT_EQ(TreeAt(kApp), kNewTree);
}

// The new folder's original, copied from another volume, is deleted after
// the swap.  Under Wine a Linux process may rename a folder of it and put a
// link to the user's own folder at its name at any moment: here just after
// the run has checked a file below it.  What the name leads to then (the
// user's file; Wine shows the link as a plain folder) must stay, and the
// file the run checked is the one that goes.
TEST_F(FolderRun, TheOriginalsDeletionNeverFollowsAFolderSwappedAfterItsCheck) {
  for (const std::string &path : fake::Paths())
    if (path.compare(0, std::strlen(kNew), kNew) == 0) fake::FindFile(path)->volume = 2;
  const std::string lib = std::string(kNew) + "\\lib", core = lib + "\\core.dll";
  std::uint64_t listed = 0;
  fake::AfterMatching(
      "GetFileInformationByHandle",
      [&](const std::vector<std::string> &) {
        if (MovedFrom(kStaging) < 0) return false;
        const std::vector<fake::Call> opens = fake::CallsTo("CreateFileA");
        return !opens.empty() && Unquoted(opens.back().args[0]) == core;
      },
      [&] {
        listed = fake::FindFile(core)->index;
        for (const std::string &path : fake::Paths()) {
          if (path != lib && path.compare(0, lib.size() + 1, lib + "\\") != 0) continue;
          const fake::File moved = *fake::FindFile(path);
          fake::RemoveFile(path);
          fake::File &at = moved.isDirectory ? fake::AddDirectory(lib + ".moved" + path.substr(lib.size()))
                                             : fake::AddFile(lib + ".moved" + path.substr(lib.size()));
          at = moved;
        }
        fake::AddDirectory(lib).volume = 2;
        fake::AddFile(core, "the user's own").volume = 2;
      });
  Run();
  ASSERT_NE(listed, 0u) << "the swap never happened";
  ASSERT_TRUE(fake::Exists(core)) << "deleted through the swapped-in folder";
  EXPECT_EQ(fake::Content(core), "the user's own");
  EXPECT_FALSE(fake::Exists(lib + ".moved\\core.dll")) << "the checked file went";
  EXPECT_EQ(Messages().back(), "SUCCESS: Update complete.");
  EXPECT_EQ(TreeAt(kApp), kNewTree);
}

// ---- leftovers of killed folder runs ---------------------------------------------

struct LeftoverFolderCase {
  const char *what;
  const char *name;  // beside the app folder
  bool marked;       // holds the deletion's mark
  void (*arrange)(fake::File &folder);
  bool removed;
};

const os::FILETIME kLongAgo = fake::FileTime(2026, 1, 15, 10, 0, 0);  // the run: 12:00
void Abandoned(fake::File &folder) { folder.lastWrite = kLongAgo; }
void OthersAbandoned(fake::File &folder) {
  Abandoned(folder);
  folder.owner = FileOwner::Other;
}

const LeftoverFolderCase kLeftoverFolders[] = {
    {"a staging copy", "~Tool.updater-staging", false, Abandoned, true},
    {"a fallback staging copy", "~Tool.updater-staging.0a1b2c3d", false, Abandoned, true},
    {"a staging copy a live run holds", "~Tool.updater-staging", false,
     [](fake::File &f) {
       Abandoned(f);
       f.HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE);
     },
     false},
    {"a staging copy written half a minute before the run", "~Tool.updater-staging", false,
     [](fake::File &f) { f.lastWrite = fake::FileTime(2026, 1, 15, 11, 59, 30); }, false},
    {"another user's staging copy", "~Tool.updater-staging", false, OthersAbandoned, false},
    {"a link at the staging name", "~Tool.updater-staging", false,
     [](fake::File &f) {
       Abandoned(f);
       f.isLink = true;
     },
     false},
    {"the staging copy of another folder", "~Tools.updater-staging", false, Abandoned, false},
    {"an old folder whose deletion had begun", "000A1B2.tmp", true, Abandoned, true},
    {"an old folder kept, or moved aside by a killed run", "000A1B2.tmp", false, Abandoned, false},
    {"an old folder whose deletion began half an hour before the run", "000A1B2.tmp", true,
     [](fake::File &f) { f.lastWrite = fake::FileTime(2026, 1, 15, 11, 30, 0); }, false},
    {"another user's old folder", "000A1B2.tmp", true, OthersAbandoned, false},
};

class LeftoverFolder : public FolderRun, public ::testing::WithParamInterface<LeftoverFolderCase> {};

TEST_P(LeftoverFolder, IsRemovedOnlyWhenProvablyOurAbandonedOne) {
  const LeftoverFolderCase &c = GetParam();
  const std::string folder = std::string(kParent) + "\\" + c.name;
  c.arrange(fake::AddDirectory(folder));
  fake::AddDirectory(folder + "\\lib");
  fake::AddFile(folder + "\\lib\\core.dll", "what was left");
  if (c.marked) fake::AddFile(folder + "\\~.updater-deleting");
  const std::map<std::string, std::string> before = TreeAt(folder);
  Run();
  EXPECT_EQ(Messages().at(1), "SUCCESS: Renamed: C:\\Programs\\Tool to " + Temp())
      << "nothing is logged of it";
  EXPECT_EQ(TreeAt(kApp), kNewTree);
  EXPECT_EQ(!fake::Exists(folder), c.removed);
  if (!c.removed) EXPECT_EQ(TreeAt(folder), before);
  else EXPECT_TRUE(TreeAt(folder).empty());
}

INSTANTIATE_TEST_SUITE_P(FolderRun, LeftoverFolder, ::testing::ValuesIn(kLeftoverFolders),
                         unit::ByWhat());

// A name anything stands at is never the staging folder: the copy goes
// under a fallback name, and what stood there is neither entered, nor
// followed, nor installed, nor removed.
struct TakenStaging {
  const char *what;
  void (*plant)();
};

const TakenStaging kTakenStagings[] = {
    {"a folder with a file in it",
     [] {
       fake::AddDirectory(kStaging).owner = FileOwner::Other;
       fake::AddFile(std::string(kStaging) + "\\planted.dll", "planted");
     }},
    {"a folder of the user's own, fresh",
     [] {
       fake::AddDirectory(kStaging);
       fake::AddFile(std::string(kStaging) + "\\planted.dll", "planted");
     }},
    {"a link to a folder",
     [] {
       fake::AddDirectory(kStaging).isLink = true;
       fake::AddFile(std::string(kStaging) + "\\planted.dll", "what it names");
     }},
    {"a file", [] { fake::AddFile(kStaging, "planted"); }},
};

class FolderStagingTaken : public FolderRun, public ::testing::WithParamInterface<TakenStaging> {};

TEST_P(FolderStagingTaken, IsPassedOverAndLeftAsItWas) {
  for (const std::string &path : fake::Paths())
    if (path.compare(0, std::strlen(kNew), kNew) == 0) fake::FindFile(path)->volume = 2;
  GetParam().plant();
  const std::map<std::string, std::string> planted = TreeAt(kStaging);
  const std::string plantedContent = fake::FindFile(kStaging)->content;
  Run();
  EXPECT_EQ(Messages().at(2), "SUCCESS: Renamed: C:\\Temp\\Tool-2 to: C:\\Programs\\Tool")
      << ::testing::PrintToString(Messages());
  EXPECT_EQ(TreeAt(kApp), kNewTree) << "only the new tree went in";
  ASSERT_TRUE(fake::Exists(kStaging));
  EXPECT_EQ(TreeAt(kStaging), planted);
  EXPECT_EQ(fake::FindFile(kStaging)->content, plantedContent);
  int copies = 0;
  for (const fake::Call &c : fake::CallsTo("CreateDirectoryA")) {
    const std::string made = Unquoted(c.args[0]);
    if (c.result == "1" && made.rfind("C:\\Programs\\", 0) == 0 &&
        side::IsStagingName("Tool", made.substr(std::strlen("C:\\Programs\\"))))
      ++copies;
  }
  EXPECT_EQ(copies, 1) << "one fallback name, made by the run";
}

INSTANTIATE_TEST_SUITE_P(FolderRun, FolderStagingTaken, ::testing::ValuesIn(kTakenStagings),
                         unit::ByWhat());

// ---- the old folder ------------------------------------------------------------

TEST_F(FolderRun, AnOldFolderHoldingWhatTheNewHasNotIsKeptAndNamed) {
  fake::AddDirectory("C:\\Programs\\Tool\\saves");
  fake::AddFile("C:\\Programs\\Tool\\saves\\game1.sav", "the user's");
  Run();
  const Lines log = Messages();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[4], std::string("WARNING: Kept old folder: ") + Temp() +
                        ", it holds what the new folder has not: saves");
  EXPECT_EQ(TreeAt(Temp()).at("saves\\game1.sav"), "the user's");
  EXPECT_EQ(TreeAt(Temp()).at("tool.exe"), "old tool");
  EXPECT_EQ(fake::CountOf("DeleteFileA"), 1) << "only the emptied temporary name";
  EXPECT_EQ(fake::CountOf("RemoveDirectoryA"), 0);
  EXPECT_EQ(fake::CountOf("SetFileInformationByHandle"), 0);
}

// Whether the old folder holds what the new one has not is judged from
// both trees as they stood before the swap: the new version, started before
// the old folder goes, may make the very paths that only the old one had
// (its settings, as its first act), and its folder then proves nothing.
struct OldFolderCase {
  const char *what;
  void (*arrange)();
  const char *kept;  // the path the kept line names; null: the old folder goes
};

const OldFolderCase kOldFolders[] = {
    {"the new version makes the path only the old folder had",
     [] {
       fake::AddDirectory("C:\\Programs\\Tool\\saves");
       fake::AddFile("C:\\Programs\\Tool\\saves\\game1.sav", "the user's");
       fake::After("ShellExecuteA", 1, [] {
         fake::AddDirectory("C:\\Programs\\Tool\\saves");
         fake::AddFile("C:\\Programs\\Tool\\saves\\game1.sav", "new version's default");
       });
     },
     "saves"},
    {"a path comes into the old folder after the swap",
     [] { fake::After("ShellExecuteA", 1, [] { fake::AddFile(Temp() + "\\late.txt", "late"); }); },
     "late.txt"},
    {"the same paths in another case",
     [] {
       fake::AddDirectory("C:\\Programs\\Tool\\Docs");
       fake::AddFile("C:\\Programs\\Tool\\Docs\\Read Me.TXT", "old");
       fake::AddDirectory("C:\\Temp\\Tool-2\\docs");
       fake::AddFile("C:\\Temp\\Tool-2\\docs\\read me.txt", "new");
     },
     nullptr},
    // Windows folds more letters than ASCII's; the old folder stays then.
    {"a letter beyond ASCII in another case",
     [] {
       fake::AddFile("C:\\Programs\\Tool\\\xC9T\xC9.txt", "old");
       fake::AddFile("C:\\Temp\\Tool-2\\\xE9t\xE9.txt", "new");
     },
     "\xC9T\xC9.txt"},
};

void PrintTo(const OldFolderCase &c, std::ostream *os) { *os << c.what; }

class OldFolderJudged : public FolderRun, public ::testing::WithParamInterface<OldFolderCase> {};

TEST_P(OldFolderJudged, FromBothTreesBeforeTheSwap) {
  GetParam().arrange();
  const std::map<std::string, std::string> oldBefore = TreeAt(kApp);
  Run();
  const Lines log = Messages();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  ASSERT_EQ(Started().size(), 1u);
  if (GetParam().kept) {
    EXPECT_EQ(log[4], std::string("WARNING: Kept old folder: ") + Temp() +
                          ", it holds what the new folder has not: " + GetParam().kept);
    std::map<std::string, std::string> kept = TreeAt(Temp());
    kept.erase("late.txt");
    EXPECT_EQ(kept, oldBefore);
  } else {
    EXPECT_EQ(log[4], std::string("SUCCESS: Deleted old file: ") + Temp());
    EXPECT_FALSE(fake::Exists(Temp()));
  }
}

INSTANTIATE_TEST_SUITE_P(FolderRun, OldFolderJudged, ::testing::ValuesIn(kOldFolders),
                         unit::ByWhat());

// Unread, the old tree cannot be judged: nothing moves.  (Its first
// listing, before the wait for its users, went well; by the time the swap
// lists it again, no folder tells its identity.)
TEST_F(FolderRun, AnOldTreeThatCannotBeListedBeforeTheSwapMovesNothing) {
  // The second listing of the app folder, after the new tree was made
  // durable (the first is the refusals' look at what it holds).
  auto listsTheApp = [](const std::vector<std::string> &args) {
    return args[0] == "\"C:\\Programs\\Tool\\*\"";
  };
  fake::AfterMatching("FindFirstFileA", listsTheApp, [listsTheApp] {
    fake::AfterMatching("FindFirstFileA", listsTheApp,
                        [] { fake::FailCall("GetFileInformationByHandle"); });
  });
  Run();
  const Lines log = Messages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "ERROR: Cant update folder: C:\\Programs\\Tool, it cannot be read");
  // Nor can the old application's file be vouched for: nothing starts.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()),
            (Lines{kFailedTail[0], kFailedTail[2]}));
  EXPECT_TRUE(Started().empty());
  EXPECT_EQ(TreeAt(kApp), kOldTree);
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
  EXPECT_FALSE(fake::Exists(Temp()));
}

// The old folder's core.dll held by a scanner once it lies aside, so that
// the deletion leaves it, with the owner tool beside the updater naming it.
class HeldInTheOldFolder : public FolderRun {
 protected:
  void SetUp() override {
    FolderRun::SetUp();
    fake::AddFile("C:\\App\\handle.exe", "tool");
    fake::QueueChild(fake::Child::WritesAndEnds(unit::kBanner + "tool.exe pid: 9 core.dll\r\n"));
    fake::After("MoveFileExA", 2, [] { Core()->denyDelete = true; });
  }
  static fake::File *Core() { return fake::FindFile(std::string(Temp()) + "\\lib\\core.dll"); }
  // The run's last lines: the same whoever runs it.
  static void ExpectReportedAndRegistered() {
    const Lines log = Messages();
    ASSERT_GE(log.size(), 6u);
    const Lines tail(log.end() - 6, log.end());
    const Lines expected = {std::string("ERROR: Cant delete old file: ") + Temp(),
                            "ERROR: Processes owning this file:",
                            "tool.exe pid: 9 core.dll", "<no stamp>",
                            std::string("DEBUG: Registering the file ") + Temp() +
                                " to be deleted when the system reboots",
                            "SUCCESS: Update complete."};
    EXPECT_EQ(tail, expected);
  }
};

TEST_F(HeldInTheOldFolder, WhatCannotBeDeletedIsReportedOnceAndRegisteredDeepestFirst) {
  Run();
  EXPECT_EQ(Messages().size(), 10u);
  ExpectReportedAndRegistered();
  EXPECT_EQ(fake::PendingDeletions(),
            (std::vector<std::string>{std::string(Temp()) + "\\lib\\core.dll",
                                      std::string(Temp()) + "\\lib", Temp()}));
  EXPECT_EQ(TreeAt(Temp()),
            (std::map<std::string, std::string>{{"lib", "<folder>"}, {"lib\\core.dll", "old core"}}));
  ASSERT_EQ(fake::StartedChildren().size(), 1u);
  EXPECT_NE(fake::StartedChildren()[0].commandLine.find("\"core.dll\""), std::string::npos)
      << "the owner report asks about the file that stayed";
}

// A standard user, whom Windows refuses the deletion at the next restart:
// the log is the same, the holder named and all, the old folder goes on
// the user's own list, and the next start removes it once nothing holds it.
TEST_F(HeldInTheOldFolder, AStandardUsersOldFolderGoesAtTheNextStart) {
  const std::string local = "C:\\Users\\me\\AppData\\Local";
  const std::string list = local + "\\updater\\pending-deletions";
  fake::SetStandardUser(true);
  fake::SetEnv("LOCALAPPDATA", local);
  fake::AddDirectory(local);
  Run();
  ExpectReportedAndRegistered();
  EXPECT_TRUE(fake::PendingDeletions().empty());
  const std::vector<PendingEntry> listed = ParsePendingList(fake::Content(list));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, Temp());
  EXPECT_TRUE(listed[0].kind == PendingKind::Folder);

  Core()->denyDelete = false;
  WorkOffPendingDeletions();
  EXPECT_TRUE(TreeAt(Temp()).empty());
  EXPECT_FALSE(fake::Exists(Temp()));
  EXPECT_EQ(TreeAt(kApp), kNewTree);
  EXPECT_TRUE(ParsePendingList(fake::Content(list)).empty());
}

TEST_F(FolderRun, ReadOnlyFilesOfTheOldVersionGoToo) {
  fake::FindFile("C:\\Programs\\Tool\\lib\\core.dll")->readOnly = true;
  Run();
  EXPECT_EQ(Messages().at(4), std::string("SUCCESS: Deleted old file: ") + Temp());
  EXPECT_FALSE(fake::Exists(Temp()));
}

TEST_F(FolderRun, ALostFlushAfterTheRenamesKeepsTheOldFolderUnregistered) {
  // The parent's flush after move 2 fails: the renames may not be on disk.
  fake::After("MoveFileExA", 2, [] { fake::FailCall("FlushFileBuffers"); });
  Run();
  const Lines log = Messages();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[4], std::string("ERROR: Cant delete old file: ") + Temp());
  EXPECT_EQ(TreeAt(Temp()), kOldTree);
  EXPECT_TRUE(fake::PendingDeletions().empty());
}

// ---- the form decides the mode -------------------------------------------------

class FolderForm : public FolderRun {
 protected:
  void RunWith(const std::string &first, const std::string &second) {
    fake::AddParent(1234, kHostExe).endsAfterWaits = 1;
    fake::SetCommandLine("updater.exe " + first + " " + second);
    ParentFileName().clear();
    ParentIdCache = -1;
    RunUpdater(ReadRun());
  }
};

TEST_F(FolderForm, TwoFoldersUpdateTheFolder) {
  RunWith(kApp, kNew);
  EXPECT_EQ(TreeAt(kApp), kNewTree);
}

// A folder run reads its own path (is the updater inside the folder? where
// its logs lie, where its current folder goes) and the logs' code page
// once, as every run does.
TEST_F(FolderForm, AsksForItsOwnPathAndCodePageOnce) {
  fake::SetActiveCodePage(os::CP_UTF8);
  fake::SetRegistryAcp("1252");
  RunWith(kApp, kNew);
  EXPECT_EQ(TreeAt(kApp), kNewTree);
  EXPECT_EQ(fake::CountOf("GetModuleFileNameA"), 1) << fake::TraceText();
  EXPECT_EQ(fake::CountOf("RegOpenKeyExA"), 1) << fake::TraceText();
  EXPECT_EQ(fake::CountOf("GetCommandLineA"), 1);
}

// Windows names a host's program only while it runs: one that quit at once
// is known by what its helper named, taken before anything starts.
TEST_F(FolderForm, AHostThatQuitAtOnceIsKnownFromItsHelper) {
  fake::SetEnv(kHostStartVariable, std::string("\"") + kHostExe + "\"");
  fake::AddParent(1234, kHostExe).pathFails = true;
  fake::SetCommandLine(std::string("updater.exe ") + kApp + " " + kNew);
  ParentFileName().clear();
  ParentIdCache = -1;
  RunUpdater(ReadRun());
  EXPECT_EQ(TreeAt(kApp), kNewTree);
  EXPECT_EQ(Started(), (std::vector<std::pair<std::string, std::string>>{{kHostExe, kApp}}));
  EXPECT_LT(unit::FirstCall("SetEnvironmentVariableA"), unit::FirstCall("ShellExecuteA"));
}

// The new folder gone (an earlier run of the same update took it): a folder
// run that is refused and starts the host, never the shell's "open" on the
// app folder.
TEST_F(FolderForm, AFolderWhoseNewFolderIsGoneIsRefusedAndNeverOpened) {
  RunWith(kApp, "C:\\Temp\\Gone");
  const Lines log = Messages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "ERROR: Cant update folder: C:\\Programs\\Tool, it or the new folder cannot be opened"),
            log.end())
      << ::testing::PrintToString(log);
  EXPECT_EQ(Started(), (std::vector<std::pair<std::string, std::string>>{{kHostExe, kApp}}));
  EXPECT_EQ(TreeAt(kApp), kOldTree);
}

TEST_F(FolderForm, AFileAndAFolderIsAFileRunAsToday) {
  RunWith(kHostExe, kNew);
  const Lines log = Messages();
  ASSERT_GE(log.size(), 7u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[5], " Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool\\tool.exe");
  EXPECT_EQ(log[6], " ERROR: C:\\Temp\\Tool-2 does not exist.");
  EXPECT_EQ(TreeAt(kApp), kOldTree);
}

}  // namespace folder_test

// docs/log.md names every reason a folder run's refusal gives, as the code
// writes it.
TEST(FolderLines, EveryOneIsInTheLogsPage) {
  std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/docs/log.md");
  ASSERT_TRUE(in) << "docs/log.md";
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  using namespace folder_lines;
  const char *reasons[] = {kNotAbsolute, kCannotLeave,   kAppIsLink,    kNewIsLink, kCannotOpen,
                           kCannotRead,  kIsRoot,        kIsHome,       kSameFolder, kNewInside,
                           kInsideNew,   kUpdaterInside, kHostUnknown,  kNoAccess,  kStillUsed};
  for (const char *reason : reasons) {
    const std::string text = std::string("`") + reason + "`";
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  const std::string outside = std::string("`") + kHostOutside + "<path>" + kHostOutsideTail + "`";
  EXPECT_NE(page.find(outside), std::string::npos) << outside;
  const std::string missing = std::string("`") + kNoCounterpart + "<path below the folder>`";
  EXPECT_NE(page.find(missing), std::string::npos) << missing;
  for (const char *tail : {kChangedTail, kSpecialTail}) {
    const std::string text = std::string("`<path>") + tail + "`";
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}
