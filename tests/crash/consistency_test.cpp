// Crash consistency of the file swap against power cuts: real swaps (the
// host's write of the new file included) recorded by the fsrecord shim, then
// every crash state of a file system with ordered metadata and delayed data
// replayed on the model of crash_model.h and checked against the user's
// rule.  The model's own table of traces comes first: it shows what the
// model takes for a fault, independent of today's swap.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_model.h"

namespace fs = std::filesystem;

namespace {

// ---- the model on traces written by hand ----

struct TraceText {
  std::string text;
  TraceText &Line(const std::string &line) {
    text += line + "\n";
    return *this;
  }
  TraceText &Write(int fd, long long offset, const std::string &bytes) {
    text += "WRITE " + std::to_string(fd) + " " + std::to_string(offset) + " " +
            std::to_string(bytes.size()) + "\n" + bytes;
    return *this;
  }
};

const std::string kOld = "OLD-application-bytes", kNew = "NEW-application-bytes, longer";

crash::Setup HandSetup() {
  crash::Setup setup;
  setup.folders = {"/d", "/e"};
  setup.files = {{"/d/app", kOld}};
  setup.target = "/d/app";
  setup.newFile = "/d/app.new";
  setup.oldBytes = kOld;
  setup.newBytes = kNew;
  return setup;
}

// The host's write, which every trace starts with.
TraceText Host(const std::string &newFile = "/d/app.new") {
  TraceText t;
  t.Line("DIR 1 /d").Line("DIR 2 /e").Line("MARK host").Line("OPEN 3 1 1 " + newFile);
  t.Write(3, 0, kNew.substr(0, 10)).Write(3, 10, kNew.substr(10)).Line("CLOSE 3");
  return t.Line("MARK swap");
}

struct HandCase {
  const char *name;
  std::string trace;
  const char *rule;  // a rule that must break, or nullptr: none may
  const char *newFile;
};

std::vector<HandCase> HandCases() {
  const char *kTarget = "the target is neither whole file, nor absent with the old one aside";
  const char *kNewLost = "the new file is not whole at its own path before the target holds it";
  const char *kLog = "the log says the new file is in place, the disk does not";
  std::string renames = "RENAME 0 /d/app\t/d/000A.tmp\nRENAME 1 /d/app.new\t/d/app\n";
  std::string aside = "OPEN 4 1 0 /d/000A.tmp\nCLOSE 4\n";
  std::string logLine = TraceText().Write(9, 0, "01:02:03 : SUCCESS: Renamed: new to: app\r\n").text;
  std::vector<HandCase> cases;
  cases.push_back({"renames with the host's data unsynced: an empty target",
                   Host().text + aside + renames + "UNLINK /d/000A.tmp\n", kTarget, nullptr});
  const std::string flushed = "OPEN 5 0 0 /d/app.new\nFSYNC 5\nCLOSE 5\nOPENDIR 8 /d\nFSYNC 8\nCLOSE 8\n";
  cases.push_back({"renames of a flushed file whose name the host never flushed: lost with it",
                   Host().text + "OPEN 5 0 0 /d/app.new\nFSYNC 5\nCLOSE 5\n" + aside +
                       "RENAME 0 /d/app\t/d/000A.tmp\n",
                   kNewLost, nullptr});
  cases.push_back({"data and name, renames, folder fsync, log, unlink: nothing breaks",
                   Host().text + flushed + aside + renames +
                       "OPENDIR 6 /d\nFSYNC 6\nCLOSE 6\nOPEN 9 0 0 /log/updatelog.txt\n" +
                       logLine + "UNLINK /d/000A.tmp\n",
                   nullptr, nullptr});
  cases.push_back({"the log line before the folder fsync",
                   Host().text + flushed + aside + renames +
                       "OPEN 9 0 0 /log/updatelog.txt\n" + logLine +
                       "OPENDIR 6 /d\nFSYNC 6\nCLOSE 6\n",
                   kLog, nullptr});
  {
    // A copy straight onto the target's path, as a move across file
    // systems did: a cut-off file stands there while it runs.
    TraceText t = Host("/e/app");
    t.Line("OPEN 5 0 0 /e/app").Line("FSYNC 5").Line("CLOSE 5").text += aside;
    t.Line("RENAME 0 /d/app\t/d/000A.tmp").Line("OPEN 6 1 0 /d/app");
    t.Write(6, 0, kNew.substr(0, 10)).Write(6, 10, kNew.substr(10)).Line("FSYNC 6").Line("CLOSE 6");
    t.Line("OPENDIR 7 /d").Line("FSYNC 7").Line("UNLINK /e/app");
    cases.push_back({"a copy onto the target's path", t.text, kTarget, "/e/app"});
  }
  {
    // The source removed on its own file system while the copy's name was
    // never made durable: the new file can be lost on both.
    TraceText t = Host("/e/app");
    t.Line("OPEN 5 0 0 /e/app").Line("FSYNC 5").Line("CLOSE 5").text += aside;
    t.Line("RENAME 0 /d/app\t/d/000A.tmp").Line("OPEN 6 1 0 /d/app").Write(6, 0, kNew);
    t.Line("FSYNC 6").Line("CLOSE 6").Line("UNLINK /e/app");
    cases.push_back({"the source removed before the copy's name is durable", t.text, kNewLost,
                     "/e/app"});
  }
  {
    TraceText t = Host("/e/app");
    t.Line("OPEN 5 0 0 /e/app").Line("FSYNC 5").Line("CLOSE 5").text += aside;
    t.Line("OPEN 6 1 0 /d/app.staging").Write(6, 0, kNew).Line("FSYNC 6").Line("CLOSE 6");
    t.Line("OPENDIR 8 /d").Line("FSYNC 8").Line("CLOSE 8");
    t.Line("RENAME 0 /d/app\t/d/000A.tmp").Line("RENAME 1 /d/app.staging\t/d/app");
    t.Line("OPENDIR 7 /d").Line("FSYNC 7").Line("CLOSE 7").Line("UNLINK /e/app");
    t.Line("UNLINK /d/000A.tmp");
    cases.push_back({"a staged copy across file systems: nothing breaks", t.text, nullptr,
                     "/e/app"});
  }
  {
    // The original removed before any flush of the copy's folder: the
    // unlink on its own file system can reach the disk while the copy's name
    // and both renames do not, which leaves the old file at the target and
    // the new one nowhere.
    TraceText t = Host("/e/app");
    t.Line("OPEN 5 0 0 /e/app").Line("FSYNC 5").Line("CLOSE 5").text += aside;
    t.Line("OPEN 6 1 0 /d/app.staging").Write(6, 0, kNew).Line("FSYNC 6").Line("CLOSE 6");
    t.Line("RENAME 0 /d/app\t/d/000A.tmp").Line("RENAME 1 /d/app.staging\t/d/app");
    t.Line("UNLINK /e/app").Line("OPENDIR 7 /d").Line("FSYNC 7").Line("CLOSE 7");
    t.Line("UNLINK /d/000A.tmp");
    cases.push_back({"a staged copy whose original goes before its folder's flush", t.text,
                     kNewLost, "/e/app"});
  }
  {
    // A probation that failed: the new version aside under a "000" name of
    // its own, the old one back, each rename flushed before the log says so.
    const std::string swapped = Host().text + flushed + aside + renames +
                                "OPENDIR 6 /d\nFSYNC 6\nCLOSE 6\nOPEN 9 0 0 /log/updatelog.txt\n" +
                                logLine;
    const std::string undo =
        TraceText().Write(9, 100, "01:02:04 : ERROR: The new version did not start: app, exit status 3\r\n").text +
        "OPEN 4 1 0 /d/000B.tmp\nCLOSE 4\nRENAME 0 /d/app\t/d/000B.tmp\n";
    const std::string back = "RENAME 0 /d/000A.tmp\t/d/app\n";
    const std::string said =
        TraceText().Write(9, 200, "01:02:05 : SUCCESS: The old version is back: /d/000A.tmp to: app\r\n").text;
    const std::string flush = "OPENDIR 7 /d\nFSYNC 7\nCLOSE 7\n";
    cases.push_back({"the old version put back, flushed, then said: nothing breaks",
                     swapped + undo + flush + back + flush + said, nullptr, nullptr});
    cases.push_back({"the old version put back and said before the flush",
                     swapped + undo + back + said + flush,
                     "the log says the old version is back, the disk does not", nullptr});
  }
  cases.push_back({"a call the model cannot replay is refused",
                   Host().text + "UNMODELLED dup 3\n", "", nullptr});
  return cases;
}

void PrintTo(const HandCase &c, std::ostream *os) { *os << c.name; }

class ModelRules : public ::testing::TestWithParam<HandCase> {};

TEST_P(ModelRules, FindsWhatBreaksAndNothingElse) {
  const HandCase &c = GetParam();
  std::vector<crash::Event> events;
  std::string error;
  ASSERT_TRUE(crash::ParseTrace(c.trace, &events, &error)) << error;
  crash::Setup setup = HandSetup();
  if (c.newFile) setup.newFile = c.newFile;
  crash::Report report = crash::Check(setup, events);
  if (c.rule && !*c.rule) {
    EXPECT_FALSE(report.error.empty()) << "the model replayed a call it cannot model";
    return;
  }
  ASSERT_EQ(report.error, "");
  EXPECT_GT(report.states, 0);
  std::string found;
  for (const crash::Violation &v : report.violations) found += v.rule + ": " + v.state + "\n";
  if (c.rule == nullptr) {
    EXPECT_EQ(report.violations.size(), 0u) << found << report.listing;
  } else {
    bool hit = false;
    for (const crash::Violation &v : report.violations) hit = hit || v.rule == c.rule;
    EXPECT_TRUE(hit) << "expected: " << c.rule << "\nfound:\n" << found << report.listing;
  }
}

INSTANTIATE_TEST_SUITE_P(Traces, ModelRules, ::testing::ValuesIn(HandCases()),
                         [](const ::testing::TestParamInfo<HandCase> &info) {
                           return "trace" + std::to_string(info.index);
                         });

// Probation's move back judged by the tightened rule (the target never
// absent from the verdict on): the new version kept aside by a link, made
// durable, then the old one renamed over it, passes; the two renames, and
// a link whose name was not flushed before the old version went over the
// target, break it.
struct OneStepCase {
  const char *name;
  std::string moveBack;
  const char *rule;  // a rule that must break, or nullptr: none may
};

std::vector<OneStepCase> OneStepCases() {
  const char *kAbsent = "the target is absent during probation's move back";
  const std::string link = "LINK /d/app\t/d/000B.tmp\n";
  const std::string replace = "RENAME 0 /d/000A.tmp\t/d/app\n";
  const std::string flush = "OPENDIR 7 /d\nFSYNC 7\nCLOSE 7\n";
  const std::string said =
      TraceText().Write(9, 200, "01:02:05 : SUCCESS: The old version is back: /d/000A.tmp to: app\r\n").text;
  return {
      {"a link, flushed, then one replacing rename: nothing breaks",
       link + flush + replace + flush + said, nullptr},
      {"two renames: the target's name free between them",
       "OPEN 4 1 0 /d/000B.tmp\nCLOSE 4\nRENAME 0 /d/app\t/d/000B.tmp\n" + flush + replace +
           flush + said,
       kAbsent},
  };
}

void PrintTo(const OneStepCase &c, std::ostream *os) { *os << c.name; }

class OneStepRules : public ::testing::TestWithParam<OneStepCase> {};

TEST_P(OneStepRules, TheTargetIsNeverAbsentInTheMoveBack) {
  const OneStepCase &c = GetParam();
  const std::string swapped =
      Host().text + "OPEN 5 0 0 /d/app.new\nFSYNC 5\nCLOSE 5\nOPENDIR 8 /d\nFSYNC 8\nCLOSE 8\n" +
      "OPEN 4 1 0 /d/000A.tmp\nCLOSE 4\nRENAME 0 /d/app\t/d/000A.tmp\nRENAME 1 /d/app.new\t/d/app\n" +
      "OPENDIR 6 /d\nFSYNC 6\nCLOSE 6\nOPEN 9 0 0 /log/updatelog.txt\n" +
      TraceText().Write(9, 0, "01:02:03 : SUCCESS: Renamed: new to: app\r\n").text +
      TraceText().Write(9, 100, "01:02:04 : ERROR: The new version did not start: app, exit status 3\r\n").text;
  std::vector<crash::Event> events;
  std::string error;
  ASSERT_TRUE(crash::ParseTrace(swapped + c.moveBack, &events, &error)) << error;
  crash::Setup setup = HandSetup();
  setup.moveBackInOneStep = true;
  const crash::Report report = crash::Check(setup, events);
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.finalTarget, "old") << report.listing;
  std::string found;
  bool hit = false;
  for (const crash::Violation &v : report.violations) {
    found += v.rule + ": " + v.state + "\n";
    hit = hit || (c.rule && v.rule == c.rule);
  }
  if (c.rule == nullptr)
    EXPECT_EQ(report.violations.size(), 0u) << found << report.listing;
  else
    EXPECT_TRUE(hit) << "expected: " << c.rule << "\nfound:\n" << found << report.listing;
}

INSTANTIATE_TEST_SUITE_P(Traces, OneStepRules, ::testing::ValuesIn(OneStepCases()),
                         [](const ::testing::TestParamInfo<OneStepCase> &info) {
                           return "trace" + std::to_string(info.index);
                         });

// The same for whole folders.  The new folder's name, "app.new", sorts
// between "app" and what "app" holds, which a model that takes a folder's
// contents for the names after its own would get wrong.
crash::TreeSetup HandTreeSetup() {
  crash::TreeSetup setup;
  setup.roots = {"/d"};
  setup.folders = {"/d", "/d/app", "/d/app/lib"};
  setup.files = {{"/d/app/x", "old x"}, {"/d/app/lib/y", kOld}};
  setup.appFolder = "/d/app";
  setup.newFolder = "/d/app.new";
  setup.oldFiles = {{"x", "old x"}, {"lib/y", kOld}};
  setup.newFiles = {{"x", "new x, longer"}, {"lib/y", kNew}};
  setup.oldFolders = setup.newFolders = {"lib"};
  return setup;
}

struct TreeHandCase {
  const char *name;
  std::string trace;
  const char *rule;  // a rule that must break, or nullptr: none may
};

std::vector<TreeHandCase> TreeHandCases() {
  const char *kTarget = "the app folder is neither whole tree, nor absent with the old one aside";
  const char *kNewLost = "the new tree is not whole at its own path before the app folder holds it";
  const char *kLog = "the log says the new folder is in place, the disk does not";
  TraceText host;
  host.Line("DIR 1 /d").Line("MARK host").Line("MKDIR /d/app.new").Line("MKDIR /d/app.new/lib");
  host.Line("OPEN 3 1 0 /d/app.new/x").Write(3, 0, "new x, longer").Line("CLOSE 3");
  host.Line("OPEN 4 1 0 /d/app.new/lib/y").Write(4, 0, kNew).Line("CLOSE 4").Line("MARK swap");
  const std::string files = "OPEN 5 0 0 /d/app.new/x\nFSYNC 5\nCLOSE 5\n"
                            "OPEN 5 0 0 /d/app.new/lib/y\nFSYNC 5\nCLOSE 5\n";
  const std::string folders = "OPENDIR 6 /d/app.new/lib\nFSYNC 6\nCLOSE 6\n"
                              "OPENDIR 6 /d/app.new\nFSYNC 6\nCLOSE 6\nOPENDIR 6 /d\nFSYNC 6\nCLOSE 6\n";
  const std::string renames = "RENAME 0 /d/app\t/d/000A.tmp\nRENAME 0 /d/app.new\t/d/app\n";
  const std::string flush = "OPENDIR 7 /d\nFSYNC 7\nCLOSE 7\n";
  const std::string log =
      "OPEN 9 0 0 /log/updatelog.txt\n" +
      TraceText().Write(9, 0, "01:02:03 : SUCCESS: Renamed: /d/app.new to: /d/app\r\n").text;
  const std::string removal = "UNLINK /d/000A.tmp/lib/y\nRMDIR /d/000A.tmp/lib\n"
                              "UNLINK /d/000A.tmp/x\nRMDIR /d/000A.tmp\n";
  return {
      {"files and folders flushed, renames, flush, log, old tree deleted: nothing breaks",
       host.text + files + folders + renames + flush + log + removal, nullptr},
      {"a tree renamed in with its files unflushed: files cut short in the app folder",
       host.text + folders + renames + flush + log + removal, kTarget},
      {"flushed files whose folders never were: the tree lost with its names",
       host.text + files + renames + flush + log + removal, kNewLost},
      {"the log line before the flush of the renames", host.text + files + folders + renames + log + flush,
       kLog},
  };
}

void PrintTo(const TreeHandCase &c, std::ostream *os) { *os << c.name; }

class TreeModelRules : public ::testing::TestWithParam<TreeHandCase> {};

TEST_P(TreeModelRules, FindsWhatBreaksAndNothingElse) {
  const TreeHandCase &c = GetParam();
  std::vector<crash::Event> events;
  std::string error;
  ASSERT_TRUE(crash::ParseTrace(c.trace, &events, &error)) << error;
  crash::Report report = crash::CheckTree(HandTreeSetup(), events);
  ASSERT_EQ(report.error, "");
  EXPECT_GT(report.states, 0);
  // Nothing lost, each sequence ends with the new tree in place.
  EXPECT_EQ(report.finalTarget, "new") << report.listing;
  EXPECT_EQ(report.finalNew, "absent") << report.listing;
  std::string found;
  bool hit = false;
  for (const crash::Violation &v : report.violations) {
    found += v.rule + ": " + v.state + "\n";
    hit = hit || (c.rule && v.rule == c.rule);
  }
  if (c.rule == nullptr)
    EXPECT_EQ(report.violations.size(), 0u) << found << report.listing;
  else
    EXPECT_TRUE(hit) << "expected: " << c.rule << "\nfound:\n" << found << report.listing;
}

INSTANTIATE_TEST_SUITE_P(Traces, TreeModelRules, ::testing::ValuesIn(TreeHandCases()),
                         [](const ::testing::TestParamInfo<TreeHandCase> &info) {
                           return "trace" + std::to_string(info.index);
                         });

// Folders that exchange in one step (neverEmpty): the swap by an exchange
// and its move back by another keep the app folder whole throughout; the
// two renames break the rule, and an exchange the model replays wrong
// would leave "mixed" trees behind.
struct ExchangeCase {
  const char *name;
  std::string tail;      // after the new tree is flushed
  const char *rule;      // a rule that must break, or nullptr: none may
  const char *finalApp;  // what the app folder holds in the end
};

std::vector<ExchangeCase> ExchangeCases() {
  const std::string flush = "OPENDIR 7 /d\nFSYNC 7\nCLOSE 7\n";
  const std::string log =
      "OPEN 9 0 0 /log/updatelog.txt\n" +
      TraceText().Write(9, 0, "01:02:03 : SUCCESS: Renamed: /d/app.new to: /d/app\r\n").text;
  const std::string exchanged = "RENAME 2 /d/app.new\t/d/app\n" + flush +
                                "RENAME 0 /d/app.new\t/d/000A.tmp\n" + flush + log;
  const std::string verdict =
      TraceText().Write(9, 100, "01:02:04 : ERROR: The new version did not start: /d/app, exit status 3\r\n").text;
  const std::string back =
      TraceText().Write(9, 200, "01:02:05 : SUCCESS: The old version is back: /d/000A.tmp to: /d/app\r\n").text;
  return {
      {"an exchange, flush, the old tree on to its 000 name: nothing breaks", exchanged, nullptr,
       "new"},
      {"two renames where folders exchange", "RENAME 0 /d/app\t/d/000A.tmp\nRENAME 0 /d/app.new\t/d/app\n" +
           flush + log,
       "the app folder is absent where folders exchange in one step", "new"},
      {"the move back by an exchange: nothing breaks",
       exchanged + verdict + "RENAME 2 /d/app\t/d/000A.tmp\n" + flush +
           "RENAME 0 /d/000A.tmp\t/d/000B.tmp\n" + flush + back,
       nullptr, "old"},
      {"the move back said before its flush",
       exchanged + verdict + "RENAME 2 /d/app\t/d/000A.tmp\n" + back + flush,
       "the log says the old version is back, the disk does not", "old"},
  };
}

void PrintTo(const ExchangeCase &c, std::ostream *os) { *os << c.name; }

class ExchangeRules : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeRules, TheAppFolderIsNeverAbsent) {
  const ExchangeCase &c = GetParam();
  TraceText host;
  host.Line("DIR 1 /d").Line("MARK host").Line("MKDIR /d/app.new").Line("MKDIR /d/app.new/lib");
  host.Line("OPEN 3 1 0 /d/app.new/x").Write(3, 0, "new x, longer").Line("CLOSE 3");
  host.Line("OPEN 4 1 0 /d/app.new/lib/y").Write(4, 0, kNew).Line("CLOSE 4").Line("MARK swap");
  const std::string flushed = "OPEN 5 0 0 /d/app.new/x\nFSYNC 5\nCLOSE 5\n"
                              "OPEN 5 0 0 /d/app.new/lib/y\nFSYNC 5\nCLOSE 5\n"
                              "OPENDIR 6 /d/app.new/lib\nFSYNC 6\nCLOSE 6\n"
                              "OPENDIR 6 /d/app.new\nFSYNC 6\nCLOSE 6\nOPENDIR 6 /d\nFSYNC 6\nCLOSE 6\n";
  std::vector<crash::Event> events;
  std::string error;
  ASSERT_TRUE(crash::ParseTrace(host.text + flushed + c.tail, &events, &error)) << error;
  crash::TreeSetup setup = HandTreeSetup();
  setup.neverEmpty = true;
  const crash::Report report = crash::CheckTree(setup, events);
  ASSERT_EQ(report.error, "") << report.listing;
  EXPECT_EQ(report.finalTarget, c.finalApp) << report.listing;
  EXPECT_EQ(report.finalNew, "absent") << report.listing;
  std::string found;
  bool hit = false;
  for (const crash::Violation &v : report.violations) {
    found += v.rule + ": " + v.state + "\n";
    hit = hit || (c.rule && v.rule == c.rule);
  }
  if (c.rule == nullptr)
    EXPECT_EQ(report.violations.size(), 0u) << found << report.listing;
  else
    EXPECT_TRUE(hit) << "expected: " << c.rule << "\nfound:\n" << found << report.listing;
}

INSTANTIATE_TEST_SUITE_P(Traces, ExchangeRules, ::testing::ValuesIn(ExchangeCases()),
                         [](const ::testing::TestParamInfo<ExchangeCase> &info) {
                           return "trace" + std::to_string(info.index);
                         });

TEST(ModelParse, RefusesBrokenTraces) {
  std::vector<crash::Event> events;
  std::string error;
  EXPECT_FALSE(crash::ParseTrace("WRITE 3 0 10\nabc", &events, &error));
  EXPECT_FALSE(crash::ParseTrace("OPEN 3 1 0 /d/x", &events, &error));  // no line end
  EXPECT_FALSE(crash::ParseTrace("FROB 1\n", &events, &error));
  EXPECT_FALSE(crash::ParseTrace("RENAME 0 /d/a /d/b\n", &events, &error));
}

// ---- real swaps ----

enum class Where { SameFolder, Subfolder, OtherFileSystem, BindMount };
enum class Twist { None, NewHeld, OldReadOnly, NewReadOnly, NewForeign, ProbationKept,
                   ProbationPutBack };

struct SwapCase {
  const char *name;
  Where where;
  Twist twist;
};

// Another user's new file, a bind mount and a pinned new file need root;
// the rest any user.
const SwapCase kSwaps[] = {
    {"same file system, same folder", Where::SameFolder, Twist::None},
    {"same file system, subfolder", Where::Subfolder, Twist::None},
    {"across file systems", Where::OtherFileSystem, Twist::None},
    {"old file read-only: deletion fails", Where::Subfolder, Twist::OldReadOnly},
    {"move 2 fails, old file moved back", Where::Subfolder, Twist::NewHeld},
    {"read-only new file, same folder", Where::SameFolder, Twist::NewReadOnly},
    {"read-only new file, subfolder", Where::Subfolder, Twist::NewReadOnly},
    {"another user's new file: a copy of ours goes in", Where::Subfolder, Twist::NewForeign},
    {"new file through a bind mount of the same file system", Where::BindMount, Twist::None},
    {"a probation that keeps the new version", Where::Subfolder, Twist::ProbationKept},
    {"a probation that puts the old version back", Where::Subfolder, Twist::ProbationPutBack},
    {"a probation that puts the old version back, same folder", Where::SameFolder,
     Twist::ProbationPutBack},
};

bool NeedsRoot(const SwapCase &c) {
  return c.where == Where::BindMount || c.twist == Twist::NewForeign || c.twist == Twist::NewHeld;
}

std::string Bytes(const char *tag, std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char &b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  std::memcpy(&bytes[0], tag, std::min(size, std::strlen(tag)));
  return bytes;
}

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path MakeTemp(const std::string &base) {
  std::string pattern = base + "/consistency.XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) return {};
  return fs::canonical(pattern);
}

void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.name; }

// The driver with the three paths, the environment plus vars; its wait
// status, or -1 when it could not start.
int RunDriver(const fs::path &driver, const fs::path &source, const fs::path &newPath,
              const fs::path &target, std::vector<std::string> vars) {
  for (char **e = environ; *e; ++e) vars.push_back(*e);
  std::vector<char *> envp;
  for (std::string &v : vars) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  std::string program = driver.string(), a1 = source.string(), a2 = newPath.string(),
              a3 = target.string();
  char *argv[] = {&program[0], &a1[0], &a2[0], &a3[0], nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Removes what a test made, whatever way it ends.
struct Cleanup {
  fs::path a, b;
  ~Cleanup() {
    std::error_code ignored;
    for (const fs::path &p : {a, b})
      if (!p.empty()) fs::remove_all(p, ignored);
  }
};

bool UnderCi() {
  const char *ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// A folder on a file system other than root's, or empty when there is none.
fs::path OtherFileSystem(const fs::path &root) {
  struct stat a, b;
  if (stat("/dev/shm", &b) == 0 && stat(root.c_str(), &a) == 0 && a.st_dev != b.st_dev)
    return MakeTemp("/dev/shm");
  return {};
}

fs::path TempRoot() {
  const char *tmp = std::getenv("TMPDIR");
  return MakeTemp(tmp && *tmp ? tmp : "/tmp");
}

// The figures and the listing of one checked swap, its first violations
// in words; none may break a rule.
void ExpectNoViolation(const char *name, const crash::Report &report) {
  std::printf("%s: %d recorded steps, %ld crash states, %ld break a rule\n", name, report.steps,
              report.states, report.violating);
  std::printf("%s", report.listing.c_str());
  for (std::size_t i = 0; i < report.violations.size() && i < 12; ++i)
    std::printf("  ! %s\n      %s\n", report.violations[i].rule.c_str(),
                report.violations[i].state.c_str());
  if (report.violations.size() > 12)
    std::printf("  ... %zu more distinct violations\n", report.violations.size() - 12);
  EXPECT_GT(report.states, report.steps) << "the model enumerated no crash states";
  EXPECT_EQ(report.violating, 0) << name;
}

// A case's name with only its letters and digits, as a test's name.
struct ByName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
      if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
  }
};

// A fresh folder for one real swap, and one on another file system when
// asked, with the driver copied in and a state folder for the updater; both
// removed at the end.  Skips where there is no other file system (fails
// under CI).
template <typename Case>
class RealSwap : public ::testing::TestWithParam<Case> {
 protected:
  void MakeRoot(bool otherFileSystem) {
    root_ = TempRoot();
    ASSERT_FALSE(root_.empty());
    cleanup_.a = root_;
    if (otherFileSystem) {
      other_ = OtherFileSystem(root_);
      if (other_.empty()) {
        if (UnderCi()) FAIL() << "no second file system at /dev/shm under CI";
        GTEST_SKIP() << "no second file system at /dev/shm";
      }
      cleanup_.b = other_;
    }
    driver_ = root_ / "consistency_driver";
    fs::copy_file(CONSISTENCY_DRIVER, driver_);
    fs::create_directories(root_ / "state");
  }
  fs::path root_, other_, driver_;
  Cleanup cleanup_;
};

class Swaps : public RealSwap<SwapCase> {};

TEST_P(Swaps, EveryCrashStateKeepsTheApplication) {
  const SwapCase &c = GetParam();
  if (NeedsRoot(c) && geteuid() != 0) {
    if (UnderCi()) FAIL() << "needs root, which CI is";
    GTEST_SKIP() << "needs root (another user's file, a bind mount, an immutable file)";
  }
  MakeRoot(c.where == Where::OtherFileSystem);
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path &root = root_, &other = other_, &driver = driver_;
  fs::path targetDir = root / "t";
  fs::create_directories(targetDir);
  fs::path target = targetDir / "app", newPath;
  switch (c.where) {
    case Where::SameFolder: newPath = targetDir / "app.new"; break;
    case Where::Subfolder:
      fs::create_directories(targetDir / "incoming");
      newPath = targetDir / "incoming" / "app";
      break;
    case Where::OtherFileSystem: newPath = other / "app"; break;
    case Where::BindMount:
      // The host's download folder, bound where the driver writes it.
      fs::create_directories(root / "downloads");
      fs::create_directories(root / "bound");
      newPath = root / "bound" / "app";
      break;
  }
  crash::Setup setup;
  setup.oldBytes = Bytes("OLD", 20 * 1024 + 3, 1);
  setup.newBytes = Bytes("NEW", 150 * 1024 + 5, 2);
  setup.target = target.string();
  setup.newFile = newPath.string();
  // The state folder made beforehand, as an earlier run would have, so
  // that the record's names and bytes are judged too.
  const fs::path recordFolder = root / "state" / "updater";
  fs::create_directories(recordFolder);
  fs::permissions(recordFolder, fs::perms::owner_all);
  setup.recordFolder = recordFolder.string();
  setup.folders = {targetDir.string(), newPath.parent_path().string(), setup.recordFolder};
  setup.files[target.string()] = setup.oldBytes;
  WriteFile(target, setup.oldBytes);
  fs::path source = root / "new.bytes";
  WriteFile(source, setup.newBytes);
  if (c.twist == Twist::OldReadOnly) fs::permissions(target, fs::perms::owner_read);
  if (c.twist == Twist::NewHeld) {
    // The host writes into a file it already made, empty and durable; the
    // driver then pins it (immutable), which keeps it from moving as
    // another process's hold does on Windows.
    WriteFile(newPath, "");
    setup.files[newPath.string()] = "";
  }

  fs::path trace = root / "trace";
  std::vector<std::string> vars = {"LD_PRELOAD=" + std::string(FSRECORD_SHIM),
                                   "FSRECORD_TRACE=" + trace.string(),
                                   "XDG_STATE_HOME=" + (root / "state").string()};
  if (c.where == Where::BindMount)
    vars.push_back("CONSISTENCY_BIND=" + (root / "downloads").string() + ":" + (root / "bound").string());
  if (c.twist == Twist::NewReadOnly) vars.push_back("CONSISTENCY_MODE=0444");
  if (c.twist == Twist::NewForeign) vars.push_back("CONSISTENCY_OWNER=4242");
  if (c.twist == Twist::NewHeld) vars.push_back("CONSISTENCY_PIN=1");
  if (c.twist == Twist::ProbationKept) vars.push_back("CONSISTENCY_PROBATION=kept");
  if (c.twist == Twist::ProbationPutBack) vars.push_back("CONSISTENCY_PROBATION=putback");
  setup.moveBackInOneStep = c.twist == Twist::ProbationPutBack;
  // Where the old file ends: at the target again after a probation that
  // put it back, as after a failed move 2.
  const bool oldBack = c.twist == Twist::NewHeld || c.twist == Twist::ProbationPutBack;
  const int status = RunDriver(driver, source, newPath, target, vars);
  const int expected = c.twist == Twist::NewHeld ? 1 : 0;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << "driver status " << status;
  // What the swap left, which the recorded calls must replay to.
  const std::string atTarget = ReadFile(target);
  EXPECT_EQ(atTarget, oldBack ? setup.oldBytes : setup.newBytes);
  // Which way the new file went in, as the calls show it: a copy beside the
  // target, or the file itself.
  const std::string traced = ReadFile(trace);
  const bool copied = traced.find("updater-staging") != std::string::npos;
  const bool copyExpected = c.where == Where::OtherFileSystem || c.where == Where::BindMount ||
                            c.twist == Twist::NewForeign;
  EXPECT_EQ(copied, copyExpected) << "a copy beside the target";

  std::vector<crash::Event> events;
  std::string error;
  ASSERT_TRUE(crash::ParseTrace(traced, &events, &error)) << error;
  bool swapMarked = false;
  for (const crash::Event &e : events) swapMarked = swapMarked || (e.kind == crash::Event::Mark && e.data == "swap");
  ASSERT_TRUE(swapMarked) << "nothing recorded; is the shim preloaded?";
  crash::Report report = crash::Check(setup, events);
  ASSERT_EQ(report.error, "") << report.listing;
  // The replay with nothing lost must end where the real swap did, or the
  // recording missed calls.
  EXPECT_EQ(report.finalTarget, oldBack ? "old" : "new") << report.listing;
  const bool originalStays = c.twist == Twist::NewHeld;
  EXPECT_EQ(report.finalNew, originalStays ? "new" : "absent") << report.listing;
  ExpectNoViolation(c.name, report);
}

INSTANTIATE_TEST_SUITE_P(Cases, Swaps, ::testing::ValuesIn(kSwaps), ByName());

// ---- real folder swaps ----

enum class FolderWhere { Beside, Downloads, OtherFileSystem };

struct FolderCase {
  const char *name;
  FolderWhere where;
  bool readOnly;  // a read-only file in each tree
  int depth;      // folders nested below the tree's own, one file at the bottom
  bool putBack;   // on probation, and the old tree put back
};

const FolderCase kFolderSwaps[] = {
    {"same file system, beside the app folder", FolderWhere::Beside, false, 0, false},
    {"same file system, in a download folder", FolderWhere::Downloads, false, 0, false},
    {"across file systems: staged beside the app folder", FolderWhere::OtherFileSystem, false, 0,
     false},
    {"read-only files in both trees", FolderWhere::Beside, true, 0, false},
    {"read-only files, across file systems", FolderWhere::OtherFileSystem, true, 0, false},
    {"a deep tree", FolderWhere::Downloads, false, 8, false},
    {"probation: the old tree put back", FolderWhere::Downloads, false, 0, true},
    {"probation: the old tree put back, across file systems", FolderWhere::OtherFileSystem, false,
     0, true},
};

// Whether folders exchange in one rename where the test's trees are.
bool ExchangeWorks(const fs::path &dir) {
  const fs::path a = dir / "exchange.a", b = dir / "exchange.b";
  std::error_code ignored;
  fs::create_directories(a);
  fs::create_directories(b);
  const bool works =
      syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) == 0;
  fs::remove(a, ignored);
  fs::remove(b, ignored);
  return works;
}

void PrintTo(const FolderCase &c, std::ostream *os) { *os << c.name; }

// One version's tree written at root and described for the model.
void PlantTree(const fs::path &root, const std::map<std::string, std::string> &files,
               const std::set<std::string> &folders) {
  fs::create_directories(root);
  for (const std::string &folder : folders) fs::create_directories(root / folder);
  for (const auto &file : files) WriteFile(root / file.first, file.second);
}

class FolderSwaps : public RealSwap<FolderCase> {};

TEST_P(FolderSwaps, EveryCrashStateKeepsTheApplication) {
  const FolderCase &c = GetParam();
  MakeRoot(c.where == FolderWhere::OtherFileSystem);
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path &root = root_, &other = other_, &driver = driver_;
  const fs::path parent = root / "t", app = parent / "app";
  fs::create_directories(parent);
  fs::path newFolder;
  switch (c.where) {
    case FolderWhere::Beside: newFolder = parent / "app.new"; break;
    case FolderWhere::Downloads:
      fs::create_directories(parent / "downloads");
      newFolder = parent / "downloads" / "app";
      break;
    case FolderWhere::OtherFileSystem: newFolder = other / "app"; break;
  }

  crash::TreeSetup setup;
  setup.appFolder = app.string();
  setup.newFolder = newFolder.string();
  setup.roots = {parent.string()};
  if (!other.empty()) setup.roots.insert(other.string());
  // The old version holds nothing the new one lacks, so that it is deleted.
  setup.oldFiles = {{"app", Bytes("OLD", 20 * 1024 + 3, 1)},
                    {"lib/core.so", Bytes("OLDCORE", 30 * 1024, 3)},
                    {"README", "old readme\n"}};
  setup.oldFolders = {"lib"};
  setup.newFiles = {{"app", Bytes("NEW", 150 * 1024 + 5, 2)},
                    {"lib/core.so", Bytes("NEWCORE", 60 * 1024 + 1, 4)},
                    {"lib/plugins/p.so", Bytes("PLUGIN", 5000, 5)},
                    {"data/empty", ""},
                    {"README", "new readme, longer\n"}};
  setup.newFolders = {"lib", "lib/plugins", "data"};
  std::string deep;
  for (int i = 0; i < c.depth; ++i) {
    deep += (deep.empty() ? "" : "/") + std::string(1, static_cast<char>('a' + i));
    setup.newFolders.insert(deep);
  }
  if (!deep.empty()) setup.newFiles[deep + "/leaf"] = Bytes("LEAF", 3000, 6);
  PlantTree(app, setup.oldFiles, setup.oldFolders);
  const fs::path source = root / "source";
  PlantTree(source, setup.newFiles, setup.newFolders);
  for (const std::string &folder : {parent.string(), app.string()}) setup.folders.insert(folder);
  for (const std::string &folder : setup.oldFolders) setup.folders.insert((app / folder).string());
  if (c.where == FolderWhere::Downloads) setup.folders.insert((parent / "downloads").string());
  for (const auto &file : setup.oldFiles) setup.files[(app / file.first).string()] = file.second;
  if (c.readOnly) fs::permissions(app / "README", fs::perms::owner_read);

  fs::path trace = root / "trace";
  std::vector<std::string> vars = {"LD_PRELOAD=" + std::string(FSRECORD_SHIM),
                                   "FSRECORD_TRACE=" + trace.string(),
                                   "XDG_STATE_HOME=" + (root / "state").string(),
                                   "CONSISTENCY_FOLDER=1"};
  if (c.readOnly) {
    vars.push_back("CONSISTENCY_MODE=0444");
    vars.push_back("CONSISTENCY_READONLY=lib/core.so,README");
  }
  if (c.putBack) vars.push_back("CONSISTENCY_PROBATION=putback");
  setup.neverEmpty = ExchangeWorks(parent);
  const int status = RunDriver(driver, source, newFolder, app, vars);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "driver status " << status;
  const auto &expected = c.putBack ? setup.oldFiles : setup.newFiles;
  for (const auto &file : expected) EXPECT_EQ(ReadFile(app / file.first), file.second) << file.first;
  const std::string traced = ReadFile(trace);
  EXPECT_EQ(traced.find("updater-staging") != std::string::npos,
            c.where == FolderWhere::OtherFileSystem)
      << "a copy beside the app folder";

  std::vector<crash::Event> events;
  std::string error;
  ASSERT_TRUE(crash::ParseTrace(traced, &events, &error)) << error;
  crash::Report report = crash::CheckTree(setup, events);
  ASSERT_EQ(report.error, "") << report.listing;
  EXPECT_EQ(report.finalTarget, c.putBack ? "old" : "new") << report.listing;
  EXPECT_EQ(report.finalNew, "absent") << report.listing;
  if (setup.neverEmpty) {
    EXPECT_NE(traced.find("RENAME 2 "), std::string::npos) << "an exchange where folders exchange";
  }
  ExpectNoViolation(c.name, report);
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderSwaps, ::testing::ValuesIn(kFolderSwaps), ByName());

}  // namespace
