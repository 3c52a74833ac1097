// Update mode through the real processes: the sample host, version 1, is
// given version 2, starts the updater with its own path and quits; version 2
// then stands in its place and runs.  And the failures a user meets: no new
// file, a target that another process holds, a host that will not quit.

#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "harness.h"

namespace fs = std::filesystem;

namespace e2e {
namespace update_test {

const char kVersion1[] = "version 1 started\n";
const char kVersion2[] = "version 2 started\n";
const char kBare[] = "(no prefix) ";

// The sample host in a folder of its own, with the updater and version 2
// beside it.
struct App {
  std::string folder;   // Linux path, ending in '/'
  std::string app;      // version 1, the host and the target
  std::string updater;
  std::string v2;       // the new file
};

class UpdateMode : public WrappedHostTest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    KeepStateInTestFolder();
  }

  App InstallApp(const std::string &folderName, bool withV2 = true) {
    App a;
    a.folder = Folder(folderName);
    a.app = Install(Tool::DemoV1, a.folder, "app");
    a.updater = Install(Tool::Updater, a.folder);
    a.v2 = a.folder + (UnderWine() ? "app_v2.exe" : "app_v2");
    if (withV2) Install(Tool::DemoV2, a.folder, "app_v2");
    return a;
  }

  // testhost itself as the application, passing its own path as the target,
  // with v2 (made by the given tool) as the new version beside it.
  App TesthostAsApp(Tool v2) {
    App a;
    a.folder = Dir();
    a.app = Dir() + Exe("testhost");
    a.updater = Install(Tool::Updater);
    a.v2 = Install(v2, Dir(), "app_v2");
    return a;
  }

  // A path as it stands in the log: the programs' spelling, and under Wine
  // in the ANSI code page, where the folder's UTF-8 "é" is the one byte E9.
  static std::string Logged(const std::string &linuxPath) {
    std::string path = Native(linuxPath);
    if (!UnderWine()) return path;
    std::string ansi;
    for (size_t i = 0; i < path.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(path[i]);
      unsigned char next = i + 1 < path.size() ? static_cast<unsigned char>(path[i + 1]) : 0;
      if ((c == 0xC2 || c == 0xC3) && (next & 0xC0) == 0x80) {
        ansi += static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
        ++i;
      } else {
        ansi += path[i];
      }
    }
    return ansi;
  }

  // A temporary name from the log: in the target's folder, "000", the
  // platform's hex figure (Wine writes it in lower case, the posix backend
  // in upper case), ".tmp".
  static bool IsTempName(const std::string &temp, const App &a) {
    std::string folder = Logged(a.folder);
    if (temp.compare(0, folder.size(), folder) != 0) return false;
    static const std::regex wine("000[0-9a-f]{1,4}\\.tmp"), native("000[0-9A-F]{1,4}\\.tmp");
    return std::regex_match(temp.substr(folder.size()), UnderWine() ? wine : native);
  }

  // How the host leaves: when it likes, as the sample application does
  // half a second after it started the updater, however far the updater
  // has got by then; once the updater has found it (it lingers from the
  // log on); or ended by force once the wait has run out.
  enum class Leaves { WhenItLikes, OnceFound, ByForce };

  // The lines of a run up to the swap: found, named, waited for (and, when
  // forced, ended by force first).  Returns the index of the next line.
  size_t ExpectHandOver(const std::vector<std::string> &log, const App &a, long hostPid,
                        const std::string &hostPath, Leaves leaves) {
    const bool forced = leaves == Leaves::ByForce;
    std::string pid = std::to_string(hostPid);
    EXPECT_GE(log.size(), forced ? 7u : 5u);
    if (log.size() < (forced ? 7u : 5u)) return log.size();
    EXPECT_EQ(log[0], "RUNNING UPDATE");
    EXPECT_EQ(log[2], "Parameters: Param(0) = " + Logged(a.updater) + " Param(1) = " +
                          Logged(a.app) + " Param(2) = " + Logged(a.v2));
    const std::string parentLine = "SUCCESS: Got parent process filename: " + Logged(hostPath);
    if (leaves == Leaves::WhenItLikes) return ExpectHostFoundOrGone(log, parentLine, hostPid);
    EXPECT_EQ(log[1], parentLine);
    EXPECT_EQ(log[3], "Waiting for process ppid: " + pid);
    size_t at = 4;
    if (forced) {
      EXPECT_EQ(log[4], "15 seconds passed.. Application still running. Forcing Termination...");
      EXPECT_EQ(log[5], "Terminating parent process: " + pid);
      at = 6;
    }
    // One ended by force may be gone before the wait after it; one that
    // lingers once found is there when the wait begins.
    long ms = ClosedNormallyMs(log[at], hostPid);
    if (forced && ms < 0) {
      EXPECT_EQ(log[at], "SUCCESS: Process " + pid + " already dead.");
    } else {
      EXPECT_GE(ms, 0) << log[at];
      EXPECT_EQ(ms % 200, 0) << log[at];
      EXPECT_LE(ms, forced ? 10000 : 15000) << log[at];
    }
    return at + 1;
  }

  // The swap and the start of a successful run, from line `at` on; the
  // temporary name is parsed from the first rename and must be the same in
  // every line that names it.
  void ExpectSwapAndStart(const std::vector<std::string> &log, size_t at, const App &a,
                          std::string *temp) {
    ASSERT_EQ(log.size(), at + 6) << "a successful run has six lines from the swap on";
    EXPECT_EQ(log[at], " Updating: " + Logged(a.v2) + ", " + Logged(a.app));
    std::string head = "SUCCESS: Renamed: " + Logged(a.app) + " to ";
    ASSERT_EQ(log[at + 1].compare(0, head.size(), head), 0) << log[at + 1];
    *temp = log[at + 1].substr(head.size());
    EXPECT_TRUE(IsTempName(*temp, a)) << *temp;
    EXPECT_EQ(log[at + 2], "SUCCESS: Renamed: " + Logged(a.v2) + " to: " + Logged(a.app));
    EXPECT_EQ(log[at + 3], "SUCCESS: Deleted old file: " + *temp);
    EXPECT_EQ(log[at + 4], " Starting: " + Logged(a.app));
    EXPECT_EQ(log[at + 5], "SUCCESS: Update complete.");
  }

  // Names in the folder, subfolders marked with a trailing '/'.
  static std::set<std::string> Listing(const std::string &folder) {
    std::set<std::string> names;
    for (auto &e : fs::directory_iterator(folder))
      names.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return names;
  }

  static std::set<std::string> TempFiles(const std::string &folder) {
    std::set<std::string> temps;
    for (const std::string &name : Listing(folder))
      if (name.compare(0, 3, "000") == 0) temps.insert(name);
    return temps;
  }

  static std::string Exe(const std::string &name) { return UnderWine() ? name + ".exe" : name; }

  std::string PendingList() const { return Dir() + "state/updater/pending-deletions"; }

  // The messages of a log in which an owner report spans lines; a line
  // without the date-and-time prefix (the report's lines after its first,
  // and the empty line that ends it) is kept whole behind kBare.
  static std::vector<std::string> LogWithReport(const std::string &path) {
    std::vector<std::string> lines;
    for (const std::string &line : SplitCrLf(ReadFile(path))) {
      std::string message;
      lines.push_back(StripPrefix(line, " : ", &message) ? message : kBare + line);
    }
    return lines;
  }
};

struct RoadCase {
  const char *name;
  const char *folder;  // the host's folder below Dir()
  bool sharedLog;      // a "log.txt" with old content lies beside the updater
  bool datedZero = false;  // the new file dated 1 January 1970, as a tar made
                           // with --mtime=@0 leaves it: DOS has no such date
};

void PrintTo(const RoadCase &c, std::ostream *os) { *os << c.name; }

class Road : public UpdateMode, public ::testing::WithParamInterface<RoadCase> {};

// The host's own lines; the last one lacks its line end, so the updater's
// first line goes on behind it.
const char kOldLines[] = "host started\r\nhost fetched version 2\r\n";
const char kUnfinished[] = "host quits";

// The whole road: afterwards version 2 stands at the host's path, the old
// file and every temporary file are gone, version 2 ran once, and the log
// holds exactly the eleven lines of a successful run, in order.
TEST_P(Road, Version2ReplacesTheHostAndRunsOnce) {
  const RoadCase &c = GetParam();
  App a = InstallApp(c.folder);
  std::string v2Bytes = ReadFile(a.v2);
  ASSERT_FALSE(v2Bytes.empty());
  std::string old = std::string(kOldLines) + kUnfinished;
  if (c.sharedLog) WriteFile(a.folder + "log.txt", old);
  if (c.datedZero) {
    const utimbuf epoch = {0, 0};
    ASSERT_EQ(utime(a.v2.c_str(), &epoch), 0);
  }

  HostRun run = RunHost("quit", a.app, {"--update", Native(a.v2)});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.hostExit, 0);

  std::vector<std::string> log = UpdateLog(a.folder);
  std::string temp;
  size_t at = ExpectHandOver(log, a, run.childPid, a.app, Leaves::WhenItLikes);
  ASSERT_NO_FATAL_FAILURE(ExpectSwapAndStart(log, at, a, &temp));

  EXPECT_EQ(ReadFile(a.app), v2Bytes) << "version 2 does not stand at the host's path";
  EXPECT_EQ(ReadFile(a.folder + "versions.txt"), std::string(kVersion1) + kVersion2);
  // The helper's note of the version being tried stays until the outcome
  // is read.
  std::set<std::string> expected = {Exe("app"), Exe("updater"), "updatelog.txt",
                                    "updatelog.lock", "updatelog.attempt.txt", "versions.txt"};
  if (c.sharedLog) expected.insert("log.txt");
  EXPECT_EQ(Listing(a.folder), expected) << "left over or missing in the host's folder";
  if (!UnderWine()) {
    EXPECT_FALSE(Exists(PendingList())) << "the old file was not deleted at once";
  }

  if (c.sharedLog) {
    // The same lines with the shared log's tag, after the old content.
    std::string bytes = ReadFile(a.folder + "log.txt");
    EXPECT_EQ(bytes.compare(0, old.size(), old), 0) << "the old content changed";
    std::vector<std::string> shared = SharedLog(a.folder);
    ASSERT_EQ(shared.size(), 2 + log.size());
    EXPECT_EQ(shared[0], "host started");
    EXPECT_EQ(shared[1], "host fetched version 2");
    std::string unfinished = kUnfinished, first;
    EXPECT_EQ(shared[2].compare(0, unfinished.size(), unfinished), 0) << shared[2];
    EXPECT_TRUE(StripPrefix(shared[2].substr(unfinished.size()), "  *Update* ", &first))
        << shared[2];
    EXPECT_EQ(first, log[0]);
    EXPECT_EQ(std::vector<std::string>(shared.begin() + 3, shared.end()),
              std::vector<std::string>(log.begin() + 1, log.end()));
  } else {
    EXPECT_FALSE(Exists(a.folder + "log.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(UpdateMode, Road,
                         ::testing::Values(RoadCase{"Plain", "app", false},
                                           RoadCase{"SharedLogKeepsItsOldContent", "app", true},
                                           RoadCase{"BlanksAndNonAsciiInThePath", "my app \xC3\xA9",
                                                    true},
                                           RoadCase{"NewFileDated1970", "app", false, true}),
                         ByName());

// The road once more with testhost as the host, which passes its own path,
// and the recorder as the new version, which notes whether the host still
// ran when it started: the new version starts only once the host has ended.
TEST_F(UpdateMode, NewVersionStartsOnlyAfterTheHostEnded) {
  App a = TesthostAsApp(Tool::Recorder);
  std::string v2Bytes = ReadFile(a.v2);
  LingerFromTheLog(a.folder);
  HostRun run = RunHost("linger:1000", a.updater, {Native(a.app), Native(a.v2)});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.hostExit, 0);
  EXPECT_EQ(run.childExit, 0);

  std::vector<std::string> log = UpdateLog();
  std::string temp;
  size_t at = ExpectHandOver(log, a, run.hostPid, a.app, Leaves::OnceFound);
  ASSERT_EQ(at, 5u) << ::testing::PrintToString(log);
  ASSERT_NO_FATAL_FAILURE(ExpectSwapAndStart(log, at, a, &temp));
  EXPECT_EQ(ReadFile(a.app), v2Bytes);
  std::vector<Started> runs = Runs(a.app);
  ASSERT_EQ(runs.size(), 1u) << "the new version did not run exactly once";
  EXPECT_NE(runs[0].pid, run.hostPid);
  EXPECT_EQ(runs[0].host, "gone") << "the new version was started while the host still ran";
}

// The one slow case: a host that is still running after 15 s is ended by
// force, and then replaced as usual.  The host here is testhost, told to
// pass its own path as the target.
TEST_F(UpdateMode, HostThatOutstaysTheWaitIsEndedAndReplaced) {
  App a = TesthostAsApp(Tool::DemoV2);
  std::string v2Bytes = ReadFile(a.v2);
  HostRun run = RunHost("forever", a.updater, {Native(a.app), Native(a.v2)});
  ASSERT_TRUE(run.ended) << "the host outlived the updater";
  EXPECT_GE(run.seconds, 15.0);
  EXPECT_EQ(run.hostExit, UnderWine() ? 0 : -1);  // TerminateProcess's 0; natively SIGKILL

  std::vector<std::string> log = UpdateLog();
  std::string temp;
  size_t at = ExpectHandOver(log, a, run.hostPid, a.app, Leaves::ByForce);
  ASSERT_NO_FATAL_FAILURE(ExpectSwapAndStart(log, at, a, &temp));
  EXPECT_EQ(ReadFile(a.app), v2Bytes);
  EXPECT_EQ(ReadFile(Dir() + "versions.txt"), kVersion2);
  EXPECT_TRUE(TempFiles(Dir()).empty());
  EXPECT_FALSE(Exists(a.v2));
}

// The new file is missing: nothing is touched, and the old host is started
// again, so its version is written once more.
TEST_F(UpdateMode, MissingNewFileRestartsTheOldHost) {
  App a = InstallApp("app", false);
  std::string v1Bytes = ReadFile(a.app);
  HostRun run = RunHost("quit", a.app, {"--update", Native(a.v2)});
  ASSERT_TRUE(run.ended);

  std::vector<std::string> log = UpdateLog(a.folder);
  size_t at = ExpectHandOver(log, a, run.childPid, a.app, Leaves::WhenItLikes);
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(at), log.end()),
            (std::vector<std::string>{" Updating: " + Logged(a.v2) + ", " + Logged(a.app),
                                      " ERROR: " + Logged(a.v2) + " does not exist.",
                                      " Update failed - attempting restart of original app.",
                                      " Starting: " + Logged(a.app),
                                      "SUCCESS: Update complete."}));
  EXPECT_EQ(ReadFile(a.app), v1Bytes);
  EXPECT_EQ(ReadFile(a.folder + "versions.txt"), std::string(kVersion1) + kVersion1);
  EXPECT_EQ(Listing(a.folder),
            (std::set<std::string>{Exe("app"), Exe("updater"), "updatelog.txt", "updatelog.lock",
                                   "updatelog.attempt.txt", "versions.txt"}));
}

// Another process holds the target open (Wine: reading, sharing reading
// only; natively, where no one's lock stops the updater, it also pins the
// file, immutable for as long as it holds it): it cannot be moved aside.  The log names the temporary file, reports the
// owners from "handle.exe" (here the double), and the old host, untouched,
// is started again.  The holder holds the target from before the host
// starts until the updater has asked the double for the owners, however slow
// the machine; its command line names no file (it blanks it), so that
// natively an updater left without a parent, the host having quit before it
// looked, does not wait for the holder as for a process that runs the file.
TEST_F(UpdateMode, HeldTargetIsReportedAndTheOldHostRestarted) {
  SKIP_UNLESS_PINNABLE();
  App a = InstallApp("app");
  std::string v1Bytes = ReadFile(a.app), v2Bytes = ReadFile(a.v2);
  std::string handle = Install(Tool::HandleDouble, a.folder, "handle.exe");
  WriteFile(a.folder + "handle.script",
            "lines\n"
            "Handle double\r\nbanner two\r\n\r\nbanner four\r\n\r\n"
            "holder pid: 4242 type: File 1C: app\r\nsecond owner line\r\n");
  std::string holder = Install(Tool::HandleDouble, Dir(), "holder");
  HostRun run = RunWrappedHost({holder, "--hold", Native(a.app), "ri", UntilExists(handle + ".cmdline")},
                               {"quit", Native(a.app), "--update", Native(a.v2)});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.hostExit, 0) << "the holder could not hold the target, start the host or "
                                "see the owners asked for";

  std::vector<std::string> log = LogWithReport(a.folder + "updatelog.txt");
  size_t at = ExpectHandOver(log, a, run.childPid, a.app, Leaves::WhenItLikes);
  ASSERT_EQ(log.size(), at + 9);
  EXPECT_EQ(log[at], " Updating: " + Logged(a.v2) + ", " + Logged(a.app));
  std::string head = "ERROR: Cant rename file: " + Logged(a.app) + " to ";
  ASSERT_EQ(log[at + 1].compare(0, head.size(), head), 0) << log[at + 1];
  std::string temp = log[at + 1].substr(head.size());
  EXPECT_TRUE(IsTempName(temp, a)) << temp;
  EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(at) + 2, log.end()),
            (std::vector<std::string>{"ERROR: Processes owning the target file:",
                                      "holder pid: 4242 type: File 1C: app",
                                      std::string(kBare) + "second owner line",
                                      kBare,
                                      " Update failed - attempting restart of original app.",
                                      " Starting: " + Logged(a.app),
                                      "SUCCESS: Update complete."}));

  // The double was asked once, about the target's bare name.
  EXPECT_EQ(ReadFile(handle + ".cmdline"),
            UnderWine() ? "\"" + Native(handle) + "\" \"app.exe\"\n" : handle + "\tapp\n");
  EXPECT_EQ(ReadFile(a.app), v1Bytes);
  EXPECT_EQ(ReadFile(a.v2), v2Bytes) << "the new file was touched";
  EXPECT_TRUE(TempFiles(a.folder).empty()) << "the empty temporary file was left behind";
  EXPECT_EQ(ReadFile(a.folder + "versions.txt"), std::string(kVersion1) + kVersion1);
}

}  // namespace update_test
}  // namespace e2e
