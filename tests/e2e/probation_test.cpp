// A host that asks for a probation (UPDATER_PROBATION): the real updater
// swaps a new version in, starts it with its process and watches it; one
// that does not start is moved aside under a "000" name and the old version
// goes back and runs again.  Natively and under Wine, 32- and 64-bit new
// versions.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "harness.h"

namespace fs = std::filesystem;

namespace e2e {
namespace probation_test {

const char kOld[] = "version 1 started";

struct ProbationCase {
  const char *name;
  Tool tool;
  const char *behaviour;  // behaviour.txt beside it; empty: none
  bool cut;               // the new version cut short, as a broken download
  bool putBack;
  // The verdict line after " Starting: ", as a pattern; {target} is the
  // target's path.
  const char *windowsVerdict;
  const char *linuxVerdict;
  std::vector<std::string> ran;  // versions.txt afterwards
};

std::string Escaped(const std::string &text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

const ProbationCase kCases[] = {
    {"ExitsWith3", Tool::ProbationApp, "exit3", false, true,
     "ERROR: The new version did not start: {target}, exit code 0x00000003",
     "ERROR: The new version did not start: {target}, exit status 3",
     {"new exit3 started", kOld}},
    {"Crashes", Tool::ProbationApp, "crash", false, true,
     "ERROR: The new version did not start: {target}, exit code 0xC0000005 "
     "\\(STATUS_ACCESS_VIOLATION\\)",
     "ERROR: The new version did not start: {target}, signal 11 \\(SIGSEGV\\)",
     {"new crash started", kOld}},
    {"LacksALibrary", Tool::ProbationNoDll, "", false, true,
     "ERROR: The new version did not start: {target}, exit code 0xC0000135 "
     "\\(STATUS_DLL_NOT_FOUND\\)",
     "ERROR: The new version did not start: {target}, exit status 127", {kOld}},
    // Windows refuses the image; Linux runs what it can of it, which dies.
    {"IsCutShort", Tool::ProbationApp, "exit3", true, true,
     "ERROR: The new version did not start: {target}, ERROR_BAD_FORMAT: .*",
     "ERROR: The new version did not start: {target}, (signal (11|7) \\(SIG(SEGV|BUS)\\)|"
     "ERROR_BAD_FORMAT: .*)",
     {kOld}},
    {"LauncherEndsWith0", Tool::ProbationApp, "launcher", false, false,
     "SUCCESS: The new version ended without error: {target}",
     "SUCCESS: The new version ended without error: {target}",
     {"new launcher started", "new real started"}},
    {"Confirms", Tool::ProbationApp, "confirm", false, false,
     "SUCCESS: The new version confirmed its start: {target}",
     "SUCCESS: The new version confirmed its start: {target}", {"new confirm started"}},
    // Its word still open when first seen (Windows refuses to delete it
    // then): said once it could be taken away, and not left behind.
    {"ConfirmsWithItsWordOpenAMoment", Tool::ProbationApp, "confirmopen", false, false,
     "SUCCESS: The new version confirmed its start: {target}",
     "SUCCESS: The new version confirmed its start: {target}", {"new confirmopen started"}},
    {"RunsPastTheProbation", Tool::ProbationApp, "run", false, false,
     "SUCCESS: The new version still runs after 5 s: {target}",
     "SUCCESS: The new version still runs after 5 s: {target}", {"new run started"}},
    // A child it started out of its session, whose start it waited for:
    // ended with it (the check waits for every process of the run, and the
    // child would run 90 s more), never "outlived".
    {"ItsChildEndsWithIt", Tool::ProbationApp, "orphan", false, true,
     "ERROR: The new version did not start: {target}, exit code 0x00000001",
     "ERROR: The new version did not start: {target}, exit status 1",
     {"new orphan started", "new child started", kOld}},
};

// 64-bit new versions, from the updater under WoW64.
const ProbationCase kCases64[] = {
    {"Crashes64", Tool::ProbationApp64, "crash", false, true,
     "ERROR: The new version did not start: {target}, exit code 0xC0000005 "
     "\\(STATUS_ACCESS_VIOLATION\\)",
     "", {"new crash started", kOld}},
    {"LacksALibrary64", Tool::ProbationNoDll64, "", false, true,
     "ERROR: The new version did not start: {target}, exit code 0xC0000135 "
     "\\(STATUS_DLL_NOT_FOUND\\)",
     "", {kOld}},
    {"Confirms64", Tool::ProbationApp64, "confirm", false, false,
     "SUCCESS: The new version confirmed its start: {target}", "", {"new confirm started"}},
};

void PrintTo(const ProbationCase &c, std::ostream *os) { *os << c.name; }

class Probation : public E2ETest, public ::testing::WithParamInterface<ProbationCase> {
 protected:
  void Check(const ProbationCase &c);
  void SetUp() override {
    E2ETest::SetUp();
    KeepStateInTestFolder();
  }
  static std::set<std::string> TempFiles(const std::string &folder) {
    std::set<std::string> temps;
    for (auto &e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.compare(0, 3, "000") == 0) temps.insert(name);
    }
    return temps;
  }
  static std::vector<std::string> Ran(const std::string &folder) {
    std::vector<std::string> lines;
    std::string text = BytesOf(folder + "versions.txt"), line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
};

// Each: what the log says, which version stands at the target, what was
// started, and where the other version is kept.
TEST_P(Probation, TheNewVersionStaysOrTheOldOneIsBackAndRuns) { Check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Probation, Probation, ::testing::ValuesIn(kCases), ByName());

class ProbationOnWindows : public Probation {};

TEST_P(ProbationOnWindows, TheNewVersionStaysOrTheOldOneIsBackAndRuns) {
  if (!UnderWine()) GTEST_SKIP() << "a 64-bit Windows program: Wine only";
  if (WineArch() != "win64") GTEST_SKIP() << "a 64-bit program needs a 64-bit prefix";
  Check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Probation64, ProbationOnWindows, ::testing::ValuesIn(kCases64), ByName());

void Probation::Check(const ProbationCase &c) {
  const std::string folder = Folder("app");
  const std::string app = Install(Tool::DemoV1, folder, "app");
  const std::string updater = Install(Tool::Updater, folder);
  const std::string v2 = Install(c.tool, folder, "app_v2");
  if (c.cut) fs::resize_file(v2, 1000);
  if (*c.behaviour) WriteFile(folder + "behaviour.txt", std::string(c.behaviour) + "\n");
  const std::string oldBytes = BytesOf(app), newBytes = BytesOf(v2);

  // A probation as long as a loaded machine may need to start and end a
  // program: the verdict comes as soon as it ends, or confirms.  Only the
  // case that outlives the probation gets the shortest one.
  const std::string seconds = std::string(c.name) == "RunsPastTheProbation" ? "5" : "60";
  HostRun run = RunHostWith({"UPDATER_PROBATION=" + seconds}, "quit", updater,
                            {Native(app), Native(v2)});
  ASSERT_TRUE(run.ended);
  ASSERT_TRUE(WaitForAllChildren(60));

  const Lines log = UpdateLog(folder);
  const std::string target = Native(app);
  auto at = std::find(log.begin(), log.end(), " Starting: " + target);
  ASSERT_NE(at, log.end()) << ::testing::PrintToString(log);
  ASSERT_NE(at, log.begin());
  EXPECT_EQ((at - 1)->rfind(" Probation: the old version stays at ", 0), 0u) << *(at - 1);
  ASSERT_NE(at + 1, log.end());
  std::string verdict = UnderWine() ? c.windowsVerdict : c.linuxVerdict;
  verdict = std::regex_replace(verdict, std::regex("\\{target\\}"), Escaped(target));
  EXPECT_TRUE(std::regex_match(*(at + 1), std::regex(verdict))) << *(at + 1);
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");

  const std::set<std::string> temps = TempFiles(folder);
  if (c.putBack) {
    EXPECT_EQ(BytesOf(app), oldBytes) << "the old version is back";
    ASSERT_EQ(temps.size(), 1u) << "the new version is kept, and nothing else";
    EXPECT_EQ(BytesOf(folder + *temps.begin()), newBytes);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        " Update failed - attempting restart of original app."),
              log.end());
    EXPECT_EQ(std::count(log.begin(), log.end(), " Starting: " + target), 2);
  } else {
    EXPECT_EQ(BytesOf(app), newBytes);
    EXPECT_TRUE(temps.empty()) << "the old version is deleted";
  }
  EXPECT_EQ(Ran(folder), c.ran);
  EXPECT_FALSE(Exists(folder + "updatelog.confirmed.txt"));
}

// The app's word in a folder others may write: a file of its name that
// someone else makes during the probation, or an old file of the user's
// moved there, keeps nothing; the new version's own word still confirms.
struct WordCase {
  const char *name;
  bool sticky;         // the app folder 1777; else 0775, its group the stranger's
  bool stranger;       // the stranger makes the word once the new version runs
  bool oldFile;        // the user's old file is moved to the word's name then
  const char *behaviour;
  bool confirmed;
};

const uid_t kStranger = 4291;

const WordCase kWordCases[] = {
    {"AnotherUsersInAStickyFolder", true, true, false, "waitword", false},
    {"AnotherUsersInAGroupFolder", false, true, false, "waitword", false},
    {"AnOldFileOfTheUsersMovedThere", false, false, true, "waitword", false},
    {"TheAppsOwnInAStickyFolder", true, false, false, "confirm", true},
    {"TheAppsOwnInAGroupFolder", false, false, false, "confirm", true},
};

void PrintTo(const WordCase &c, std::ostream *os) { *os << c.name; }

class ProbationWord : public E2ETest, public ::testing::WithParamInterface<WordCase> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    KeepStateInTestFolder();
  }
};

TEST_P(ProbationWord, OnlyTheNewVersionsOwnWordKeepsIt) {
  const WordCase &c = GetParam();
  if (c.stranger && UnderWine())
    GTEST_SKIP() << "another Unix user's file: natively (the owner is asked the Linux way)";
  if ((c.stranger || !c.oldFile) && CannotSwitchUsers())
    GTEST_SKIP() << "needs root: the folder is given to a second user";
  const std::string folder = Folder("app");
  const std::string app = Install(Tool::DemoV1, folder, "app");
  const std::string updater = Install(Tool::Updater, folder);
  const std::string v2 = Install(Tool::ProbationApp, folder, "app_v2");
  WriteFile(folder + "behaviour.txt", std::string(c.behaviour) + "\n");
  const std::string oldBytes = BytesOf(app), newBytes = BytesOf(v2);
  const std::string word = folder + "updatelog.confirmed.txt";
  const std::string old = folder + "notes.txt";
  if (c.oldFile) {
    WriteFile(old, "");
    const timeval then[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(old.c_str(), then), 0);
  }
  if (!c.oldFile) {
    ASSERT_EQ(chown(folder.c_str(), 0, c.sticky ? 0 : kStranger), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.sticky ? 01777 : 0775), 0);
  }

  // Waits for the new version to run, then makes or moves the word.
  const pid_t actor = fork();
  ASSERT_GE(actor, 0);
  if (actor == 0) {
    if (c.stranger) BecomeUser(kStranger);
    for (int i = 0; i < 3000; ++i) {
      if (BytesOf(folder + "versions.txt").find("new " + std::string(c.behaviour) + " started") !=
          std::string::npos) {
        if (c.oldFile) _exit(std::rename(old.c_str(), word.c_str()) == 0 ? 0 : 1);
        if (!c.stranger) _exit(0);
        FILE *f = std::fopen(word.c_str(), "wx");
        _exit(f != nullptr && std::fclose(f) == 0 ? 0 : 1);
      }
      usleep(20000);
    }
    _exit(2);
  }
  HostRun run = RunHostWith({"UPDATER_PROBATION=60"}, "quit", updater, {Native(app), Native(v2)});
  ASSERT_TRUE(run.ended);
  ASSERT_TRUE(WaitForAllChildren(60));  // the actor among them
  struct stat made;
  if (c.stranger) {
    ASSERT_TRUE(stat(word.c_str(), &made) == 0 && made.st_uid == kStranger)
        << "the stranger's word was not made";
  }
  if (c.oldFile) {
    ASSERT_FALSE(Exists(old)) << "the old file was not moved";
  }

  const Lines log = UpdateLog(folder);
  const std::string target = Native(app);
  auto at = std::find(log.begin(), log.end(), " Starting: " + target);
  ASSERT_NE(at, log.end()) << ::testing::PrintToString(log);
  ASSERT_NE(at + 1, log.end());
  if (c.confirmed) {
    EXPECT_EQ(*(at + 1), "SUCCESS: The new version confirmed its start: " + target);
    EXPECT_EQ(BytesOf(app), newBytes);
    EXPECT_FALSE(Exists(word));
  } else {
    EXPECT_EQ(*(at + 1), "ERROR: The new version did not start: " + target + ", " +
                             (UnderWine() ? "exit code 0x00000003" : "exit status 3"));
    EXPECT_EQ(BytesOf(app), oldBytes) << "the old version is back";
    EXPECT_TRUE(Exists(word)) << "a file that is not the run's own is left alone";
  }
}

INSTANTIATE_TEST_SUITE_P(Probation, ProbationWord, ::testing::ValuesIn(kWordCases), ByName());

// Without UPDATER_PROBATION the run is that of old, line for line.
TEST_F(Probation, WithoutItTheRunIsAsEver) {
  const std::string folder = Folder("app");
  const std::string app = Install(Tool::DemoV1, folder, "app");
  const std::string updater = Install(Tool::Updater, folder);
  const std::string v2 = Install(Tool::ProbationApp, folder, "app_v2");
  WriteFile(folder + "behaviour.txt", "exit3\n");
  const std::string newBytes = BytesOf(v2);
  HostRun run = RunHost("quit", updater, {Native(app), Native(v2)});
  ASSERT_TRUE(run.ended);
  ASSERT_TRUE(WaitForAllChildren(60));
  const Lines log = UpdateLog(folder);
  ASSERT_GE(log.size(), 6u);
  const Lines tail(log.end() - 6, log.end());
  EXPECT_EQ(tail[0], " Updating: " + Native(v2) + ", " + Native(app));
  EXPECT_EQ(tail[3].rfind("SUCCESS: Deleted old file: ", 0), 0u) << tail[3];
  EXPECT_EQ(tail[4], " Starting: " + Native(app));
  EXPECT_EQ(tail[5], "SUCCESS: Update complete.");
  EXPECT_EQ(BytesOf(app), newBytes) << "a new version that fails stays: no probation was asked";
  EXPECT_EQ(Ran(folder), Lines{"new exit3 started"});
}

// A value that is no number, or nothing (the variable set to nothing on
// purpose): a line after the " Updating: " line, and the run goes on
// without a probation.
struct BadValueCase {
  const char *name;
  const char *value;
};

class ProbationBadValue : public E2ETest, public ::testing::WithParamInterface<BadValueCase> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    KeepStateInTestFolder();
  }
};

TEST_P(ProbationBadValue, IsSaidAndIgnored) {
  const std::string value = GetParam().value;
  const std::string folder = Folder("app");
  const std::string app = Install(Tool::DemoV1, folder, "app");
  const std::string updater = Install(Tool::Updater, folder);
  const std::string v2 = Install(Tool::ProbationApp, folder, "app_v2");
  WriteFile(folder + "behaviour.txt", "exit3\n");
  HostRun run = RunHostWith({"UPDATER_PROBATION=" + value}, "quit", updater,
                            {Native(app), Native(v2)});
  ASSERT_TRUE(run.ended);
  ASSERT_TRUE(WaitForAllChildren(60));
  const Lines log = UpdateLog(folder);
  auto at = std::find(log.begin(), log.end(), " Updating: " + Native(v2) + ", " + Native(app));
  ASSERT_NE(at, log.end()) << ::testing::PrintToString(log);
  ASSERT_NE(at + 1, log.end());
  EXPECT_EQ(*(at + 1), "WARNING: Probation ignored: UPDATER_PROBATION=" + value +
                           " is not a whole number of seconds above 0");
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  for (auto &e : fs::directory_iterator(folder))
    EXPECT_NE(e.path().filename().string().compare(0, 3, "000"), 0)
        << "the old version kept: " << e.path();
}

const BadValueCase kBadValues[] = {{"ASign", "-5"}, {"Nothing", ""}};

INSTANTIATE_TEST_SUITE_P(Probation, ProbationBadValue, ::testing::ValuesIn(kBadValues), ByName());

}  // namespace probation_test
}  // namespace e2e
