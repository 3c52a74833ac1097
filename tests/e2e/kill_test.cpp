// A run of the real updater under Windows ended by TerminateProcess at each
// line of its log, as a user's power button or a session's end would, then
// a next run as a host starts one after a crash (RESTART on the app).
// Right after the kill the app's path holds a whole version wherever a
// single step can replace it (everywhere but between the two renames of
// the swap itself); after the next run it always holds one, whole, the
// next run says it healed the killed run when that run left its record,
// and the version that stands is the one started.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "harness.h"

namespace fs = std::filesystem;

namespace e2e {
namespace kill_test {

struct KillCase {
  const char *name;
  Tool newVersion;
  // Asks for a probation in which the new version exits 3 at once, so that
  // the old version is moved back; empty: a plain update.
  const char *probation;
  const char *newStarted;  // what the new version appends to versions.txt
  int lines;               // the lines of the run unkilled, each a row
};

const KillCase kCases[] = {
    {"PlainUpdate", Tool::DemoV2, "", "version 2 started", 11},
    {"ProbationMovesTheOldVersionBack", Tool::ProbationApp, "60", "new exit3 started", 16},
};

// One row: a case killed at one line.
struct KillAt {
  const KillCase *c;
  int line;
  std::string name;
};

std::vector<KillAt> Rows() {
  std::vector<KillAt> rows;
  for (const KillCase &c : kCases)
    for (int n = 1; n <= c.lines; ++n)
      rows.push_back({&c, n, std::string(c.name) + "_Line" + (n < 10 ? "0" : "") + std::to_string(n)});
  return rows;
}

void PrintTo(const KillAt &row, std::ostream *os) { *os << row.name; }

const char kOldStarted[] = "version 1 started";
const char kHealed[] = "WARNING: An interrupted run was healed: ";

std::vector<std::string> LinesOf(const std::string &path) {
  std::vector<std::string> lines;
  std::istringstream in(BytesOf(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The records of interrupted runs in the prefix's state folders
// (%LOCALAPPDATA%\updater of each user), not counting one half written.
std::set<std::string> Records() {
  std::set<std::string> records;
  std::error_code ec;
  for (auto &user : fs::directory_iterator(WinePrefix() + "/drive_c/users", ec)) {
    const fs::path state = user.path() / "AppData" / "Local" / "updater";
    std::error_code none;
    for (auto &e : fs::directory_iterator(state, none)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("interrupted-run", 0) == 0 && name.find(".new") == std::string::npos)
        records.insert(e.path().string());
    }
  }
  return records;
}

class KillAtEveryLineOnWindows : public E2ETest, public ::testing::WithParamInterface<KillAt> {};

TEST_P(KillAtEveryLineOnWindows, TheNextRunLeavesAWholeVersionThatStarts) {
  if (!UnderWine()) GTEST_SKIP() << "TerminateProcess of the Windows updater: Wine only";
  const KillCase &c = *GetParam().c;
  const int n = GetParam().line;

  // The app (version 1), the updater beside it (one installation, whose
  // record the next run finds) and the new version.
  const std::string folder = Folder("app");
  const std::string app = Install(Tool::DemoV1, folder, "app");
  const std::string updater = Install(Tool::Updater, folder);
  const std::string fresh = Install(c.newVersion, folder, "app_v2");
  if (*c.probation) WriteFile(folder + "behaviour.txt", "exit3\n");
  const std::string oldBytes = BytesOf(app), newBytes = BytesOf(fresh);
  const std::set<std::string> recordsBefore = Records();

  std::vector<std::string> env;
  if (*c.probation) env.push_back(std::string("UPDATER_PROBATION=") + c.probation);
  KillAtLine(n, folder);
  const HostRun killed = RunHostWith(env, "quit", updater, {Native(app), Native(fresh)});
  ASSERT_TRUE(killed.ended);
  ASSERT_TRUE(WaitForAllChildren(60));
  const bool wasKilled = killed.childExit == kKilledByWatcher;
  const Lines before = UpdateLog(folder);
  const std::string last = before.empty() ? "" : before.back();
  std::printf("%s: %s after line %zu of %d: \"%s\"\n", GetParam().name.c_str(),
              wasKilled ? "killed" : "not killed (the run ended first)", before.size(), c.lines,
              last.c_str());

  // A start the kill cut short leaves that process suspended for good (the
  // watcher ends it): so would Windows, whose CreateProcess resumes the new
  // process's first thread last.
  const std::string suspended = BytesOf(Dir() + "harness/child.exit.suspended");
  if (!suspended.empty())
    std::printf("%s: ended, left suspended by the kill: %s", GetParam().name.c_str(),
                suspended.c_str());

  // Right after the kill: only between the swap's own two renames may
  // nothing stand at the app's path (the first may be done before its
  // line is written).
  const std::string target = Native(app);
  const bool inTheSwap = last.rfind(" Updating: ", 0) == 0 ||
                         last.rfind("SUCCESS: Renamed: " + target + " to ", 0) == 0;
  if (!Exists(app)) {
    std::printf("%s: nothing at the app's path right after the kill\n", GetParam().name.c_str());
    EXPECT_TRUE(inTheSwap) << "nothing at the app's path after a kill after \"" << last << "\"";
  } else {
    const std::string bytes = BytesOf(app);
    EXPECT_TRUE(bytes == oldBytes || bytes == newBytes)
        << "neither version whole at the app's path after \"" << last << "\"";
  }
  std::set<std::string> opened;
  for (const std::string &r : Records())
    if (!recordsBefore.count(r)) opened.insert(r);
  EXPECT_LE(opened.size(), 1u);
  const size_t startedBefore = LinesOf(folder + "versions.txt").size();

  // The next run, as a host that starts its application again after a
  // crash.
  const HostRun next = RunHost("quit", updater, {"RESTART", target});
  ASSERT_TRUE(next.ended);
  ASSERT_TRUE(WaitForAllChildren(60));
  const Lines after = UpdateLog(folder);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], "RUNNING UPDATE");
  const std::string bytes = BytesOf(app);
  const bool isOld = bytes == oldBytes, isNew = bytes == newBytes;
  ASSERT_TRUE(Exists(app) && (isOld || isNew))
      << "no whole version after the next run; killed after \"" << last
      << "\"; next run: " << ::testing::PrintToString(after);
  // Once the log says the new version did not start, the old one is what
  // the next run leaves (docs/log.md, the Probation line).
  const bool failedVerdict =
      std::any_of(before.begin(), before.end(), [](const std::string &line) {
        return line.rfind("ERROR: The new version did not start: ", 0) == 0;
      });
  if (failedVerdict) {
    EXPECT_TRUE(isOld) << "the new version that did not start is back at the app's path after "
                       << "a kill after \"" << last << "\"";
  }
  const long heals = std::count_if(after.begin(), after.end(), [](const std::string &line) {
    return line.rfind(kHealed, 0) == 0;
  });
  if (!opened.empty()) {
    EXPECT_EQ(after[1], kHealed + target + " holds the " + (isOld ? "old" : "new") + " version")
        << "killed after \"" << last << "\"";
  }
  EXPECT_EQ(heals, opened.empty() ? 0 : 1) << ::testing::PrintToString(after);
  for (const std::string &r : opened) EXPECT_FALSE(Exists(r)) << "the next run left the record";
  const std::vector<std::string> started = LinesOf(folder + "versions.txt");
  ASSERT_EQ(started.size(), startedBefore + 1) << "the next run starts the app once";
  EXPECT_EQ(started.back(), isOld ? kOldStarted : c.newStarted);
  std::printf("%s: %s; next run: %s version\n", GetParam().name.c_str(),
              opened.empty() ? "no record" : "record open, healed", isOld ? "old" : "new");

  // A row past the run's end killed nothing: say so rather than pass.
  if (!wasKilled) GTEST_SKIP() << "the run ended before the watcher could end it";
}

INSTANTIATE_TEST_SUITE_P(KillAtEveryLineOnWindows, KillAtEveryLineOnWindows,
                         ::testing::ValuesIn(Rows()), [](const ::testing::TestParamInfo<KillAt> &info) {
                           return info.param.name;
                         });

// The same for a folder: the host is the application, in the folder, as a
// folder update asks; the updater beside the folder.  A Windows folder
// takes two renames in the swap and in the move back, between which the
// folder's name may be free: only the next run is judged.
struct FolderKillCase {
  const char *name;
  bool probation;  // the new folder's program exits 3 on probation
  int lines;
};

const FolderKillCase kFolderCases[] = {
    {"FolderUpdate", false, 11},
    {"FolderProbationMovesTheOldFolderBack", true, 16},
};

struct FolderKillAt {
  const FolderKillCase *c;
  int line;
  std::string name;
};

std::vector<FolderKillAt> FolderRows() {
  std::vector<FolderKillAt> rows;
  for (const FolderKillCase &c : kFolderCases)
    for (int n = 1; n <= c.lines; ++n)
      rows.push_back({&c, n, std::string(c.name) + "_Line" + (n < 10 ? "0" : "") + std::to_string(n)});
  return rows;
}

void PrintTo(const FolderKillAt &row, std::ostream *os) { *os << row.name; }

using Tree = std::map<std::string, std::string>;

// A folder's files and their bytes, without what the programs append to
// when they start.
Tree TreeAt(const std::string &root) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string below = Below(it->path(), root);
    if (below.find(".runs") != std::string::npos || below == "versions.txt") continue;
    tree[below] = BytesOf(it->path().string());
  }
  return tree;
}

class FolderKillAtEveryLineOnWindows : public E2ETest,
                                       public ::testing::WithParamInterface<FolderKillAt> {};

TEST_P(FolderKillAtEveryLineOnWindows, TheNextRunLeavesAWholeFolderThatStarts) {
  if (!UnderWine()) GTEST_SKIP() << "TerminateProcess of the Windows updater: Wine only";
  const FolderKillCase &c = *GetParam().c;
  const int n = GetParam().line;
  const std::string updater = Install(Tool::Updater);
  const std::string app = Folder("my app");
  const std::string fresh = Folder("download") + "my app 2/";
  fs::create_directories(fresh);
  Install(Tool::TestHost, app, "app");
  WriteFile(app + "core.txt", "core 1");
  if (c.probation) {
    Install(Tool::ProbationApp, fresh, "app");
    WriteFile(fresh + "behaviour.txt", "exit3\n");
  } else {
    Install(Tool::TestHost, fresh, "app");
  }
  fs::create_directories(fresh + "lib");
  WriteFile(fresh + "core.txt", "core 2");
  WriteFile(fresh + "lib/extra.txt", "extra 2");
  const Tree oldTree = TreeAt(app), newTree = TreeAt(fresh);
  const std::string host = app + (UnderWine() ? "app.exe" : "app");
  const std::string log = Dir() + "updatelog.txt";
  const std::string exitFile = Dir() + "harness/killed.exit";
  const std::set<std::string> recordsBefore = Records();

  std::vector<std::string> args = {"--childexitfile", Native(exitFile), "--kill-at",
                                   std::to_string(n), Native(log)};
  if (c.probation) args.insert(args.end(), {"--env", "UPDATER_PROBATION=60"});
  args.insert(args.end(), {"--after", Native(log), "linger:1000", Native(updater),
                           Native(NoSlash(app)), Native(NoSlash(fresh))});
  EXPECT_EQ(RunDirect(host, args), 0);
  ASSERT_TRUE(WaitForAllChildren(60));
  const bool wasKilled = BytesOf(exitFile) == std::to_string(kKilledByWatcher) + "\n";
  const Lines before = UpdateLog(Dir());
  const std::string last = before.empty() ? "" : before.back();
  const bool empty = !Exists(NoSlash(app));
  std::printf("%s: %s after line %zu of %d: \"%s\"%s\n", GetParam().name.c_str(),
              wasKilled ? "killed" : "not killed (the run ended first)", before.size(), c.lines,
              last.c_str(), empty ? "; nothing at the folder's path" : "");
  std::set<std::string> opened;
  for (const std::string &r : Records())
    if (!recordsBefore.count(r)) opened.insert(r);
  // The starts so far are cleared wherever either version stands (the
  // application's path, a "000" name beside it): a heal moves a folder
  // with what its programs wrote inside it.
  std::error_code ec;
  for (auto &e : fs::directory_iterator(Dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name != "my app" && name.rfind("000", 0) != 0) continue;
    for (const char *record : {"app.exe.runs", "versions.txt"}) fs::remove(e.path() / record, ec);
  }
  const auto started = [&] {
    return LinesOf(host + ".runs").size() + LinesOf(app + "versions.txt").size();
  };

  const HostRun next = RunHost("quit", updater, {"RESTART", Native(host)});
  ASSERT_TRUE(next.ended);
  ASSERT_TRUE(WaitForAllChildren(60));
  const Lines after = UpdateLog(Dir());
  ASSERT_GE(after.size(), 2u);
  const Tree now = TreeAt(app);
  const bool isOld = now == oldTree, isNew = now == newTree;
  ASSERT_TRUE(isOld || isNew) << "no whole folder after the next run; killed after \"" << last
                              << "\"; next run: " << ::testing::PrintToString(after);
  const long heals = std::count_if(after.begin(), after.end(), [](const std::string &line) {
    return line.rfind(kHealed, 0) == 0;
  });
  if (!opened.empty()) {
    EXPECT_EQ(after[1], kHealed + Native(NoSlash(app)) + " holds the " + (isOld ? "old" : "new") +
                            " version");
  }
  EXPECT_EQ(heals, opened.empty() ? 0 : 1) << ::testing::PrintToString(after);
  for (const std::string &r : opened) EXPECT_FALSE(Exists(r)) << "the next run left the record";
  const bool failedVerdict =
      std::any_of(before.begin(), before.end(), [](const std::string &line) {
        return line.rfind("ERROR: The new version did not start: ", 0) == 0;
      });
  if (failedVerdict) {
    EXPECT_TRUE(isOld) << "the failed folder is back after \"" << last << "\"";
  }
  EXPECT_EQ(started(), 1u) << "the next run starts the application once";
  std::printf("%s: %s; next run: %s folder\n", GetParam().name.c_str(),
              opened.empty() ? "no record" : "record open, healed", isOld ? "old" : "new");
  if (!wasKilled) GTEST_SKIP() << "the run ended before the watcher could end it";
}

INSTANTIATE_TEST_SUITE_P(FolderKillAtEveryLineOnWindows, FolderKillAtEveryLineOnWindows,
                         ::testing::ValuesIn(FolderRows()),
                         [](const ::testing::TestParamInfo<FolderKillAt> &info) {
                           return info.param.name;
                         });

}  // namespace kill_test
}  // namespace e2e
