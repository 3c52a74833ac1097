// The record of a run's moves, over the fake: a run stopped before any of
// its calls (the fake throws there, as a kill would stop it) leaves a
// record, and the next run puts a whole version at the app's path from it
// with one line; a record that does not match what stands, or is not the
// user's own whole record, moves nothing.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "app/modes.h"
#include "app/run.h"
#include "files/folder_swap.h"
#include "files/journal.h"
#include "files/swap.h"
#include "log/log.h"
#include "platform/fake/fake.h"
#include "state_folder.h"
#include "world.h"

namespace journal_test {

using unit::Lines;

using unit::kStateFolder;
const char kTarget[] = "C:\\Host\\host.exe";
const char kNew[] = "C:\\Temp\\new.exe";
const char kOld[] = "old program";
const char kFresh[] = "new program";
const char kHealedPrefix[] = "WARNING: An interrupted run was healed: ";
const char kDroppedPrefix[] = "WARNING: Dropped the record of an interrupted run: ";

std::string RecordPath() { return std::string(kStateFolder) + "\\" + JournalName(); }

// The world of one run, laid out afresh: a standard user with a state
// folder, the host's program and its new version.
void Lay() {
  fake::Reset();
  ParentIdCache = -1;
  ParentFileName().clear();
  fake::SetStandardUser(true);
  unit::LayLocalAppData();
  fake::AddDirectory("C:\\Host");
  fake::AddDirectory("C:\\Temp");
  fake::AddFile(kTarget, kOld);
  fake::AddFile(kNew, kFresh);
  LoadLogFormats();
  WriteLog("RUNNING UPDATE", true);
}

// What a later run does first: the log started afresh, then the heal.  The
// messages it wrote after "RUNNING UPDATE".
Lines NextRun() {
  WriteLog("RUNNING UPDATE", true);
  HealInterruptedRun();
  Lines messages = unit::Messages();
  if (!messages.empty()) messages.erase(messages.begin());
  return messages;
}

// Every file below C:\Host and C:\Temp with its content.
std::map<std::string, std::string> Files() {
  std::map<std::string, std::string> files;
  for (const std::string &path : fake::Paths()) {
    const fake::File *file = fake::FindFile(path);
    if (file->isDirectory) continue;
    if (path.rfind("C:\\Host\\", 0) == 0 || path.rfind("C:\\Temp\\", 0) == 0)
      files[path] = file->content;
  }
  return files;
}

// ---- a run stopped before each of its calls ---------------------------------

struct Course {
  const char *name;
  // The run's own course, up to where its end would clear the record.
  std::function<void()> run;
};

const Course kCourses[] = {
    {"a plain update",
     [] { InstallNewFile(kNew, kTarget); }},
    {"probation: the new version kept",
     [] {
       std::string kept;
       if (InstallNewFile(kNew, kTarget, &kept) && !kept.empty()) RemoveOldFile(kept);
     }},
    {"probation: the old version put back",
     [] {
       std::string kept;
       if (InstallNewFile(kNew, kTarget, &kept) && !kept.empty()) {
         NoteJournalPutBack("", false);  // as the verdict does
         PutOldFileBack(kTarget, kept);
       }
     }},
};

void PrintTo(const Course &c, std::ostream *os) { *os << c.name; }

class StoppedRun : public ::testing::TestWithParam<Course> {};

// Stopped anywhere, the next run leaves at the target the whole old or the
// whole new version, says which in one line, and no record behind; the new
// version is still whole somewhere when the old one is back.
TEST_P(StoppedRun, TheNextRunLeavesAWholeVersionAtTheTarget) {
  const Course &course = GetParam();
  Lay();
  const std::size_t before = fake::Trace().size();
  course.run();
  CloseJournal();
  const std::vector<fake::Call> listed(fake::Trace().begin() + static_cast<long>(before),
                                       fake::Trace().end());
  ASSERT_GT(listed.size(), 10u);
  ASSERT_FALSE(fake::Exists(RecordPath())) << "a run that ends clears its record";

  int healedOld = 0, healedNew = 0, quiet = 0, guarded = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // Handles are closed from destructors, where nothing may throw; a
    // close changes nothing on disk, so a kill before it is a kill after
    // the call before.
    if (listed[i].name == "CloseHandle") continue;
    // The ordinal of this call among those of its name since the reset.
    int nth = 0;
    Lay();
    for (const fake::Call &c : fake::Trace()) nth += c.name == listed[i].name;
    for (std::size_t j = 0; j <= i; ++j) nth += listed[j].name == listed[i].name;
    fake::ThrowFrom(listed[i].name, nth);
    bool stopped = false;
    try {
      course.run();
    } catch (const std::bad_alloc &) {
      stopped = true;
    }
    // The log's writing is the one guarded code: a throw there is caught,
    // and the run goes on as it does when a log line cannot be written.
    if (!stopped) {
      ++guarded;
      continue;
    }
    fake::CloseAllHandles();
    const std::string where = "stopped before " + listed[i].Text();
    const bool recorded = fake::Exists(RecordPath());
    const Lines lines = NextRun();
    ASSERT_TRUE(fake::Exists(kTarget)) << where << "\n" << fake::TraceText();
    const std::string atTarget = fake::Content(kTarget);
    EXPECT_TRUE(atTarget == kOld || atTarget == kFresh) << where << ": " << atTarget;
    EXPECT_FALSE(fake::Exists(RecordPath())) << where << ": the record is cleared";
    if (!recorded) {
      EXPECT_TRUE(lines.empty()) << where;
      ++quiet;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << where;
    const std::string which = atTarget == kOld ? "old" : "new";
    EXPECT_EQ(lines[0], kHealedPrefix + std::string(kTarget) + " holds the " + which + " version")
        << where;
    (which == "old" ? healedOld : healedNew)++;
    // Nothing of either version is lost: the new one stands somewhere
    // whole while the old one is at the target.
    bool newSomewhere = atTarget == kFresh;
    for (const auto &file : Files()) newSomewhere = newSomewhere || file.second == kFresh;
    EXPECT_TRUE(newSomewhere) << where;
  }
  std::printf("%s: %zu calls; stopped before each: %d healed to the old version, %d to the new, "
              "%d without a record; %d inside the log's guard\n",
              course.name, listed.size(), healedOld, healedNew, quiet, guarded);
  EXPECT_GT(healedOld, 0);
  EXPECT_GT(course.name == std::string("probation: the old version put back") ? healedOld
                                                                               : healedNew,
            0);
}

INSTANTIATE_TEST_SUITE_P(Courses, StoppedRun, ::testing::ValuesIn(kCourses),
                         [](const auto &info) { return unit::CaseName(info.param.name); });

// ---- records that do not match what stands ----------------------------------

class Planted : public unit::LoggedWorld {
 protected:
  void SetUp() override {
    unit::LoggedWorld::SetUp();
    fake::SetStandardUser(true);
    unit::LayLocalAppData();
    fake::AddDirectory(kStateFolder);
    fake::AddDirectory("C:\\Host");
    fake::AddDirectory("C:\\Temp");
  }
};

// The identity the fake gives a file, for a record.
FileIdentity IdentityOfFile(const std::string &path) {
  FileIdentity identity;
  const fake::File *file = fake::FindFile(path);
  identity.volume = file->volume;
  identity.indexHigh = static_cast<std::uint32_t>(file->index >> 32);
  identity.indexLow = static_cast<std::uint32_t>(file->index);
  return identity;
}

const char kAside[] = "C:\\Host\\0001.tmp";

// A run killed between its two moves: nothing at the target, the old
// version at its "000" name, the new one where it was.
JournalRecord KilledBetweenMoves() {
  fake::AddFile(kAside, kOld);
  fake::AddFile(kNew, kFresh);
  JournalRecord record;
  record.target = kTarget;
  record.aside = kAside;
  record.fresh = kNew;
  record.old = IdentityOfFile(kAside);
  record.placed = IdentityOfFile(kNew);
  return record;
}

TEST_F(Planted, ARecordThatMatchesPutsTheOldVersionBack) {
  const JournalRecord record = KilledBetweenMoves();
  fake::AddFile(RecordPath(), JournalText(record));
  EXPECT_EQ(NextRun(), Lines{kHealedPrefix + std::string(kTarget) + " holds the old version"});
  EXPECT_EQ(fake::Content(kTarget), kOld);
  EXPECT_EQ(fake::Content(kNew), kFresh);
  EXPECT_FALSE(fake::Exists(kAside));
  EXPECT_FALSE(fake::Exists(RecordPath()));
}

// A whole run in restart mode, the one a host makes after a crash: the
// heal comes first, right after the log's first line, so the file it
// restarts is the application again, not the host's substitute.
TEST_F(Planted, ARestartRunHealsBeforeItsOwnWork) {
  const JournalRecord record = KilledBetweenMoves();
  fake::AddFile(RecordPath(), JournalText(record));
  fake::AddFile("C:\\Host\\launcher.exe", "launcher");
  fake::AddParent(1200, "C:\\Host\\launcher.exe").endsAfterWaits = 1;
  fake::SetCommandLine(std::string("updater.exe RESTART ") + kTarget);
  RunUpdater(ReadRun());
  const Lines messages = unit::Messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "RUNNING UPDATE");
  EXPECT_EQ(messages[1], kHealedPrefix + std::string(kTarget) + " holds the old version");
  EXPECT_EQ(messages.back(), "SUCCESS: Update Complete.");
  for (const std::string &m : messages) EXPECT_EQ(m.find("WARNING: file: "), std::string::npos) << m;
  EXPECT_EQ(fake::Content(kTarget), kOld);
  EXPECT_FALSE(fake::Exists(RecordPath()));
}

// A whole run that a throw stops between its two moves (memory running
// out, where the build keeps exceptions) unwinds out of the run: it must
// leave what a kill there leaves, the record, and the next run puts the
// old version back from it.  A run that cleared its record as it unwound
// would leave the target empty with nothing to tell the next run why.
TEST_F(Planted, AThrowBetweenTheMovesLeavesTheRecordAsAKillWould) {
  fake::AddFile(kTarget, kOld);
  fake::AddFile(kNew, kFresh);
  fake::AddParent(1200, kTarget).endsAfterWaits = 1;
  fake::SetCommandLine(std::string("updater.exe ") + kTarget + " " + kNew);
  // The third rename of the run is the new version put in (the record,
  // then the old version set aside, come first).
  fake::ThrowFrom("MoveFileExA", 3);
  EXPECT_THROW(RunUpdater(ReadRun()), std::bad_alloc);
  fake::CloseAllHandles();
  ASSERT_FALSE(fake::Exists(kTarget)) << "stopped between the moves\n" << fake::TraceText();
  ASSERT_TRUE(fake::Exists(RecordPath())) << "the record is the next run's only guide";
  EXPECT_EQ(NextRun(), Lines{kHealedPrefix + std::string(kTarget) + " holds the old version"});
  EXPECT_EQ(fake::Content(kTarget), kOld);
  EXPECT_EQ(fake::Content(kNew), kFresh);
}

struct Stale {
  const char *name;
  // Changes the world or the record before the record's file is written (a
  // plant that makes the file itself gives it its attributes).
  std::function<void(JournalRecord *record)> plant;
  std::size_t cut;   // bytes cut off the record's end
  bool saysDropped;  // one line, or none
};

const Stale kStale[] = {
    {"another file at the old version's 000 name",
     [](JournalRecord *) {
       fake::RemoveFile(kAside);
       fake::AddFile(kAside, kOld);
     },
     0, true},
    {"a link at the old version's 000 name",
     [](JournalRecord *) { fake::FindFile(kAside)->isLink = true; }, 0, true},
    {"another file at the target",
     [](JournalRecord *) { fake::AddFile(kTarget, "someone else's"); }, 0, true},
    {"another identity for the old version", [](JournalRecord *r) { r->old.indexLow += 1000; }, 0,
     true},
    {"a cut record", [](JournalRecord *) {}, 3, false},
    {"a record without its end", [](JournalRecord *) {}, 4, false},
    {"another user's record",
     [](JournalRecord *) { fake::AddFile(RecordPath(), "").owner = FileOwner::Other; }, 0, false},
    {"a record with a second name",
     [](JournalRecord *) { fake::AddFile(RecordPath(), "").links = 2; }, 0, false},
    {"a link at the record's name",
     [](JournalRecord *) { fake::AddFile(RecordPath(), "").isLink = true; }, 0, false},
    {"a state folder that others may change",
     [](JournalRecord *) { fake::FindFile(kStateFolder)->othersMayChange = true; }, 0, false},
};

void PrintTo(const Stale &c, std::ostream *os) { *os << c.name; }

class StaleRecord : public Planted, public ::testing::WithParamInterface<Stale> {};

// Nothing it names is touched: the files stand as they were.
TEST_P(StaleRecord, MovesNothing) {
  JournalRecord record = KilledBetweenMoves();
  GetParam().plant(&record);
  const std::string whole = JournalText(record);
  const std::string text = whole.substr(0, whole.size() - GetParam().cut);
  if (fake::Exists(RecordPath()))
    fake::FindFile(RecordPath())->content = text;
  else
    fake::AddFile(RecordPath(), text);
  const std::map<std::string, std::string> before = Files();
  const Lines lines = NextRun();
  EXPECT_EQ(Files(), before);
  if (GetParam().saysDropped)
    EXPECT_EQ(lines, Lines{kDroppedPrefix + std::string("what stands at ") + kTarget +
                           " is not what it names"});
  else
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  // And the next run after it has nothing to say.
  EXPECT_TRUE(NextRun().empty());
}

INSTANTIATE_TEST_SUITE_P(Records, StaleRecord, ::testing::ValuesIn(kStale),
                         [](const auto &info) { return unit::CaseName(info.param.name); });

// ---- how much of a record is read ----------------------------------------------

// A record is no larger than kJournalMostBytes: a larger one is dropped
// unread, and one that grows past the bound while it is read (another run
// of the user's writing where it should not) is dropped too, read no
// further than a chunk past it.
struct Bound {
  const char *what;
  std::size_t size;
  std::size_t grows;  // bytes added once the first read has returned
  StateRead state;
  std::size_t mostAsked;  // bytes all the reads together may ask for
};

const std::size_t kChunk = 4096;

const Bound kBounds[] = {
    {"exactly the bound", kJournalMostBytes, 0, StateRead::Read, kJournalMostBytes + kChunk},
    {"a byte past the bound", kJournalMostBytes + 1, 0, StateRead::Unusable, 0},
    {"past the bound while read", 100, 200000, StateRead::Unusable, kJournalMostBytes + kChunk},
};

void PrintTo(const Bound &c, std::ostream *os) { *os << c.what; }

class RecordBound : public Planted, public ::testing::WithParamInterface<Bound> {};

TEST_P(RecordBound, IsReadWholeOrNotAtAll) {
  fake::AddFile(RecordPath(), std::string(GetParam().size, 'r'));
  fake::AfterMatching(
      "ReadFile", [](const std::vector<std::string> &) { return true; },
      [] { fake::FindFile(RecordPath())->content += std::string(GetParam().grows, 'g'); });
  fake::ClearTrace();
  std::string text = "left from before";
  EXPECT_EQ(ReadStateFile(JournalName().c_str(), kJournalMostBytes, &text), GetParam().state);
  EXPECT_EQ(text, GetParam().state == StateRead::Read ? std::string(GetParam().size, 'r') : "");
  std::size_t asked = 0;
  for (const fake::Call &c : fake::CallsTo("ReadFile")) asked += std::stoul(c.args.at(1));
  EXPECT_LE(asked, GetParam().mostAsked) << fake::TraceText();
}

INSTANTIATE_TEST_SUITE_P(Records, RecordBound, ::testing::ValuesIn(kBounds), unit::ByWhat());

// ---- at most one kept failed version per target ----------------------------

const char kDeletedKept[] =
    "SUCCESS: Deleted the version kept after an earlier update that did not start: ";

class KeptVersions : public Planted {
 protected:
  // An update of target to content whose new version did not start: the
  // new version kept, the old one back.  The kept version's name.
  static std::string FailedUpdate(const std::string &target, const std::string &content) {
    fake::AddFile(kNew, content);
    std::string kept;
    EXPECT_TRUE(InstallNewFile(kNew, target, &kept));
    EXPECT_TRUE(PutOldFileBack(target, kept));
    for (const std::string &path : fake::Paths())
      if (path.rfind("C:\\Host\\000", 0) == 0 && fake::Content(path) == content) return path;
    ADD_FAILURE() << "no kept version of " << content;
    return std::string();
  }
  // The "000" files beside the targets, with what they hold.
  static std::map<std::string, std::string> Kept() {
    std::map<std::string, std::string> kept;
    for (const auto &file : Files())
      if (file.first.rfind("C:\\Host\\000", 0) == 0) kept.insert(file);
    return kept;
  }
  static Lines DeletedLines() {
    Lines deleted;
    for (const std::string &m : unit::Messages())
      if (m.rfind(kDeletedKept, 0) == 0) deleted.push_back(m.substr(sizeof kDeletedKept - 1));
    return deleted;
  }
};

TEST_F(KeptVersions, TheNextKeptOneReplacesTheFirst) {
  fake::AddFile(kTarget, kOld);
  const std::string first = FailedUpdate(kTarget, "broken 1");
  EXPECT_EQ(Kept(), (std::map<std::string, std::string>{{first, "broken 1"}}));
  WriteLog("RUNNING UPDATE", true);
  const std::string second = FailedUpdate(kTarget, "broken 2");
  EXPECT_EQ(Kept(), (std::map<std::string, std::string>{{second, "broken 2"}}));
  EXPECT_EQ(DeletedLines(), Lines{first});
  EXPECT_EQ(fake::Content(kTarget), kOld);
}

TEST_F(KeptVersions, ASuccessfulUpdateRemovesIt) {
  fake::AddFile(kTarget, kOld);
  const std::string first = FailedUpdate(kTarget, "broken 1");
  WriteLog("RUNNING UPDATE", true);
  fake::AddFile(kNew, kFresh);
  RunUpdateMode(kTarget, kNew);
  EXPECT_EQ(fake::Content(kTarget), kFresh);
  EXPECT_TRUE(Kept().empty()) << ::testing::PrintToString(Kept());
  EXPECT_EQ(DeletedLines(), Lines{first});
}

TEST_F(KeptVersions, EachTargetKeepsItsOwn) {
  const std::string other = "C:\\Host\\other.exe";
  fake::AddFile(kTarget, kOld);
  fake::AddFile(other, "other old");
  const std::string first = FailedUpdate(kTarget, "broken 1");
  const std::string second = FailedUpdate(other, "broken 2");
  EXPECT_EQ(Kept(), (std::map<std::string, std::string>{{first, "broken 1"}, {second, "broken 2"}}));
  EXPECT_TRUE(DeletedLines().empty());
}

// What stands at the kept name now is not what was kept: it stays.
TEST_F(KeptVersions, AnotherFileAtTheKeptNameStays) {
  fake::AddFile(kTarget, kOld);
  const std::string first = FailedUpdate(kTarget, "broken 1");
  fake::RemoveFile(first);
  fake::AddFile(first, "someone else's");
  WriteLog("RUNNING UPDATE", true);
  fake::AddFile(kNew, kFresh);
  RunUpdateMode(kTarget, kNew);
  EXPECT_EQ(fake::Content(first), "someone else's");
  EXPECT_TRUE(DeletedLines().empty());
}

// ---- the record's text ----------------------------------------------------------

TEST(JournalText, ReadsBackWhatItWritesAndNothingCutOrLoose) {
  JournalRecord record;
  record.mode = JournalMode::Folder;
  record.phase = JournalPhase::PutBack;
  record.target = "C:\\App dir\\x";
  record.aside = "C:\\App dir\\0001.tmp";
  record.fresh = "C:\\New\\x";
  record.keptNew = "C:\\App dir\\0002.tmp";
  record.old = {1, 2, 3};
  record.placed = {1, 0, 4294967295u};
  const std::string text = JournalText(record);
  JournalRecord back;
  ASSERT_TRUE(ParseJournal(text, &back));
  EXPECT_EQ(JournalText(back), text);
  // Every shorter text is refused: a record cut anywhere is no record.
  for (std::size_t n = 0; n < text.size(); ++n)
    EXPECT_FALSE(ParseJournal(text.substr(0, n), &back)) << n;
  // A path's length that does not match, or a number with a leading zero.
  std::string longer = text;
  longer.replace(longer.find("C:\\New\\x"), 8, "C:\\New\\xy");
  EXPECT_FALSE(ParseJournal(longer, &back));
  std::string zero = text;
  zero.replace(zero.find("T 1 2 3"), 7, "T 1 02 3");
  EXPECT_FALSE(ParseJournal(zero, &back));
}

}  // namespace journal_test
