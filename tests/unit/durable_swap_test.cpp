// The durable swap: the new file flushed, or copied beside the target from
// another volume, before the target's name is freed; the folder flushed
// before the old file goes; and after a failed swap only the file the run
// left at the target is started.
#include <algorithm>
#include <functional>
#include <map>

#include "app/modes.h"
#include "files/swap.h"
#include "world.h"

namespace {

using unit::Lines;
using unit::Messages;

const char kTarget[] = "C:\\Host\\host.exe";
const char kNew[] = "C:\\Temp\\new.exe";
const char kStaging[] = "C:\\Host\\~host.exe.updater-staging";
const std::string kOldBytes = "old program bytes";
// Longer than one copy buffer, so that the copy takes more than one round.
const std::string kNewBytes = std::string(70000, 'n') + "new end";

std::string Unquoted(const std::string &text) {
  return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
}

// The temporary path the swap was given.
std::string Temp() {
  std::vector<fake::Call> calls = fake::CallsTo("GetTempFileNameA");
  if (calls.empty()) return "<none>";
  return Unquoted(calls[0].args[0]) + Unquoted(calls[0].args[1]) + "0001.tmp";
}

// Where in the trace: the first call of name whose first argument is arg0
// (quoted as the trace shows it), or -1.
int Position(const std::string &name, const std::string &arg0 = "") {
  const std::vector<fake::Call> &trace = fake::Trace();
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].name == name && (arg0.empty() || trace[i].args.at(0) == "\"" + arg0 + "\""))
      return static_cast<int>(i);
  return -1;
}
// The path each file handle of the trace was opened for, by its text.
std::map<std::string, std::string> HandlePaths() {
  std::map<std::string, std::string> paths;
  for (const fake::Call &c : fake::Trace())
    if (c.name == "CreateFileA" && c.result != "-1") paths[c.result] = Unquoted(c.args.at(0));
  return paths;
}
// The flushes of the trace, as the paths of their handles, in order.
Lines Flushed() {
  std::map<std::string, std::string> paths = HandlePaths();
  Lines flushed;
  for (const fake::Call &c : fake::Trace())
    if (c.name == "FlushFileBuffers") flushed.push_back(paths[c.args.at(0)]);
  return flushed;
}
// Positions of every call of name, in order.
std::vector<int> Positions(const std::string &name) {
  std::vector<int> at;
  for (std::size_t i = 0; i < fake::Trace().size(); ++i)
    if (fake::Trace()[i].name == name) at.push_back(static_cast<int>(i));
  return at;
}
// The position of the write of message to the update log: one write per
// line, so the nth line is the nth write to that file.
int LogWriteOf(const std::string &message) {
  const std::vector<fake::Call> &trace = fake::Trace();
  std::map<std::string, std::string> paths = HandlePaths();
  Lines all = Messages();
  auto at = std::find(all.begin(), all.end(), message);
  if (at == all.end()) return -1;
  int wanted = static_cast<int>(at - all.begin()) + 1, seen = 0;
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].name == "WriteFile" && paths[trace[i].args.at(0)] == unit::kUpdateLog &&
        ++seen == wanted)
      return static_cast<int>(i);
  return -1;
}

class DurableSwap : public unit::LoggedWorld {
 protected:
  void SetUp() override {
    LoggedWorld::SetUp();
    fake::AddFile(kTarget, kOldBytes);
    fake::AddFile(kNew, kNewBytes);
    fake::AddFile("C:\\App\\handle.exe", "tool");
  }
  // The target's folder exists, and the new file lies on another volume.
  static void OtherVolume() {
    fake::AddDirectory("C:\\Host");
    fake::AddDirectory("C:\\Temp");
    fake::FindFile(kNew)->volume = 2;
  }
  static Lines Success() {
    return {"SUCCESS: Renamed: C:\\Host\\host.exe to " + Temp(),
            "SUCCESS: Renamed: C:\\Temp\\new.exe to: C:\\Host\\host.exe",
            "SUCCESS: Deleted old file: " + Temp()};
  }
};

// ---- the flush before move 1 ------------------------------------------------------

TEST_F(DurableSwap, NewFileIsFlushedBeforeMove1AndNothingSlowStandsBetweenTheMoves) {
  fake::AddDirectory("C:\\Host");
  fake::AddDirectory("C:\\Temp");
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Success());
  const std::vector<fake::Call> &trace = fake::Trace();
  std::vector<int> moves;
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].name == "MoveFileExA") moves.push_back(static_cast<int>(i));
  ASSERT_GE(moves.size(), 2u) << fake::TraceText();
  ASSERT_EQ(Flushed(), (Lines{kNew, "C:\\Host\\", "C:\\Temp\\"}))
      << "the new file, then both folders; " << fake::TraceText();
  EXPECT_LT(Position("FlushFileBuffers"), moves[0]);
  // Between the moves: only the log's own calls.
  std::map<std::string, std::string> paths = HandlePaths();
  for (int i = moves[0] + 1; i < moves[1]; ++i) {
    const fake::Call &c = trace[i];
    EXPECT_NE(c.name, "FlushFileBuffers") << c.Text();
    EXPECT_NE(c.name, "ReadFile") << c.Text();
    if (c.name == "CreateFileA") {
      EXPECT_TRUE(Unquoted(c.args[0]) == unit::kUpdateLog || Unquoted(c.args[0]) == unit::kSharedLog)
          << c.Text();
    }
  }
  EXPECT_EQ(trace[moves[1]].Text(), "MoveFileExA(\"C:\\Temp\\new.exe\", \"C:\\Host\\host.exe\", 0xA) = 1")
      << "move 2 keeps the copy that MoveFileA allows and asks for write-through";
}

TEST_F(DurableSwap, FailedFlushOfTheNewFileIsAFailedMove1WithNothingMoved) {
  fake::FailCall("FlushFileBuffers", 1);
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Lines{"ERROR: Cant rename file: C:\\Host\\host.exe to " + Temp()});
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
  EXPECT_EQ(fake::Content(kTarget), kOldBytes);
  EXPECT_EQ(fake::Content(kNew), kNewBytes);
  EXPECT_FALSE(fake::Exists(Temp())) << "the empty temporary file is removed";
}

struct Arranged {
  const char *what;
  std::function<void()> arrange;
};

const Arranged kUnwritableNewFiles[] = {
    {"read only", [] { fake::FindFile(kNew)->readOnly = true; }},
    {"held for reading",
     [] { fake::FindFile(kNew)->HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ); }},
};

class UnwritableNewFile : public DurableSwap, public ::testing::WithParamInterface<Arranged> {};

TEST_P(UnwritableNewFile, IsMovedUnflushed) {
  GetParam().arrange();
  // A hold stops the move too; only the flush is looked at here.
  bool held = fake::FindFile(kNew)->held;
  EXPECT_EQ(InstallNewFile(kNew, kTarget), !held);
  EXPECT_EQ(fake::CountOf("FlushFileBuffers"), 0) << fake::TraceText();
  EXPECT_GE(fake::CountOf("MoveFileExA"), 2) << "the swap goes on to the moves";
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, UnwritableNewFile, ::testing::ValuesIn(kUnwritableNewFiles),
                         unit::ByWhat());

// ---- across volumes: the staging copy ------------------------------------------------

TEST_F(DurableSwap, FromAnotherVolumeACopyBesideTheTargetIsMovedInAndTheLogIsUnchanged) {
  OtherVolume();
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Success()) << "the staging name appears in no line";
  EXPECT_EQ(fake::Content(kTarget), kNewBytes);
  EXPECT_FALSE(fake::Exists(kNew)) << "the original goes once the copy stands at the target";
  EXPECT_FALSE(fake::Exists(kStaging));
  EXPECT_FALSE(fake::Exists(Temp()));
  // The copy is made exclusively, flushed, and all before move 1.
  int created = -1;
  for (std::size_t i = 0; i < fake::Trace().size(); ++i) {
    const fake::Call &c = fake::Trace()[i];
    if (c.name == "CreateFileA" && Unquoted(c.args[0]) == kStaging) {
      created = static_cast<int>(i);
      EXPECT_EQ(c.args[1], "0x40000000") << "written only";
      EXPECT_EQ(c.args[2], "0x0") << "shared with no one while it is written";
      EXPECT_EQ(c.args[4], "1") << "CREATE_NEW";
    }
  }
  ASSERT_GE(created, 0) << fake::TraceText();
  EXPECT_EQ(Flushed(), (Lines{kStaging, "C:\\Host\\"})) << fake::TraceText();
  const int move1 = Position("MoveFileExA", kTarget);
  EXPECT_LT(Position("FlushFileBuffers"), move1);
  EXPECT_GT(Position("MoveFileExA", kStaging), move1) << "move 2 takes the copy";
  EXPECT_GT(Position("DeleteFileA", kNew), Positions("FlushFileBuffers").back())
      << "the original goes only after the folder's flush";
}

const Arranged kStagingFailures[] = {
    {"source unreadable",
     [] { fake::FindFile(kNew)->HeldBy(os::GENERIC_WRITE, os::FILE_SHARE_WRITE); }},
    {"read error", [] { fake::FailCall("ReadFile", 2); }},
    {"disk full",
     [] {
       fake::SetFreeSpace(1000);
       // Room again for the log once the copy is gone (the sweep is #1).
       fake::After("DeleteFileA", 2, [] { fake::SetFreeSpace(-1); });
     }},
    {"write error", [] { fake::FailCall("WriteFile", 1); }},
    {"flush error", [] { fake::FailCall("FlushFileBuffers", 1); }},
    {"name taken by a live copy",
     [] { fake::AddFile(kStaging, "another run's").HeldBy(os::GENERIC_WRITE, 0); }},
    // #1 and #2 read the identities of the new file and the folder, #3
    // opens the source.
    {"copy cannot be made", [] { fake::FailCall("CreateFileA", 4); }},
};

class FailedStagingCopy : public DurableSwap, public ::testing::WithParamInterface<Arranged> {};

TEST_P(FailedStagingCopy, RemovesTheCopyAndLeavesEveryFileWhereItWas) {
  OtherVolume();
  GetParam().arrange();
  const bool stagingBefore = fake::Exists(kStaging);
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Lines{"ERROR: Cant rename: C:\\Temp\\new.exe to: C:\\Host\\host.exe"})
      << fake::TraceText();
  EXPECT_EQ(fake::Content(kTarget), kOldBytes);
  EXPECT_EQ(fake::Content(kNew), kNewBytes);
  EXPECT_EQ(fake::Exists(kStaging), stagingBefore) << "a copy of ours is removed, none other";
  EXPECT_FALSE(fake::Exists(Temp()));
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, FailedStagingCopy, ::testing::ValuesIn(kStagingFailures),
                         unit::ByWhat());

struct FailedMove {
  const char *what;
  int failMove;
  Lines log;  // {TMP} filled in
  std::string atTarget;
};

const FailedMove kFailedMoves[] = {
    {"move 1", 1, {"ERROR: Cant rename file: C:\\Host\\host.exe to {TMP}"}, kOldBytes},
    {"move 2",
     2,
     {"SUCCESS: Renamed: C:\\Host\\host.exe to {TMP}",
      "ERROR: Cant rename: C:\\Temp\\new.exe to: C:\\Host\\host.exe"},
     kOldBytes},
};

class StagedSwapFailingAtAMove : public DurableSwap,
                                 public ::testing::WithParamInterface<FailedMove> {};

TEST_P(StagedSwapFailingAtAMove, RemovesTheCopy) {
  const FailedMove &c = GetParam();
  OtherVolume();
  fake::FailCall("MoveFileExA", c.failMove);
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  Lines log;
  for (std::string line : c.log) {
    std::string::size_type at = line.find("{TMP}");
    if (at != std::string::npos) line.replace(at, 5, Temp());
    log.push_back(line);
  }
  EXPECT_EQ(Messages(), log);
  EXPECT_EQ(fake::Content(kTarget), c.atTarget);
  EXPECT_EQ(fake::Content(kNew), kNewBytes);
  EXPECT_FALSE(fake::Exists(kStaging));
  EXPECT_FALSE(fake::Exists(Temp()));
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, StagedSwapFailingAtAMove, ::testing::ValuesIn(kFailedMoves),
                         unit::ByWhat());

TEST_F(DurableSwap, StaleStagingCopyIsRemoved) {
  fake::AddFile(kStaging, "cut-off copy of an earlier run");
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  EXPECT_FALSE(fake::Exists(kStaging));
}

TEST_F(DurableSwap, LiveStagingCopyIsLeftAlone) {
  fake::AddFile(kStaging, "being written").HeldBy(os::GENERIC_WRITE, 0);
  EXPECT_TRUE(InstallNewFile(kNew, kTarget)) << "same volume: no copy needed";
  EXPECT_EQ(fake::Content(kStaging), "being written");
}

TEST_F(DurableSwap, NewFileNamedAsTheStagingCopyIsInstalled) {
  fake::AddFile(kStaging, kNewBytes);
  EXPECT_TRUE(InstallNewFile(kStaging, kTarget)) << "a new file of that very name";
  EXPECT_EQ(fake::Content(kTarget), kNewBytes);
}

TEST(StagingName, BesideTheTargetAndNeverA000Name) {
  EXPECT_EQ(StagingName("C:\\Host\\host.exe"), "C:\\Host\\~host.exe.updater-staging");
  EXPECT_EQ(StagingName("C:000x.exe"), "C:~000x.exe.updater-staging");
  EXPECT_EQ(StagingName("host.exe"), "~host.exe.updater-staging");
}

// ---- after move 2: the folder's flush ----------------------------------------------

TEST_F(DurableSwap, FolderIsFlushedBeforeTheSuccessLineAndBeforeTheOldFileGoes) {
  fake::AddDirectory("C:\\Host");
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  const std::vector<int> flushes = Positions("FlushFileBuffers");
  ASSERT_EQ(flushes.size(), 2u) << fake::TraceText();
  const int folderFlush = flushes[1];
  EXPECT_EQ(Flushed().at(1), "C:\\Host\\");
  EXPECT_LT(folderFlush, LogWriteOf("SUCCESS: Renamed: C:\\Temp\\new.exe to: C:\\Host\\host.exe"));
  EXPECT_LT(folderFlush, Position("DeleteFileA", Temp()));
}

class FailedFolderFlush : public DurableSwap, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedFolderFlush, KeepsTheOldFileNeitherDeletedNorRegistered) {
  const bool staged = GetParam();
  if (staged)
    OtherVolume();
  else
    fake::AddDirectory("C:\\Host");
  fake::FailCall("FlushFileBuffers", 2);  // the first flush is the new file's or the copy's
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), (Lines{"SUCCESS: Renamed: C:\\Host\\host.exe to " + Temp(),
                               "SUCCESS: Renamed: C:\\Temp\\new.exe to: C:\\Host\\host.exe",
                               "ERROR: Cant delete old file: " + Temp()}));
  EXPECT_EQ(fake::Content(kTarget), kNewBytes);
  EXPECT_EQ(fake::Content(Temp()), kOldBytes);
  EXPECT_TRUE(fake::PendingDeletions().empty());
  EXPECT_TRUE(fake::StartedChildren().empty()) << "no owner report";
  EXPECT_EQ(fake::Exists(kNew), staged) << "a staged swap keeps the original too";
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, FailedFolderFlush, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Staged" : "SameVolume");
                         });

// ---- which file a failed update starts ----------------------------------------------

class RestartAfterFailure : public DurableSwap {
 protected:
  static Lines Opened() {
    Lines files;
    for (const fake::Call &c : fake::CallsTo("ShellExecuteA")) files.push_back(Unquoted(c.args.at(2)));
    return files;
  }
};

struct Failure {
  const char *what;
  std::function<void()> arrange;
  bool started;
};

const Failure kFailures[] = {
    {"move 2 fails, the move back works", [] { fake::FailCall("MoveFileExA", 2); }, true},
    {"the new file is missing", [] { fake::RemoveFile(kNew); }, true},
    {"a stranger takes the name between the moves",
     [] {
       // Not the user's to replace, as in a sticky folder: the move back fails.
       fake::After("MoveFileExA", 1, [] { fake::AddFile(kTarget, "stranger").denyMove = true; });
     },
     false},
    {"the move back fails and the name stays free",
     [] {
       fake::FailCall("MoveFileExA", 2);
       fake::FailCall("MoveFileExA", 3);
     },
     false},
    {"no target to begin with", [] { fake::RemoveFile(kTarget); }, false},
    {"the target's identity cannot be read",
     [] {
       fake::FailCall("GetFileInformationByHandle");
       fake::FailCall("MoveFileExA", 2);
     },
     false},
};

class RestartAfterEachFailure : public RestartAfterFailure,
                                public ::testing::WithParamInterface<Failure> {};

TEST_P(RestartAfterEachFailure, OnlyTheFileTheRunLeftAtTheTargetIsStarted) {
  const Failure &c = GetParam();
  c.arrange();
  RunUpdateMode(kTarget, kNew);
  const Lines log = Messages();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[log.size() - 3], " Update failed - attempting restart of original app.");
  EXPECT_EQ(log[log.size() - 2], " Starting: C:\\Host\\host.exe");
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  EXPECT_EQ(Opened(), c.started ? Lines{kTarget} : Lines{});
  EXPECT_EQ(fake::OpenHandleCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(RestartAfterFailure, RestartAfterEachFailure,
                         ::testing::ValuesIn(kFailures), unit::ByWhat());

}  // namespace
