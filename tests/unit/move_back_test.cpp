// Probation's move back of a file, the Windows way over the fake: the
// application's path goes from the new version to the old one in one
// replacing rename wherever the new one can be kept aside first (a hard
// link, or on a file system without links a flushed copy), so that no
// moment of the move leaves it empty.
#include <algorithm>

#include "app/modes.h"
#include "app/probation.h"
#include "world.h"

namespace move_back_test {

using unit::Lines;
using unit::Messages;

const char *const kHost = unit::kHostProgram;
const char *const kNew = unit::kNewProgram;
const char kFailed[] = "C:\\Host\\0000002.tmp";  // the new one, kept aside

std::string KeptName() {
  const std::vector<fake::Call> calls = fake::CallsTo("GetTempFileNameA");
  if (calls.empty()) return "<no temporary file>";
  auto bare = [](const std::string &quoted) { return quoted.substr(1, quoted.size() - 2); };
  return bare(calls[0].args[0]) + bare(calls[0].args[1]) + "0001.tmp";
}

enum class Aside { Link, Copy, TwoRenames };

struct MoveBackCase {
  const char *what;
  bool hardLinks;    // the volume has hard links (NTFS), or not (FAT)
  bool newReadOnly;  // the new version carries the read-only attribute
  Aside aside;
};

const MoveBackCase kMoveBackCases[] = {
    {"NTFS: a hard link, then one replacing rename", true, false, Aside::Link},
    {"FAT: a flushed copy, then one replacing rename", false, false, Aside::Copy},
    // No rename replaces a read-only file: the two renames, and their window.
    {"a read-only new version: two renames", true, true, Aside::TwoRenames},
};

void PrintTo(const MoveBackCase &c, std::ostream *os) { *os << c.what; }

class FileMoveBack : public unit::UpdateWorld,
                     public ::testing::WithParamInterface<MoveBackCase> {};

TEST_P(FileMoveBack, KeepsTheAppPathWholeWhereTheSystemAllows) {
  const MoveBackCase &c = GetParam();
  fake::SetHardLinks(c.hardLinks);
  if (c.newReadOnly) fake::FindFile(kNew)->readOnly = true;
  const std::uint64_t newIndex = fake::FindFile(kNew)->index;
  fake::Launch fails;
  fails.endsAfterMs = 100;
  fails.exitCode = 3;
  fake::QueueLaunch(fails);
  // From the verdict on, after every call that changes a name: is anything
  // at the application's path?
  bool watching = false;
  int emptyAfter = 0;
  fake::After("GetExitCodeProcess", 1, [&watching] { watching = true; });
  for (const char *call : {"MoveFileExA", "CreateHardLinkA", "DeleteFileA"})
    for (int nth = 1; nth <= 20; ++nth)
      fake::After(call, nth, [&watching, &emptyAfter] {
        if (watching && !fake::Exists(kHost)) ++emptyAfter;
      });

  RunUpdateMode(kHost, kNew, ReadProbation("30"));

  const Lines log = Messages();
  const auto has = [&log](const std::string &line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  EXPECT_TRUE(has("SUCCESS: Kept the new version that did not start: C:\\Host\\host.exe to " +
                  std::string(kFailed)));
  EXPECT_TRUE(has("SUCCESS: The old version is back: " + KeptName() + " to: C:\\Host\\host.exe"));
  EXPECT_EQ(fake::Content(kHost), "old program");
  EXPECT_EQ(fake::Content(kFailed), "new program");
  EXPECT_FALSE(fake::Exists(KeptName()));

  // The install's own move 1 comes before the verdict: only what follows.
  bool hostMoved = false, verdict = false;
  for (const fake::Call &call : fake::Trace()) {
    verdict = verdict || call.name == "GetExitCodeProcess";
    if (verdict && call.name == "MoveFileExA")
      hostMoved = hostMoved || call.args.at(0) == "\"C:\\Host\\host.exe\"";
  }
  if (c.aside == Aside::TwoRenames) {
    EXPECT_TRUE(hostMoved);
    EXPECT_EQ(emptyAfter, 1) << "the two renames' window";
    return;
  }
  EXPECT_FALSE(hostMoved) << "the new version is never moved off the application's path";
  EXPECT_EQ(emptyAfter, 0) << fake::TraceText();
  // The old version went over the new one in one replacing rename.
  const std::vector<fake::Call> moves = fake::CallsTo("MoveFileExA");
  ASSERT_FALSE(moves.empty());
  const fake::Call &last = moves.back();
  EXPECT_EQ(last.args.at(0), "\"" + KeptName() + "\"");
  EXPECT_EQ(last.args.at(1), "\"C:\\Host\\host.exe\"");
  EXPECT_EQ(last.args.at(2), "0x1") << "MOVEFILE_REPLACE_EXISTING";
  if (c.aside == Aside::Copy) {
    // The copy is written under the "000" name itself and flushed before
    // the rename: a power cut must find the new version's bytes there.
    bool copyFlushed = false, written = false;
    for (const fake::Call &call : fake::Trace()) {
      if (call.name == "CreateFileA" && call.args.at(0) == "\"" + std::string(kFailed) + "\"")
        written = true;
      if (written && call.name == "FlushFileBuffers" && call.result != "0") copyFlushed = true;
      if (call.name == "MoveFileExA" && call.args.at(0) == "\"" + KeptName() + "\"") break;
    }
    EXPECT_TRUE(copyFlushed);
    EXPECT_EQ(fake::FindFile(kFailed)->links, 1u);
  } else {
    EXPECT_EQ(fake::CountOf("CreateHardLinkA"), 1);
    EXPECT_EQ(fake::FindFile(kFailed)->index, newIndex) << "the new version's own file";
    EXPECT_EQ(fake::FindFile(kFailed)->links, 1u) << "its name at the target was replaced";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileMoveBack, ::testing::ValuesIn(kMoveBackCases),
                         [](const ::testing::TestParamInfo<MoveBackCase> &info) {
                           return std::string(info.param.aside == Aside::Link   ? "Link"
                                              : info.param.aside == Aside::Copy ? "Copy"
                                                                                : "TwoRenames");
                         });

// The old version held when it is to go over the new one: the new one's
// second name goes again, the two renames meet the hold with today's lines,
// and the new version stays at the application's path.
class HeldMoveBack : public unit::UpdateWorld {};

TEST_F(HeldMoveBack, LeavesTheNewVersionAndNoSecondName) {
  fake::Launch fails;
  fails.endsAfterMs = 100;
  fails.exitCode = 3;
  fake::QueueLaunch(fails);
  fake::After("ShellExecuteExA", 1, [] { fake::FindFile(KeptName())->denyMove = true; });
  RunUpdateMode(kHost, kNew, ReadProbation("30"));
  EXPECT_EQ(fake::Content(kHost), "new program");
  EXPECT_EQ(fake::Content(KeptName()), "old program");
  EXPECT_FALSE(fake::Exists(kFailed));
  EXPECT_EQ(fake::FindFile(kHost)->links, 1u) << "the link is gone again";
}

}  // namespace move_back_test
