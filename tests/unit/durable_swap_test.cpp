// The durable swap: the new file flushed, or copied beside the target when
// no flush of ours can make it durable where it stands (another volume, a
// file no handle of ours may flush, another user's file), before the
// target's name is freed; the folder flushed before the old file goes; the
// leftovers of killed runs cleared, and only they; and after a failed swap
// only the file the run left at the target is started.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "app/modes.h"
#include "common/side_names.h"
#include "common/text.h"
#include "files/swap.h"
#include "world.h"

namespace durable_swap_test {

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

// The paths the trace shows a CREATE_NEW for, in order.
Lines CreatedNew() {
  Lines made;
  for (const fake::Call &c : fake::CallsTo("CreateFileA"))
    if (c.args.at(4) == "1" && c.result != "-1") made.push_back(Unquoted(c.args.at(0)));
  return made;
}

class DurableSwap : public unit::LoggedWorld {
 protected:
  void SetUp() override {
    LoggedWorld::SetUp();
    fake::AddDirectory("C:\\Host");
    fake::AddDirectory("C:\\Temp");
    fake::AddFile(kTarget, kOldBytes);
    fake::AddFile(kNew, kNewBytes);
    fake::AddFile("C:\\App\\handle.exe", "tool");
  }
  // The new file lies on another volume than the target's folder.
  static void OtherVolume() { fake::FindFile(kNew)->volume = 2; }
  static Lines Success() {
    return {"SUCCESS: Renamed: C:\\Host\\host.exe to " + Temp(),
            "SUCCESS: Renamed: C:\\Temp\\new.exe to: C:\\Host\\host.exe",
            "SUCCESS: Deleted old file: " + Temp()};
  }
};

// ---- the flush before move 1 ------------------------------------------------------

TEST_F(DurableSwap, NewFileIsFlushedBeforeMove1AndNothingSlowStandsBetweenTheMoves) {
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Success());
  const std::vector<fake::Call> &trace = fake::Trace();
  std::vector<int> moves;
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].name == "MoveFileExA") moves.push_back(static_cast<int>(i));
  ASSERT_GE(moves.size(), 2u) << fake::TraceText();
  ASSERT_EQ(Flushed(), (Lines{kNew, "C:\\Temp\\", "C:\\Host\\", "C:\\Temp\\"}))
      << "the new file and its name, then both folders; " << fake::TraceText();
  EXPECT_LT(Positions("FlushFileBuffers").at(1), moves[0]);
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
  EXPECT_EQ(trace[moves[1]].Text(), "MoveFileExA(\"C:\\Temp\\new.exe\", \"C:\\Host\\host.exe\", 0x0) = 1")
      << "move 2 is a rename only: a move that copied would do it with the target's name free";
  EXPECT_EQ(CreatedNew(), Lines{}) << "no copy where the file itself can be flushed";
}

class FailedFlushBeforeMove1 : public DurableSwap, public ::testing::WithParamInterface<int> {};

// The new file's flush (#1) or its folder's (#2).
TEST_P(FailedFlushBeforeMove1, IsAFailedMove1WithNothingMoved) {
  fake::FailCall("FlushFileBuffers", GetParam());
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Lines{"ERROR: Cant rename file: C:\\Host\\host.exe to " + Temp()});
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
  EXPECT_EQ(fake::Content(kTarget), kOldBytes);
  EXPECT_EQ(fake::Content(kNew), kNewBytes);
  EXPECT_FALSE(fake::Exists(Temp())) << "the empty temporary file is removed";
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, FailedFlushBeforeMove1, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string(info.param == 1 ? "File" : "Folder");
                         });

struct Arranged {
  const char *what;
  std::function<void()> arrange;
};

// A new file that no handle of ours may flush, or whose owner would keep a
// hold on the installed program, goes in as a copy of our own, made and
// flushed beside the target before move 1.
struct NoFlushCase {
  const char *what;
  std::function<void()> arrange;
  bool readersFlush;   // as Linux's fsync does; Windows refuses
  bool copied;         // a staging copy went in, not the file itself
  bool originalStays;  // the original could not be removed afterwards
};

const NoFlushCase kNoFlushCases[] = {
    {"read only", [] { fake::FindFile(kNew)->readOnly = true; }, false, true, true},
    {"read only, readers flush", [] { fake::FindFile(kNew)->readOnly = true; }, true, false,
     false},
    {"held for reading",
     [] { fake::FindFile(kNew)->HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ); }, false, true,
     true},
    {"another user's", [] { fake::FindFile(kNew)->owner = FileOwner::Other; }, false, true, false},
    {"another user's, readers flush", [] { fake::FindFile(kNew)->owner = FileOwner::Other; }, true,
     true, false},
    {"another user's, read only",
     [] {
       fake::FindFile(kNew)->owner = FileOwner::Other;
       fake::FindFile(kNew)->readOnly = true;
     },
     true, true, true},
    {"the administrator's", [] { fake::FindFile(kNew)->owner = FileOwner::Administrator; }, false,
     false, false},
    // #1 is the new file's identity, #2 its folder's: unknown counts as
    // another volume, where only a copy is sure to go in by a rename.
    {"the volume unknown", [] { fake::FailCall("GetFileInformationByHandle", 2); }, true, true,
     false},
};

class NewFileThatNoWriterFlushes : public DurableSwap,
                                   public ::testing::WithParamInterface<NoFlushCase> {};

TEST_P(NewFileThatNoWriterFlushes, GoesInDurableEitherWay) {
  const NoFlushCase &c = GetParam();
  c.arrange();
  fake::SetReadersFlush(c.readersFlush);
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Success()) << "the lines of any swap";
  EXPECT_EQ(fake::Content(kTarget), kNewBytes);
  EXPECT_FALSE(fake::Exists(Temp()));
  const int move1 = Position("MoveFileExA", kTarget);
  ASSERT_GE(move1, 0) << fake::TraceText();
  if (c.copied) {
    EXPECT_EQ(CreatedNew(), Lines{kStaging}) << fake::TraceText();
    const Lines flushed = Flushed();
    ASSERT_GE(flushed.size(), 3u);
    EXPECT_EQ(Lines(flushed.end() - 3, flushed.end()), (Lines{kStaging, "C:\\Host\\", "C:\\Host\\"}))
        << "the copy and its name, then the folder again";
    EXPECT_LT(Positions("FlushFileBuffers").at(flushed.size() - 2), move1);
    EXPECT_GT(Position("MoveFileExA", kStaging), move1) << "move 2 takes the copy";
    EXPECT_FALSE(fake::Exists(kStaging));
  } else {
    EXPECT_EQ(CreatedNew(), Lines{}) << fake::TraceText();
    EXPECT_EQ(Flushed(), (Lines{kNew, "C:\\Temp\\", "C:\\Host\\", "C:\\Temp\\"}));
    EXPECT_LT(Positions("FlushFileBuffers").at(1), move1);
  }
  EXPECT_EQ(fake::Exists(kNew), c.originalStays);
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, NewFileThatNoWriterFlushes, ::testing::ValuesIn(kNoFlushCases),
                         unit::ByWhat());

// A read-only new file that cannot even be read can be neither flushed nor
// copied: the line of a new file that cannot be put at the target, and
// nothing moves.
TEST_F(DurableSwap, NewFileThatCannotBeReadIsNotInstalledAndNothingMoves) {
  fake::FindFile(kNew)->readOnly = true;
  fake::FindFile(kNew)->HeldBy(os::GENERIC_READ, 0);
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Lines{"ERROR: Cant rename: C:\\Temp\\new.exe to: C:\\Host\\host.exe"});
  EXPECT_EQ(fake::CountOf("MoveFileExA"), 0);
  EXPECT_EQ(fake::Content(kTarget), kOldBytes);
  EXPECT_EQ(fake::Content(kNew), kNewBytes);
  EXPECT_EQ(fake::Paths(), (Lines{"C:\\App", "C:\\App\\handle.exe", "C:\\App\\updatelog.txt",
                                  "C:\\Host", kTarget, "C:\\Temp", kNew}))
      << "no copy and no temporary file left";
}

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
  EXPECT_EQ(Flushed(), (Lines{kStaging, "C:\\Host\\", "C:\\Host\\"})) << fake::TraceText();
  const int move1 = Position("MoveFileExA", kTarget);
  EXPECT_LT(Positions("FlushFileBuffers").at(1), move1) << "the copy and its name first";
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
       // Room again for the log once the copy is gone.
       fake::After("DeleteFileA", 1, [] { fake::SetFreeSpace(-1); });
     }},
    {"write error", [] { fake::FailCall("WriteFile", 1); }},
    {"flush error", [] { fake::FailCall("FlushFileBuffers", 1); }},
    {"flush error of the copy's folder", [] { fake::FailCall("FlushFileBuffers", 2); }},
    // #1 looks at the new file's own name, #2 and #3 read the identities of
    // the new file and the folder, #4 opens the source; then each of the
    // eight names the swap tries.
    {"no copy can be made under any name",
     [] {
       for (int nth = 5; nth < 5 + 8; ++nth) fake::FailCall("CreateFileA", nth);
     }},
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

// A source whose size changes while it is copied is no whole version: the
// copy fails.  And the copy never asks for more than the size the source had
// when it began, so that one that keeps growing (a device, a writer that
// ignores the share mode) cannot keep it going.
struct ChangingSource {
  const char *what;
  std::function<void(std::string &)> change;  // after the first read
};

class SourceChangingWhileCopied : public DurableSwap,
                                  public ::testing::WithParamInterface<ChangingSource> {};

TEST_P(SourceChangingWhileCopied, IsNotInstalledAndNoMoreIsRead) {
  OtherVolume();
  fake::After("ReadFile", 1, [] { GetParam().change(fake::FindFile(kNew)->content); });
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Lines{"ERROR: Cant rename: C:\\Temp\\new.exe to: C:\\Host\\host.exe"})
      << fake::TraceText();
  EXPECT_EQ(fake::Content(kTarget), kOldBytes);
  EXPECT_FALSE(fake::Exists(kStaging)) << "the torn copy is left behind";
  EXPECT_FALSE(fake::Exists(Temp()));
  std::map<std::string, std::string> paths = HandlePaths();
  std::uint64_t asked = 0;
  for (const fake::Call &c : fake::CallsTo("ReadFile"))
    if (paths[c.args.at(0)] == kNew) asked += std::stoull(c.args.at(1));
  EXPECT_LE(asked, kNewBytes.size()) << "read past the size the source had";
}

INSTANTIATE_TEST_SUITE_P(
    DurableSwap, SourceChangingWhileCopied,
    ::testing::Values(ChangingSource{"grows", [](std::string &c) { c += std::string(200000, 'g'); }},
                      ChangingSource{"shrinks", [](std::string &c) { c.resize(1000); }}),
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

// A staging name that anything but our own stale copy holds is passed
// over: the swap goes through under a fallback name, and what stands there
// is neither written, nor followed, nor removed.
const Arranged kTakenStagingNames[] = {
    {"a live copy of another run",
     [] { fake::AddFile(kStaging, "another run's").HeldBy(os::GENERIC_WRITE, 0); }},
    {"another user's file",
     [] {
       fake::File &f = fake::AddFile(kStaging, "planted");
       f.owner = FileOwner::Other;
       f.lastWrite = fake::FileTime(2026, 1, 1);
     }},
    {"a link",
     [] {
       fake::File &f = fake::AddFile(kStaging, "planted");
       f.isLink = true;
       f.lastWrite = fake::FileTime(2026, 1, 1);
     }},
    {"a folder", [] { fake::AddDirectory(kStaging); }},
    {"our own copy of this very run's time",
     [] { fake::AddFile(kStaging, "written as this run began"); }},
};

class TakenStagingName : public DurableSwap, public ::testing::WithParamInterface<Arranged> {};

TEST_P(TakenStagingName, IsPassedOverForAnotherName) {
  OtherVolume();
  GetParam().arrange();
  const fake::File planted = *fake::FindFile(kStaging);
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Success());
  EXPECT_EQ(fake::Content(kTarget), kNewBytes);
  const fake::File *after = fake::FindFile(kStaging);
  ASSERT_NE(after, nullptr) << "removed";
  EXPECT_EQ(after->content, planted.content);
  EXPECT_EQ(after->index, planted.index) << "replaced";
  const Lines made = CreatedNew();
  ASSERT_EQ(made.size(), 1u) << fake::TraceText();
  EXPECT_TRUE(side::IsStagingName("host.exe", made[0].substr(8)) && made[0] != kStaging)
      << made[0];
  for (const std::string &p : fake::Paths())
    EXPECT_TRUE(p == kStaging || p.find("updater-staging") == std::string::npos) << "left " << p;
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, TakenStagingName, ::testing::ValuesIn(kTakenStagingNames),
                         unit::ByWhat());

// What killed runs leave beside the target, and what only looks like it.
struct LeftoverCase {
  const char *what;
  std::string name;  // in the target's folder unless it holds a separator
  std::function<void(fake::File &)> arrange;
  bool removed;
};

const os::FILETIME kLongBefore = fake::FileTime(2026, 1, 15, 10, 0, 0);  // the run: 12:00

void Stale(fake::File &f) { f.lastWrite = kLongBefore; }
// A staging copy, cut short or whole, written as long before.
void StaleCopy(fake::File &f) {
  Stale(f);
  f.content = "copy";
}

const LeftoverCase kLeftovers[] = {
    {"empty 000 file", "000A1B2.tmp", Stale, true},
    {"lower case", "000a1b2.TMP", Stale, true},
    {"not empty: maybe the only old version", "000A1B2.tmp",
     [](fake::File &f) {
       Stale(f);
       f.content = "old version";
     },
     false},
    {"written half an hour before the run: maybe a live run's", "000A1B2.tmp",
     [](fake::File &f) { f.lastWrite = fake::FileTime(2026, 1, 15, 11, 30, 0); }, false},
    {"another user's", "000A1B2.tmp",
     [](fake::File &f) {
       Stale(f);
       f.owner = FileOwner::Other;
     },
     false},
    {"owner unknown", "000A1B2.tmp",
     [](fake::File &f) {
       Stale(f);
       f.owner = FileOwner::Unknown;
     },
     false},
    {"two links", "000A1B2.tmp",
     [](fake::File &f) {
       Stale(f);
       f.links = 2;
     },
     false},
    {"held", "000A1B2.tmp",
     [](fake::File &f) {
       Stale(f);
       f.HeldBy(os::GENERIC_READ, os::FILE_SHARE_READ | os::FILE_SHARE_DELETE);
     },
     false},
    {"a link", "000A1B2.tmp",
     [](fake::File &f) {
       Stale(f);
       f.isLink = true;
     },
     false},
    {"a folder", "000A1B2.tmp",
     [](fake::File &f) {
       Stale(f);
       f.isDirectory = true;
     },
     false},
    {"three hex digits", "000A1B.tmp", Stale, false},
    {"five hex digits", "000A1B2C.tmp", Stale, false},
    {"not hex", "000G1B2.tmp", Stale, false},
    {"another prefix", "001A1B2.tmp", Stale, false},
    {"in another folder", "C:\\Temp\\000A1B2.tmp", Stale, false},
    {"staging copy", "~host.exe.updater-staging", StaleCopy, true},
    // A copy keeps its original's attributes, the read-only one too.
    {"read-only staging copy", "~host.exe.updater-staging",
     [](fake::File &f) {
       StaleCopy(f);
       f.readOnly = true;
     },
     true},
    {"fallback staging copy", "~host.exe.updater-staging.0a1b2c3d", StaleCopy, true},
    {"staging copy written half a minute before the run", "~host.exe.updater-staging",
     [](fake::File &f) {
       f.content = "copy";
       f.lastWrite = fake::FileTime(2026, 1, 15, 11, 59, 30);
     },
     false},
    {"staging copy of another target", "~other.exe.updater-staging", StaleCopy, false},
    {"staging name with another tail", "~host.exe.updater-staging.xyz", StaleCopy, false},
    {"another user's staging copy", "~host.exe.updater-staging",
     [](fake::File &f) {
       Stale(f);
       f.owner = FileOwner::Other;
     },
     false},
};

class Leftover : public DurableSwap, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(Leftover, IsRemovedOnlyWhenProvablyOurStaleOne) {
  const LeftoverCase &c = GetParam();
  const std::string path = c.name.find('\\') == std::string::npos ? "C:\\Host\\" + c.name : c.name;
  fake::File &f = fake::AddFile(path);
  c.arrange(f);
  const fake::File before = f;
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Success()) << "nothing is logged of it";
  EXPECT_EQ(fake::Content(kTarget), kNewBytes);
  const fake::File *after = fake::FindFile(path);
  EXPECT_EQ(after == nullptr, c.removed);
  if (after) {
    EXPECT_EQ(after->content, before.content);
    EXPECT_EQ(after->index, before.index);
  }
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, Leftover, ::testing::ValuesIn(kLeftovers), unit::ByWhat());

// The run's start is what a leftover's age is judged by, and reading it is
// not free (Linux parses /proc): it is asked once, and only when a name
// beside the target is there to judge.  Unknown, nothing is removed.
struct RunStartCase {
  const char *what;
  Lines names;  // beside the target, each stale
  bool timesReadable;
  int asked;  // GetProcessTimes calls
  bool removed;
};

const RunStartCase kRunStarts[] = {
    {"nothing beside the target", {}, true, 0, false},
    {"only look-alikes", {"001A1B2.tmp", "000A1B.tmp", "~other.exe.updater-staging"}, true, 0, false},
    {"a 000 file", {"000A1B2.tmp"}, true, 1, true},
    {"a staging copy", {"~host.exe.updater-staging"}, true, 1, true},
    {"both kinds, several", {"000A1B2.tmp", "000C3D4.tmp", "~host.exe.updater-staging"}, true, 1, true},
    {"start unknown", {"000A1B2.tmp", "~host.exe.updater-staging"}, false, 1, false},
};

class RunStart : public DurableSwap, public ::testing::WithParamInterface<RunStartCase> {};

TEST_P(RunStart, IsAskedOnceAndOnlyForANameToJudge) {
  const RunStartCase &c = GetParam();
  for (const std::string &name : c.names) StaleCopy(fake::AddFile("C:\\Host\\" + name));
  for (const std::string &name : c.names)
    if (name[0] == '0') fake::FindFile("C:\\Host\\" + name)->content.clear();
  if (!c.timesReadable) fake::FailCall("GetProcessTimes");
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(fake::CountOf("GetProcessTimes"), c.asked) << fake::TraceText();
  for (const std::string &name : c.names) {
    const bool ours = side::IsTempName(name) || side::IsStagingName("host.exe", name);
    EXPECT_EQ(fake::Exists("C:\\Host\\" + name), !(c.removed && ours)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, RunStart, ::testing::ValuesIn(kRunStarts), unit::ByWhat());

TEST_F(DurableSwap, LeftoversStayWhenTheNewFileIsMissing) {
  fake::RemoveFile(kNew);
  Stale(fake::AddFile("C:\\Host\\000A1B2.tmp"));
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  EXPECT_TRUE(fake::Exists("C:\\Host\\000A1B2.tmp")) << "nothing on disk changes";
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
  auto StagingName = [](const std::string &target) {
    return side::StagingName(DirectoryPart(target), BareFileName(target));
  };
  EXPECT_EQ(StagingName("C:\\Host\\host.exe"), "C:\\Host\\~host.exe.updater-staging");
  EXPECT_EQ(StagingName("C:000x.exe"), "C:~000x.exe.updater-staging");
  EXPECT_EQ(StagingName("host.exe"), "~host.exe.updater-staging");
  EXPECT_EQ(side::StagingName("/srv/", "app", 0x0a1b2c3du), "/srv/~app.updater-staging.0a1b2c3d");
}

struct NameCase {
  const char *what;
  std::string name;
  bool temp, staging;  // IsTempName; IsStagingName of "app"
};

const NameCase kNames[] = {
    {"temp", "000A1B2.tmp", true, false},
    {"temp in lower case", "000a1b2.TMP", true, false},
    {"temp, three digits", "000A1B.tmp", false, false},
    {"temp, five digits", "000A1B2C.tmp", false, false},
    {"temp, not hex", "000A1G2.tmp", false, false},
    {"temp, other tail", "000A1B2.tmq", false, false},
    {"temp, other prefix", "00A1B2C.tmp", false, false},
    {"staging", "~app.updater-staging", false, true},
    {"staging fallback", "~app.updater-staging.0a1B2c3d", false, true},
    {"staging, short fallback", "~app.updater-staging.0a1b2c3", false, false},
    {"staging, fallback not hex", "~app.updater-staging.0a1b2c3g", false, false},
    {"staging, fallback without its dot", "~app.updater-staging00a1b2c3d", false, false},
    {"staging of another target", "~app2.updater-staging", false, false},
    {"staging without the tilde", "app.updater-staging", false, false},
};

class SideNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SideNames, AreKnownByTheirExactShape) {
  EXPECT_EQ(side::IsTempName(GetParam().name), GetParam().temp);
  EXPECT_EQ(side::IsStagingName("app", GetParam().name), GetParam().staging);
}

INSTANTIATE_TEST_SUITE_P(Names, SideNames, ::testing::ValuesIn(kNames), unit::ByWhat());

TEST(SideNames, FallbackSaltsDoNotRepeatSoon) {
  std::set<std::uint32_t> seen;
  std::uint32_t salt = 1234;
  for (std::uint32_t i = 1; i <= 1000; ++i) seen.insert(salt = side::NextSalt(salt, i));
  EXPECT_EQ(seen.size(), 1000u);
}

// ---- after move 2: the folder's flush ----------------------------------------------

TEST_F(DurableSwap, FolderIsFlushedBeforeTheSuccessLineAndBeforeTheOldFileGoes) {
  EXPECT_TRUE(InstallNewFile(kNew, kTarget));
  const std::vector<int> flushes = Positions("FlushFileBuffers");
  ASSERT_EQ(flushes.size(), 4u) << fake::TraceText();
  const int folderFlush = flushes[2];
  EXPECT_EQ(Flushed().at(2), "C:\\Host\\");
  EXPECT_LT(folderFlush, LogWriteOf("SUCCESS: Renamed: C:\\Temp\\new.exe to: C:\\Host\\host.exe"));
  EXPECT_LT(folderFlush, Position("DeleteFileA", Temp()));
}

class FailedFolderFlush : public DurableSwap, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedFolderFlush, KeepsTheOldFileNeitherDeletedNorRegistered) {
  const bool staged = GetParam();
  if (staged) OtherVolume();
  // The first two flushes are the new file's or the copy's, and its folder's.
  fake::FailCall("FlushFileBuffers", 3);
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

// ---- the fault table of docs/durable-swap.md -----------------------------------------

// The rows of the record's fault table: the fault, the lines in backticks
// (<target>, <temp> and <new> standing for the paths) and the result.
struct DocRow {
  std::string fault;
  Lines lines;
  bool result;
};

std::vector<DocRow> DocFaultTable() {
  std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/docs/durable-swap.md");
  std::vector<DocRow> rows;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| Fault | Lines |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line[0] != '|') break;
    std::vector<std::string> cells;
    for (std::size_t at = 1, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2)
      cells.push_back(line.substr(at + 1, bar - at - 1));
    if (cells.size() != 4) continue;
    DocRow row{cells[0], {}, cells[3] == "true"};
    for (std::size_t open = cells[1].find('`'); open != std::string::npos;) {
      std::size_t close = cells[1].find('`', open + 1);
      if (close == std::string::npos) break;
      row.lines.push_back(cells[1].substr(open + 1, close - open - 1));
      open = cells[1].find('`', close + 1);
    }
    rows.push_back(row);
  }
  return rows;
}

// Each fault of the table, made to happen.
const std::map<std::string, std::function<void()>> kDocFaults = {
    {"the new file's flush, or its folder's, fails", [] { fake::FailCall("FlushFileBuffers", 2); }},
    {"the new file cannot even be read (a read-only file of another user, Windows: read access "
     "denied)",
     [] {
       fake::FindFile(kNew)->readOnly = true;
       fake::FindFile(kNew)->HeldBy(os::GENERIC_READ, 0);
     }},
    {"the staging copy cannot be made under any of its names, or a read or write error, a full "
     "disk, a failed flush of the copy or of its folder",
     [] {
       fake::FindFile(kNew)->volume = 2;
       fake::FailCall("WriteFile", 1);
     }},
    {"move 1 fails after a staging copy",
     [] {
       fake::FindFile(kNew)->volume = 2;
       fake::FailCall("MoveFileExA", 1);
     }},
    {"move 2 fails after a staging copy",
     [] {
       fake::FindFile(kNew)->volume = 2;
       fake::FailCall("MoveFileExA", 2);
     }},
    {"the folder's flush fails after move 2", [] { fake::FailCall("FlushFileBuffers", 3); }},
    {"another file, or a link, is put at the new file's name once it was found",
     [] { fake::After("GetFileInformationByHandle", 1, [] { fake::AddFile(kNew, "planted"); }); }},
};

class DurableSwapDoc : public DurableSwap {};

TEST_F(DurableSwapDoc, FaultTableGivesTheSwapsLines) {
  const std::vector<DocRow> rows = DocFaultTable();
  ASSERT_EQ(rows.size(), kDocFaults.size()) << "the table and the test name other faults";
  for (const DocRow &row : rows) {
    SCOPED_TRACE(row.fault);
    auto fault = kDocFaults.find(row.fault);
    ASSERT_NE(fault, kDocFaults.end()) << "a fault the test does not know";
    SetUp();
    fault->second();
    EXPECT_EQ(InstallNewFile(kNew, kTarget), row.result);
    Lines expected;
    for (std::string line : row.lines) {
      for (const auto &v : {std::make_pair(std::string("<target>"), std::string(kTarget)),
                            std::make_pair(std::string("<temp>"), Temp()),
                            std::make_pair(std::string("<new>"), std::string(kNew))})
        for (std::size_t at; (at = line.find(v.first)) != std::string::npos;)
          line.replace(at, v.first.size(), v.second);
      expected.push_back(line);
    }
    EXPECT_EQ(Messages(), expected);
  }
}

// ---- the new file swapped once it was found ----------------------------------------
// Someone who may write the new file's folder puts a link to the user's
// file (or another file) at its name once the swap has found it plain.  The
// name is opened as it stands and only the file it was is flushed or
// copied: the swap stops with nothing moved, and nothing behind the link
// is read.

struct SwappedNew {
  const char *what;
  bool otherVolume;  // the new file is copied beside the target
  bool link;
};

class NewFileSwapped : public DurableSwap, public ::testing::WithParamInterface<SwappedNew> {};

TEST_P(NewFileSwapped, StopsTheSwapWithNothingMovedAndNothingReadThroughIt) {
  const SwappedNew &c = GetParam();
  if (c.otherVolume) OtherVolume();
  fake::AddDirectory("C:\\Users\\me");
  fake::AddFile("C:\\Users\\me\\secret.txt", "private");
  fake::After("GetFileInformationByHandle", 1, [c] {
    fake::File &planted = fake::AddFile(kNew, c.link ? "" : "planted");
    planted.isLink = c.link;
    planted.volume = c.otherVolume ? 2 : 1;
  });
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), Lines{"ERROR: Cant rename: C:\\Temp\\new.exe to: C:\\Host\\host.exe"});
  EXPECT_EQ(fake::Content(kTarget), kOldBytes);
  EXPECT_FALSE(fake::Exists(Temp()));
  for (const std::string &p : fake::Paths())
    EXPECT_EQ(p.find("updater-staging"), std::string::npos) << "left " << p;
  std::map<std::string, std::string> paths = HandlePaths();
  for (const fake::Call &call : fake::CallsTo("ReadFile"))
    EXPECT_NE(paths[call.args.at(0)], kNew) << "read the new file's name after the swap";
}

// Once flushed, between the two moves: move 2 takes what stands at the
// name by then, and anything but the file made durable goes back where it
// came from, the old file back into place.
TEST_F(DurableSwap, ALinkPutAtTheNewFilesNameBetweenTheMovesIsNotInstalled) {
  fake::After("MoveFileExA", 1, [] { fake::AddFile(kNew, "").isLink = true; });
  EXPECT_FALSE(InstallNewFile(kNew, kTarget));
  EXPECT_EQ(Messages(), (Lines{"SUCCESS: Renamed: C:\\Host\\host.exe to " + Temp(),
                               "ERROR: Cant rename: C:\\Temp\\new.exe to: C:\\Host\\host.exe"}));
  EXPECT_EQ(fake::Content(kTarget), kOldBytes);
  EXPECT_FALSE(fake::FindFile(kTarget)->isLink);
  ASSERT_TRUE(fake::Exists(kNew));
  EXPECT_TRUE(fake::FindFile(kNew)->isLink) << "the link goes back where it was put";
  EXPECT_FALSE(fake::Exists(Temp()));
}

INSTANTIATE_TEST_SUITE_P(DurableSwap, NewFileSwapped,
                         ::testing::Values(SwappedNew{"another file, flushed in place", false, false},
                                           SwappedNew{"a link, flushed in place", false, true},
                                           SwappedNew{"another file, copied", true, false},
                                           SwappedNew{"a link, copied", true, true}),
                         unit::ByWhat());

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

}  // namespace durable_swap_test
