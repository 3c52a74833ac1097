// Update mode for a whole folder, through the real processes: a host that
// runs from its application's folder starts the updater with that folder
// and a new one, and quits.  The new tree then stands at the folder's path
// and the host's file is started in it; or nothing moves, the log says why
// and the old application runs again.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "folder_world.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace e2e {
namespace folder_test {

// Names directly in folder.
std::set<std::string> NamesIn(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

class FolderMode : public ProbeTest {
 protected:
  void SetUp() override {
    ProbeTest::SetUp();
    KeepStateInTestFolder();
    updater_ = Install(Tool::Updater);
    app_ = Folder("my app");
    fresh_ = Folder("download") + "my app 2/";
    // The host is the application: testhost, which, started again with no
    // arguments, records its run (and its current folder) beside itself.
    Install(Tool::TestHost, app_, "app");
    Put(app_, {{"lib/core.txt", "core 1"}, {"readme.txt", "readme 1"}});
    fs::create_directories(fresh_);
    Install(Tool::TestHost, fresh_, "app");
    Put(fresh_, {{"lib/core.txt", "core 2"},
                 {"lib/deep/er/extra.txt", "extra 2"},
                 {"readme.txt", "readme 2"}});
    oldTree_ = TreeAt(app_);
    newTree_ = TreeAt(fresh_);
  }

  static void Put(const std::string &root, const Tree &files) {
    for (const auto &file : files) {
      fs::create_directories(fs::path(root + file.first).parent_path());
      WriteFile(root + file.first, file.second);
    }
  }

  // The host in the application's folder (or host) starts the updater with
  // the two folders and quits.  The run needs the host's program, which it
  // has only from a host still there when the updater looks it up (on
  // Linux, still the updater's parent when it starts, its proof by
  // UPDATER_HOST): the host lingers from the updater's third line on, so
  // that a slow start of the updater changes nothing, and the run waits
  // for it as it would for any.
  void Update(const std::string &host = "", const std::string &updater = "",
              const std::string &app = "", const std::string &fresh = "") {
    const std::string program = host.empty() ? app_ + Exe("app") : host;
    const std::string updaterPath = updater.empty() ? updater_ : updater;
    const std::string log = updaterPath.substr(0, updaterPath.rfind('/') + 1) + "updatelog.txt";
    exit_ = RunDirect(program, {"--after", Native(log), kLinger, Native(updaterPath),
                                Native(NoSlash(app.empty() ? app_ : app)),
                                Native(NoSlash(fresh.empty() ? fresh_ : fresh))});
  }

  // The log from the swap on: the lines before it are those of every run
  // (found, named, waited for).  An owner report's lines are kept as they
  // are, without the date.
  std::vector<std::string> SwapLines(const std::string &folder = "") {
    std::vector<std::string> log = LogLines((folder.empty() ? Dir() : folder) + "updatelog.txt");
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].compare(0, 11, " Updating: ") == 0)
        return std::vector<std::string>(log.begin() + static_cast<long>(i), log.end());
    ADD_FAILURE() << "no Updating line: " << ::testing::PrintToString(log);
    return log;
  }

  // The runs of the host's file started in the application's folder.
  std::vector<Started> AppRuns() { return Runs(app_ + Exe("app")); }

  // The swap's lines of a run that kept the old folder, naming `below` as
  // the first path the new folder has not, and the old tree whole at the
  // kept name.
  void ExpectKeptNaming(const std::string &below) {
    const std::vector<std::string> log = SwapLines();
    ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
    const std::string head = "SUCCESS: Renamed: " + Native(NoSlash(app_)) + " to ";
    ASSERT_EQ(log[1].compare(0, head.size(), head), 0) << log[1];
    const std::string temp = log[1].substr(head.size());
    EXPECT_EQ(log[4], "WARNING: Kept old folder: " + temp +
                          ", it holds what the new folder has not: " + below);
    EXPECT_EQ(log[5], "SUCCESS: Update complete.");
    const std::string kept = Dir() + temp.substr(Native(Dir()).size());
    // Not printed when they differ: the trees hold the program's bytes.
    EXPECT_TRUE(TreeAt(kept) == oldTree_) << "not kept whole at its 000 name";
  }

  // Update() with the shim aside_pause in every process it starts, and
  // these variables for it.
  void UpdateWithShim(const std::vector<std::pair<const char *, std::string>> &variables) {
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan ? asan : "";
    setenv("LD_PRELOAD", E2E_ASIDE_PAUSE, 1);
    setenv("ASAN_OPTIONS", (asanBefore + (asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    for (const auto &variable : variables) setenv(variable.first, variable.second.c_str(), 1);
    Update();
    unsetenv("LD_PRELOAD");
    for (const auto &variable : variables) unsetenv(variable.first);
    if (asan) {
      setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

  // The run refused for a process left in the app folder: named by its pid
  // in the owner report, nothing moved, the old application started again.
  void ExpectStillUsedBy(long pid) {
    const std::vector<std::string> log = SwapLines();
    ASSERT_GE(log.size(), 6u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[1], "ERROR: Cant update folder: " + Native(NoSlash(app_)) +
                          ", processes still use it");
    EXPECT_EQ(log[2], "ERROR: Processes owning the target file:");
    bool named = false;
    for (const std::string &line : log)
      named = named || line.find(" pid: " + std::to_string(pid)) != std::string::npos;
    EXPECT_TRUE(named) << "pid " << pid << ": " << ::testing::PrintToString(log);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{" Update failed - attempting restart of original app.",
                                        " Starting: " + Native(app_ + Exe("app")),
                                        "SUCCESS: Update complete."}));
    Tree now = InstalledAt(app_);
    EXPECT_EQ(now, oldTree_);
    EXPECT_EQ(TreeAt(fresh_), newTree_);
    EXPECT_EQ(AppRuns().size(), 1u);
  }

  std::string updater_, app_, fresh_;
  Tree oldTree_, newTree_;
  int exit_ = -1;
};

// A probation asked for (UPDATER_PROBATION): the new tree's host is a new
// version that behaves as told; the run is the usual one up to the swap.
class FolderProbation : public FolderMode {
 protected:
  // host: the host's options before its own (testhost's).
  void UpdateOnProbation(const std::string &behaviour, std::vector<std::string> host = {}) {
    fs::remove(fresh_ + Exe("app"));
    Install(Tool::ProbationApp, fresh_, "app");
    WriteFile(fresh_ + "behaviour.txt", behaviour + "\n");
    newTree_ = TreeAt(fresh_);
    const std::string log = Dir() + "updatelog.txt";
    for (const std::string &option :
         {std::string("--env"), std::string("UPDATER_PROBATION=60"), std::string("--after"),
          Native(log), std::string(kLinger), Native(updater_), Native(NoSlash(app_)),
          Native(NoSlash(fresh_))})
      host.push_back(option);
    exit_ = RunDirect(app_ + Exe("app"), host);
    ASSERT_TRUE(WaitForAllChildren(60));
  }
  void ExpectPutBack();
  // The "000" folders beside the app folder.
  std::set<std::string> Kept() {
    std::set<std::string> kept;
    for (const std::string &name : NamesIn(Dir()))
      if (name.compare(0, 3, "000") == 0) kept.insert(name);
    return kept;
  }
};

// A new version that ends with an error: its tree goes aside under a "000"
// name, kept whole; the old tree is back and its host runs again.
TEST_F(FolderProbation, ANewVersionThatFailsIsPutAsideAndTheOldFolderRunsAgain) {
  UpdateOnProbation("exit3");
  ExpectPutBack();
}

// A host that ignores SIGCHLD and blocks every signal it can, which exec
// hands on: the updater still reads the new version's exit.
TEST_F(FolderProbation, AHostsSignalsDoNotKeepAVersionThatFails) {
  if (UnderWine()) GTEST_SKIP() << "Linux's signals: natively";
  UpdateOnProbation("exit3", {"--signals", "careless"});
  ExpectPutBack();
}

void FolderProbation::ExpectPutBack() {
  const std::vector<std::string> log = SwapLines();
  ASSERT_EQ(log.size(), 11u) << ::testing::PrintToString(log);
  const std::string app = Native(NoSlash(app_)), host = Native(app_ + Exe("app"));
  EXPECT_EQ(log[3].rfind(" Probation: the old version stays at ", 0), 0u) << log[3];
  EXPECT_EQ(log[4], " Starting: " + host);
  EXPECT_EQ(log[5], "ERROR: The new version did not start: " + host + ", " +
                        (UnderWine() ? "exit code 0x00000003" : "exit status 3"));
  EXPECT_EQ(log[6].rfind("SUCCESS: Kept the new version that did not start: " + app + " to ", 0),
            0u)
      << log[6];
  EXPECT_EQ(log[7].rfind("SUCCESS: The old version is back: ", 0), 0u) << log[7];
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{" Update failed - attempting restart of original app.",
                                      " Starting: " + host, "SUCCESS: Update complete."}));
  Tree now = InstalledAt(app_);
  EXPECT_TRUE(now == oldTree_) << "the old tree is not back whole";
  EXPECT_EQ(AppRuns().size(), 1u) << "the old host runs again, once";
  const std::set<std::string> kept = Kept();
  ASSERT_EQ(kept.size(), 1u);
  Tree failed = TreeAt(Dir() + *kept.begin());
  EXPECT_EQ(failed["versions.txt"], "new exit3 started\n");
  failed.erase("versions.txt");
  EXPECT_TRUE(failed == newTree_) << "the new tree is not kept whole";
}

// A launcher that ends with 0: the new tree stays, the old one goes.
TEST_F(FolderProbation, ALauncherThatEndsWell) {
  UpdateOnProbation("launcher");
  const std::vector<std::string> log = SwapLines();
  ASSERT_GE(log.size(), 8u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[5], "SUCCESS: The new version ended without error: " + Native(app_ + Exe("app")));
  EXPECT_EQ(log[6].rfind("SUCCESS: Deleted old file: ", 0), 0u) << log[6];
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  EXPECT_TRUE(Kept().empty());
  EXPECT_EQ(BytesOf(app_ + "versions.txt"), "new launcher started\nnew real started\n");
}

// The two renames, the new version started in its folder, the old tree
// gone, with the file run's lines; the new tree's files whole and exactly
// its set.
TEST_F(FolderMode, TheNewTreeTakesThePlaceAndItsHostsFileStartsInIt) {
  Update();
  EXPECT_EQ(exit_, 0);
  const std::vector<std::string> log = SwapLines();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], " Updating: " + Native(NoSlash(fresh_)) + ", " + Native(NoSlash(app_)));
  const std::string head = "SUCCESS: Renamed: " + Native(NoSlash(app_)) + " to ";
  ASSERT_EQ(log[1].compare(0, head.size(), head), 0) << log[1];
  const std::string temp = log[1].substr(head.size());
  EXPECT_EQ(temp.compare(0, Native(Dir()).size() + 3, Native(Dir()) + "000"), 0) << temp;
  EXPECT_EQ(log[2], "SUCCESS: Renamed: " + Native(NoSlash(fresh_)) + " to: " +
                        Native(NoSlash(app_)));
  EXPECT_EQ(log[3], " Starting: " + Native(app_ + Exe("app")));
  EXPECT_EQ(log[4], "SUCCESS: Deleted old file: " + temp);
  EXPECT_EQ(log[5], "SUCCESS: Update complete.");

  Tree now = InstalledAt(app_);
  EXPECT_EQ(now, newTree_);
  EXPECT_FALSE(Exists(fresh_)) << "the new folder was renamed, not copied";
  std::set<std::string> names = {"download", "harness",       "my app",
                                 Exe("testhost"), Exe("updater"), "updatelog.txt",
                                 "updatelog.lock"};
  if (!UnderWine()) names.insert("state");
  EXPECT_EQ(NamesIn(Dir()), names) << "no 000 name, no staging copy left";
  const std::vector<Started> runs = AppRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].args.empty());
  EXPECT_EQ(runs[0].cwd, Native(NoSlash(app_))) << "started with its folder as current folder";
}

// A Python application, `python3 "my app/main.py"`, that starts the updater
// with its folder and a new one and names itself in no variable: its
// interpreter lies outside the folder, its script inside, so the script is
// the host's file.  It is proven, waited for, and the new version's script
// starts in the new folder once the old version has ended.
class ScriptFolderHostOnLinux : public FolderMode {};

TEST_F(ScriptFolderHostOnLinux, IsProvenByItsScriptAndItsScriptStartsInTheNewFolder) {
  if (UnderWine()) GTEST_SKIP() << "the host is a Linux Python program";
  const std::string events = Dir() + "events.txt";
  const std::string logPath = Dir() + "updatelog.txt";
  const std::string head = "#!/usr/bin/env python3\nimport os, subprocess, sys, time\n"
                           "def note(s):\n    open(\"" + events + "\", \"a\").write(s + \"\\n\")\n";
  // Version 1 runs on from the moment the updater says that it waits, so
  // that a slow start of the updater changes nothing.
  WriteFile(app_ + "main.py",
            head + "env = dict(os.environ)\nenv.pop(\"UPDATER_HOST\", None)\n"
                   "note(\"v1 \" + str(os.getpid()))\n"
                   "subprocess.Popen([\"" + updater_ + "\", \"my app\", \"" + NoSlash(fresh_) +
                   "\"], env=env)\n"
                   "for _ in range(600):\n"
                   "    if os.path.exists(\"" + logPath + "\") and \"Waiting for\" in open(\"" +
                   logPath + "\").read(): break\n"
                   "    time.sleep(0.1)\n"
                   "time.sleep(1.5)\nnote(\"v1 ended\")\n");
  WriteFile(fresh_ + "main.py", head + "note(\"v2 \" + os.getcwd() + \" \" + sys.argv[0])\n");
  ASSERT_EQ(chmod((fresh_ + "main.py").c_str(), 0755), 0);
  oldTree_ = TreeAt(app_);
  newTree_ = TreeAt(fresh_);
  EXPECT_EQ(RunDirect("/usr/bin/python3", {"my app/main.py"}), 0);

  const std::string record = ReadFile(events);
  const long host = std::atol(record.c_str() + 3);
  const std::vector<std::string> full = LogLines(logPath);
  ASSERT_GE(full.size(), 5u) << ::testing::PrintToString(full);
  EXPECT_EQ(full[3], "Waiting for process ppid: " + std::to_string(host));
  EXPECT_GE(ClosedNormallyMs(full[4], host), 0) << full[4];
  const std::vector<std::string> log = SwapLines();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[2], "SUCCESS: Renamed: " + NoSlash(fresh_) + " to: " + NoSlash(app_));
  EXPECT_EQ(log[3], " Starting: " + app_ + "main.py");
  EXPECT_EQ(log[5], "SUCCESS: Update complete.");
  EXPECT_EQ(TreeAt(app_), newTree_);
  EXPECT_EQ(record.substr(record.find('\n') + 1),
            "v1 ended\nv2 " + NoSlash(app_) + " " + app_ + "main.py\n")
      << "the old version was not waited for, or the new one not started in its folder";
}

// What the user or the application put into the application's folder, with
// no counterpart in the new one, is not the old version's to delete.
TEST_F(FolderMode, AnOldFolderHoldingWhatTheNewHasNotIsKeptAndNamed) {
  Put(app_, {{"saves/game1.sav", "my save"}});
  oldTree_ = TreeAt(app_);
  Update();
  ExpectKeptNaming("saves");
  Tree now = InstalledAt(app_);
  EXPECT_EQ(now, newTree_);
}

// The new version records its run in its own folder as its first act, at
// a path that only the old folder had (as an application writes its
// settings): the old folder, judged before the swap, stays whole with the
// user's record.  Natively the updater is held, once it has started the new
// version, until that record stands, so that a judgment made afterwards
// from the application's folder would find it there in every run.
TEST_F(FolderMode, APathTheNewVersionMakesFirstKeepsTheOldFolder) {
  const std::string record = Exe("app") + ".runs";
  Put(app_, {{record, "the user's own record\n"}});
  oldTree_ = TreeAt(app_);
  if (UnderWine())
    Update();
  else
    UpdateWithShim({{"ASIDE_HOLD_FOR", app_ + record}, {"ASIDE_PAUSE_MS", "20000"}});
  ExpectKeptNaming(record);
  EXPECT_EQ(AppRuns().size(), 1u) << "the new version wrote its own record";
}

// A Linux name may hold a line break: in the kept line it is quoted, so
// the name cannot write a line of its own that a reader would judge.
class FolderNamesOnLinux : public FolderMode {};

TEST_F(FolderNamesOnLinux, ALineBreakInAKeptNameWritesNoLine) {
  if (UnderWine()) GTEST_SKIP() << "a Windows name holds no line break";
  const std::string forged =
      "saves\r\n12.12.2026 18:30:01 :  Update failed - attempting restart of original app.";
  Put(app_, {{forged, "the user's"}});
  Update();
  const std::vector<std::string> log = SwapLines();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  const std::string head = "SUCCESS: Renamed: " + NoSlash(app_) + " to ";
  ASSERT_EQ(log[1].compare(0, head.size(), head), 0) << log[1];
  EXPECT_EQ(log[4], "WARNING: Kept old folder: " + log[1].substr(head.size()) +
                        ", it holds what the new folder has not: \"saves\\r\\n12.12.2026 "
                        "18:30:01 :  Update failed - attempting restart of original app.\"");
}

// The new folder refused its rename into place (natively a shim in the
// updater makes that rename fail): the old folder moves back and its
// application runs again, the new folder is left whole where it was.
class FolderMoveBackOnLinux : public FolderMode {};

TEST_F(FolderMoveBackOnLinux, TheOldFolderComesBackWholeAndRunsAgain) {
  if (UnderWine()) GTEST_SKIP() << "the shim that refuses the rename is a Linux library";
  UpdateWithShim({{"ASIDE_REFUSE_INTO_PLACE", "1"}});
  const std::vector<std::string> log = SwapLines();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1].compare(0, 18, "SUCCESS: Renamed: "), 0) << log[1];
  EXPECT_EQ(log[2], "ERROR: Cant rename: " + Native(NoSlash(fresh_)) + " to: " +
                        Native(NoSlash(app_)));
  EXPECT_EQ(log[3], " Update failed - attempting restart of original app.");
  EXPECT_EQ(log[4], " Starting: " + Native(app_ + Exe("app")));
  EXPECT_EQ(log[5], "SUCCESS: Update complete.");
  Tree now = InstalledAt(app_);
  EXPECT_EQ(now, oldTree_);
  EXPECT_EQ(TreeAt(fresh_), newTree_);
  EXPECT_EQ(AppRuns().size(), 1u);
  for (const std::string &name : NamesIn(Dir()))
    EXPECT_NE(name.compare(0, 3, "000"), 0) << name << " left beside the folder";
}

// A file of the old version that cannot be deleted (pinned; natively
// Linux, under Wine the updater as a standard user, whom Windows refuses
// the deletion at the next restart): the old folder goes on the user's own
// list, marked as being deleted, and the next run of the updater removes
// it whole before anything else.
TEST_F(FolderMode, AnOldFolderThatCannotGoNowGoesAtTheNextRun) {
  SKIP_UNLESS_PINNABLE();
  const std::string updater = Install(Tool::UpdaterStandardUser);
  const std::string pinned = app_ + "lib/core.txt";
  ASSERT_TRUE(SetImmutable(pinned, true));
  Update("", updater);
  const std::vector<std::string> log = SwapLines();
  ASSERT_GE(log.size(), 4u) << ::testing::PrintToString(log);
  const std::string head = "SUCCESS: Renamed: " + Native(NoSlash(app_)) + " to ";
  ASSERT_EQ(log[1].compare(0, head.size(), head), 0) << log[1];
  const std::string temp = log[1].substr(head.size());
  const std::string old = Dir() + temp.substr(Native(Dir()).size()) + "/";
  EXPECT_EQ(log[log.size() - 2],
            "DEBUG: Registering the file " + temp + " to be deleted when the system reboots");
  Tree now = InstalledAt(app_);
  EXPECT_EQ(now, newTree_);
  EXPECT_EQ(BytesOf(old + "lib/core.txt"), "core 1");
  EXPECT_TRUE(Exists(old + "~.updater-deleting")) << "not marked as being deleted";
  if (!UnderWine()) {
    EXPECT_EQ(ReadFile(Dir() + "state/updater/pending-deletions"), PendingListOf({NoSlash(old)}));
  }

  ASSERT_TRUE(SetImmutable(old + "lib/core.txt", false));
  RunDirect(updater, {});
  EXPECT_FALSE(Exists(old)) << "the old folder is still there after the next run";
  EXPECT_EQ(LogLines(Dir() + "updatelog.txt").at(0), "RUNNING UPDATE");
  if (!UnderWine()) {
    EXPECT_EQ(ReadFile(Dir() + "state/updater/pending-deletions"), kPendingHeading);
  }
}

// A process that outlives the host inside the app folder (a crash
// reporter, a helper): waited for within the host's 15 s, then named, never
// ended; nothing moves and the old application runs again.
class FolderLingererOnLinux : public FolderMode {};

// The run's closing line: a lingerer that ends once the log holds it has
// outlived the whole run, the wait included.
const char kClosingLine[] = "SUCCESS: Update complete.";

TEST_F(FolderLingererOnLinux, IsWaitedForNamedAndLeftRunningAndNothingMoves) {
  if (UnderWine()) GTEST_SKIP() << "the lingerer is a Linux program";
  // Its current folder in the app folder until the run has closed its log
  // (bounded beyond the harness's own bound); the harness waits for it to
  // end, and its mark shows that nothing ended it.
  std::string shell = "/bin/sh", flag = "-c",
              script = "i=0; until grep -qF '" + std::string(kClosingLine) + "' '" + Dir() +
                       "updatelog.txt' 2>/dev/null; do i=$((i+1)); [ $i -lt 3000 ] || exit 3; "
                       "sleep 0.1; done; echo finished > '" + Dir() + "helper.done'";
  char *argv[] = {&shell[0], &flag[0], &script[0], nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, app_.c_str());
  pid_t helper = -1;
  const int spawned = posix_spawn(&helper, shell.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  Update();
  EXPECT_EQ(ReadFile(Dir() + "helper.done"), "finished\n")
      << "the process in the app folder was ended";
  ExpectStillUsedBy(helper);
}

// The same under Windows: a program of the application's (here a second
// testhost in its folder) that outlives the host.  Windows would refuse the
// rename; Wine would make it, so the updater must find the program by its
// path, wait, name it, end nothing and move nothing.  It lingers from the
// moment the updater starts waiting (--after) until the log holds the
// run's closing line (--until), so that it outlives the whole run however
// slow the machine, and no longer; a shell records its exit code, which is
// testhost's own 0 only if nothing ended it.
class FolderLingererOnWindows : public FolderMode {};

TEST_F(FolderLingererOnWindows, IsWaitedForNamedAndLeftRunningAndNothingMoves) {
  if (!UnderWine()) GTEST_SKIP() << "the lingerer is a Windows program";
  const std::string helper = Install(Tool::TestHost, app_, "helper");
  oldTree_ = TreeAt(app_);
  const std::string pidFile = Dir() + "helper.pid", childFile = Dir() + "helper.child",
                    exitFile = Dir() + "helper.exit";
  std::vector<std::string> args = {
      "/bin/sh", "-c", "\"$@\"; echo $? > '" + exitFile + "'", "sh", E2E_WINE, helper,
      "--pidfile", Native(pidFile), "--childpidfile", Native(childFile),
      "--after", Native(Dir() + "updatelog.txt"), "--until", kClosingLine, "linger:300000",
      "C:\\windows\\system32\\cmd.exe", "/c", "rem"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t shell = -1;
  const int spawned = posix_spawn(&shell, "/bin/sh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // Its child's pid is written after it removed the log it counts from: the
  // update may begin.
  for (int i = 0; i < 6000 && !Exists(childFile) && !Exists(exitFile); ++i) usleep(10 * 1000);
  ASSERT_TRUE(Exists(childFile)) << "the helper did not start: " << ReadFile(exitFile);
  Update();
  // The harness waits for every process it started, the helper's shell
  // among them.
  EXPECT_EQ(ReadFile(exitFile), "0\n") << "the program in the app folder was ended";
  ExpectStillUsedBy(std::atol(ReadFile(pidFile).c_str()));
}

// A Linux application's folder as it usually stands: a library's chain of
// relative links (libfoo.so -> libfoo.so.1 -> libfoo.so.1.2), a link to a
// folder of its own tree, a link that names nothing, and a link by its full
// path to a file of the user's outside the tree, in the old version and the
// new.  The new tree stands at the folder's path with each link installed
// as a link with its own text (never followed, never copied as what it
// names); the old tree is deleted with its links, and what a link names
// outside it stays.
// Beside: the new folder on the app folder's file system, renamed into
// place.  Staged: on another one (tmpfs), copied beside the app folder
// first, and the original removed once the copy is in.
//
// Under Wine (8), which makes no link itself (CreateSymbolicLink does
// nothing), a Linux link to a folder shows as a folder with the reparse
// attribute, one to a file as that file, one that names nothing not at all;
// each opens as what it names, and a deletion through it, or by its name,
// deletes what it names.  There the beside run installs the tree as Linux
// renames it, links and all, and leaves the old folder's links (and the
// folders that hold them) where they are; the staged run is refused, for
// Windows has no call that copies a link, and nothing moves.
struct LinkCase {
  const char *name;
  bool staged;
};

class FolderLinks : public FolderMode, public ::testing::WithParamInterface<LinkCase> {
 protected:
  void SetUp() override {
    FolderMode::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    spelledFresh_ = Native(NoSlash(fresh_));
    if (GetParam().staged) {
      struct statfs here, memory;
      if (statfs(Dir().c_str(), &here) != 0 || statfs("/dev/shm", &memory) != 0 ||
          memory.f_type != kTmpfsMagic || here.f_type == kTmpfsMagic)
        GTEST_SKIP() << "needs /dev/shm on tmpfs and a test folder that is not";
      char shm[] = "/dev/shm/e2e-links.XXXXXX";
      ASSERT_NE(mkdtemp(shm), nullptr);
      shm_ = std::string(shm) + "/";
      const std::string moved = shm_ + "my app 2/";
      fs::copy(fresh_, moved, fs::copy_options::recursive);
      fs::remove_all(fresh_);
      fresh_ = moved;
      // Wine reaches another file system through a drive of its own, as a
      // download on another disk would be.
      if (UnderWine()) {
        drive_ = MapWineDrive('y', shm_);
        ASSERT_FALSE(drive_.empty()) << "cannot map Y: to " << shm_;
        spelledFresh_ = OnDrive('y', shm_, NoSlash(fresh_));
      } else {
        spelledFresh_ = NoSlash(fresh_);
      }
    }
    WriteFile(Dir() + "user.ini", "the user's settings");
    Put(app_, {{"lib/libfoo.so.1.2", "libfoo 1"}});
    Put(fresh_, {{"lib/libfoo.so.1.2", "libfoo 2"}});
    for (const std::string &root : {app_, fresh_}) {
      fs::create_symlink("libfoo.so.1.2", root + "lib/libfoo.so.1");
      fs::create_symlink("libfoo.so.1", root + "lib/libfoo.so");
      fs::create_directory_symlink("lib", root + "current");
      fs::create_symlink("../share/manual.pdf", root + "lib/manual.pdf");
      fs::create_symlink(Dir() + "user.ini", root + "user.ini");
    }
    oldTree_ = TreeAt(app_);
    newTree_ = TreeAt(fresh_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!drive_.empty()) fs::remove(drive_, ec);
    if (!shm_.empty()) fs::remove_all(shm_, ec);
    FolderMode::TearDown();
  }
  void UpdateFromSpelled() {
    exit_ = RunDirect(app_ + Exe("app"),
                      {"--after", Native(Dir() + "updatelog.txt"), kLinger, Native(updater_),
                       Native(NoSlash(app_)), spelledFresh_});
  }
  static constexpr long kTmpfsMagic = 0x01021994;
  std::string shm_, drive_, spelledFresh_;
};

TEST_P(FolderLinks, LinksAreInstalledAsLinksAndTheOldTreeGoesWithItsLinks) {
  ASSERT_EQ(oldTree_.at("lib/libfoo.so"), "-> libfoo.so.1");
  ASSERT_EQ(newTree_.at("current"), "-> lib");
  ASSERT_EQ(BytesOf(app_ + "user.ini"), "the user's settings");
  UpdateFromSpelled();
  EXPECT_EQ(exit_, 0);
  EXPECT_EQ(BytesOf(Dir() + "user.ini"), "the user's settings")
      << "a file a link of the old tree names, outside it, was deleted";
  const std::vector<std::string> log = SwapLines();
  const std::string app = Native(NoSlash(app_)), host = Native(app_ + Exe("app"));
  std::set<std::string> names = {"download", "harness",       "my app",       Exe("testhost"),
                                 Exe("updater"), "updatelog.txt", "updatelog.lock", "user.ini"};
  if (!UnderWine()) names.insert("state");
  Tree now = InstalledAt(app_);

  if (UnderWine() && GetParam().staged) {
    EXPECT_EQ(log, (std::vector<std::string>{" Updating: " + spelledFresh_ + ", " + app,
                                             "ERROR: Cant rename: " + spelledFresh_ + " to: " + app,
                                             " Update failed - attempting restart of original app.",
                                             " Starting: " + host, "SUCCESS: Update complete."}));
    EXPECT_EQ(now, oldTree_) << "the application's folder is not as it was";
    EXPECT_EQ(TreeAt(fresh_), newTree_) << "the new folder is not as it was";
    EXPECT_EQ(NamesIn(Dir()), names) << "no 000 name, no staging copy left";
    EXPECT_EQ(AppRuns().size(), 1u);
    return;
  }

  ASSERT_GE(log.size(), 6u) << ::testing::PrintToString(log);
  const std::string head = "SUCCESS: Renamed: " + app + " to ";
  ASSERT_EQ(log[1].compare(0, head.size(), head), 0) << log[1];
  const std::string temp = log[1].substr(head.size());
  EXPECT_EQ(log[2], "SUCCESS: Renamed: " + spelledFresh_ + " to: " + app);
  EXPECT_EQ(log[3], " Starting: " + host);
  if (UnderWine()) {
    // The old folder's links stay, and so do the folders that hold them:
    // said, and registered for the next start, which cannot remove a
    // folder that holds anything.
    EXPECT_EQ(log[4], "ERROR: Cant delete old file: " + temp);
    EXPECT_EQ(log[log.size() - 2],
              "DEBUG: Registering the file " + temp + " to be deleted when the system reboots");
    const std::string old = Dir() + temp.substr(Native(Dir()).size()) + "/";
    const Tree left = TreeAt(old);
    for (const char *link : {"current", "user.ini"})
      EXPECT_EQ(left.count(link) ? left.at(link) : "", oldTree_.at(link)) << link;
    names.insert(temp.substr(Native(Dir()).size()));
  } else {
    ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[4], "SUCCESS: Deleted old file: " + temp);
  }
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");

  // Each link as a link, with its own text; what it names is what the new
  // tree holds there.
  EXPECT_EQ(now, newTree_);
  for (const char *link :
       {"lib/libfoo.so", "lib/libfoo.so.1", "current", "lib/manual.pdf", "user.ini"}) {
    struct stat st;
    EXPECT_TRUE(lstat((app_ + link).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << link;
  }
  EXPECT_EQ(BytesOf(app_ + "lib/libfoo.so"), "libfoo 2");
  EXPECT_EQ(BytesOf(app_ + "current/core.txt"), "core 2");
  EXPECT_FALSE(Exists(fresh_)) << "the new folder (or its original, once copied) is left";
  EXPECT_EQ(NamesIn(Dir()), names) << "no 000 name, no staging copy left";
  EXPECT_EQ(AppRuns().size(), 1u);
}

const LinkCase kLinkCases[] = {{"Beside", false}, {"Staged", true}};

INSTANTIATE_TEST_SUITE_P(FolderMode, FolderLinks, ::testing::ValuesIn(kLinkCases), ByName());

// A refusal: nothing moves, the log says why and closes as a failed update
// does, and the old application runs again when its file is known.
struct RefusalCase {
  const char *name;
  const char *why;          // the end of the ERROR line, after "<app folder>"
                            // (the host's cases name a path: made by the test)
  bool hostOutside;         // the host runs from the test's folder, not the app's
  bool updaterInside;       // the updater lies in the application's folder
  bool newInside;           // the new folder lies in the application's folder
  bool newLacksHost;        // the new folder has no file for the host's
  bool linuxOnly;           // Wine shows a Linux link as a plain folder
  bool appIsLink;
};

class FolderRefusal : public FolderMode, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FolderRefusal, MovesNothingSaysWhyAndStartsOnlyTheOldApplication) {
  const RefusalCase &c = GetParam();
  if (c.linuxOnly && UnderWine()) GTEST_SKIP() << "Wine shows a Linux link as a plain folder";
  std::string host, updater, app = app_, fresh = fresh_;
  if (c.hostOutside) host = Dir() + Exe("testhost");
  if (c.updaterInside) updater = Install(Tool::Updater, app_);
  if (c.newInside) {
    fs::rename(fresh_, app_ + "v2");
    fresh = app_ + "v2/";
    oldTree_ = TreeAt(app_);
  }
  if (c.newLacksHost) {
    fs::remove(fresh_ + Exe("app"));
    newTree_ = TreeAt(fresh_);
  }
  if (c.appIsLink) {
    fs::create_directory_symlink(NoSlash(app_), Dir() + "link");
    app = Dir() + "link/";
  }
  if (c.updaterInside) oldTree_ = TreeAt(app_);
  Update(host, updater, app, fresh);
  EXPECT_EQ(exit_, 0);
  const std::string logFolder = c.updaterInside ? app_ : Dir();
  const std::vector<std::string> log = SwapLines(logFolder);
  const std::string shownApp = Native(NoSlash(app));
  std::string why = c.why;
  if (c.hostOutside) why = ", the host's program " + Native(host) + " is not in it";
  if (c.newLacksHost) why = ", the new folder has no " + Exe("app");
  // Nothing is started, and no line says so, when the old application's
  // file is not known: never the folder itself.
  std::vector<std::string> expected = {
      " Updating: " + Native(NoSlash(fresh)) + ", " + shownApp,
      "ERROR: Cant update folder: " + shownApp + why,
      " Update failed - attempting restart of original app."};
  if (!c.hostOutside && !c.appIsLink) expected.push_back(" Starting: " + Native(app_ + Exe("app")));
  expected.push_back("SUCCESS: Update complete.");
  EXPECT_EQ(log, expected);

  Tree now = InstalledAt(app_);
  now.erase("updatelog.txt");
  now.erase("updatelog.lock");
  oldTree_.erase("updatelog.txt");
  EXPECT_EQ(now, oldTree_) << "the application's folder is as it was";
  if (!c.newInside) {
    EXPECT_EQ(TreeAt(fresh), newTree_) << "the new folder is as it was";
  }
  EXPECT_EQ(AppRuns().size(), c.hostOutside || c.appIsLink ? 0u : 1u)
      << "the old application runs again only when the host's file is known";
}

const RefusalCase kRefusals[] = {
    {"TheHostRunsFromElsewhere", "", true, false, false, false, false, false},
    {"TheNewFolderLacksTheHostsFile", "", false, false, false, true, false, false},
    {"TheNewFolderLiesInTheAppFolder", ", the new folder lies in it", false, false, true, false,
     false, false},
    {"TheUpdaterLiesInTheAppFolder", ", the updater lies in it", false, true, false, false, false,
     false},
    {"TheAppFolderIsALink", ", it is a link", false, false, false, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(FolderMode, FolderRefusal, ::testing::ValuesIn(kRefusals), ByName());

}  // namespace folder_test
}  // namespace e2e
