// A whole-folder update that another local user tries to steer.  The
// victim's new version lies in a download folder that a group can write;
// the stranger, a member, adds a folder of their own to the new tree (so
// the run copies it beside the app folder) and, the moment the staging copy
// or the old folder's "000" name appears, puts a link in place of it that
// names the victim's private folder, whose names the stranger has copied.
// Nothing of the victim's may be read into the app, deleted, or written;
// the app folder holds one version whole.  And the rest of what a stranger
// or an odd tree can bring: bind mounts that show one folder twice, FIFOs,
// sockets and devices in the new tree, side names planted before the run,
// leftovers of killed runs, and the modes a staged copy keeps.
//
// Linux only; the two-user cases need root (setuid to the two users, bind
// mounts, device nodes) and skip with a message elsewhere, never under
// CI=true.  Under Wine, which runs every program as one Linux user, the
// race runs once more with the new folder on a drive of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "folder_world.h"
#include "harness.h"

extern char **environ;

namespace e2e {
namespace folder_race_test {

namespace fs = std::filesystem;

// Ids of no account, and of no other suite's users.
const uid_t kVictim = 4282, kStranger = 4283;

// Whether a log holds the folder run's refusal of the stranger's folder:
// the line names that folder, or what the copy had reached in it when the
// link went in after the folder's own check (separator: the platform's).
bool RefusedAt(const std::vector<std::string> &log, const std::string &app,
               const std::string &folder, char separator) {
  const std::string stopped = "ERROR: Cant update folder: " + app + ", " + folder,
                    tail = " changed while the update was using it";
  return std::any_of(log.begin(), log.end(), [&](const std::string &line) {
    if (line.size() < stopped.size() + tail.size() || line.compare(0, stopped.size(), stopped) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
      return false;
    return line.size() == stopped.size() + tail.size() || line[stopped.size()] == separator;
  });
}

class FolderStranger : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (UnderWine()) GTEST_SKIP() << "native only: Wine runs every program as one Linux user";
    if (CannotSwitchUsers()) GTEST_SKIP() << "needs root: it runs the victim and a stranger as two users";
    // /tmp: traversable by both users on every machine, unlike a build
    // folder; /dev/shm for a tree on another file system.
    char base[] = "/tmp/folder-race.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = std::string(base) + "/";
    Own(base_, 0, 0755);
    shm_ = "/dev/shm/folder-race-" + std::to_string(getpid()) + "/";
    fs::remove_all(shm_);
    fs::create_directories(shm_);
    Own(shm_, 0, 0755);
    victim_ = base_ + "victim/";
    MakeFolder(victim_, kVictim, 0755);
    private_ = victim_ + "private/";
    MakeFolder(private_, kVictim, 0700);
    Put(private_ + "secret.txt", "the victim's secret\n", kVictim, 0600);
    MakeFolder(private_ + "keep", kVictim, 0700);
    Put(private_ + "keep/notes.txt", "the victim's notes\n", kVictim, 0600);
    privateTree_ = TreeAt(private_);
    bin_ = victim_ + "bin/";
    MakeFolder(bin_, kVictim, 0755);
    MakeFolder(victim_ + "state", kVictim, 0700);
    apps_ = victim_ + "apps/";
    MakeFolder(apps_, kVictim, 0755);
    app_ = apps_ + "app/";
    // The download folder the victim shares with a group, the stranger's.
    dl_ = base_ + "dl/";
    MakeFolder(dl_, kVictim, 0775, kStranger);
    marks_ = base_ + "marks/";
    MakeFolder(marks_, 0, 0777);
  }
  void TearDown() override {
    for (const std::string &mount : mounts_) umount2(mount.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
    if (!shm_.empty()) fs::remove_all(shm_, ec);
    E2ETest::TearDown();
  }

  void Own(const std::string &path, uid_t uid, mode_t mode, gid_t gid = static_cast<gid_t>(-1)) {
    ASSERT_TRUE(GiveTo(path, uid, mode, gid)) << path << ": " << std::strerror(errno);
  }
  void MakeFolder(const std::string &path, uid_t uid, mode_t mode,
                  gid_t gid = static_cast<gid_t>(-1)) {
    fs::create_directories(path);
    Own(path, uid, mode, gid);
  }
  void Put(const std::string &path, const std::string &bytes, uid_t uid, mode_t mode) {
    WriteFile(path, bytes);
    Own(path, uid, mode);
  }
  // Runs body as the stranger (group kStranger, no other); true when it
  // says it did what it should.
  bool AsStranger(const std::function<bool()> &body) {
    return AsUser(kStranger, [&] {
      umask(0);
      return body();
    });
  }
  // Starts the race tool as the stranger, and waits until it watches.
  void StartRace(const std::vector<std::string> &args, const std::string &mark) {
    StartAsStranger(args);
    for (int i = 0; i < 30000 && !Exists(mark + ".ready"); ++i) usleep(1000);
    ASSERT_TRUE(Exists(mark + ".ready")) << "the race tool did not start";
  }
  // Starts program with args as the stranger, without waiting.
  void StartAsStranger(const std::vector<std::string> &args) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      BecomeUser(kStranger);
      std::vector<std::string> copy = args;
      std::vector<char *> argv;
      for (std::string &a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(123);
    }
  }

  // The old version, the victim's: the host's program (testhost, which
  // notes each start again beside itself) and two files.
  void LayApp() {
    MakeFolder(app_, kVictim, 0755);
    const std::string host = Install(Tool::TestHost, app_, "app");
    Own(host, kVictim, 0755);
    MakeFolder(app_ + "lib", kVictim, 0755);
    Put(app_ + "lib/core.txt", "core 1\n", kVictim, 0644);
    Put(app_ + "readme.txt", "readme 1\n", kVictim, 0644);
    oldTree_ = TreeAt(app_);
  }
  // The new version at folder, the victim's, group-writable where the
  // stranger shares it; extra files before the stranger's entries in the
  // listing make the copy take a moment.
  void LayNew(const std::string &folder, bool shared) {
    fresh_ = folder;
    MakeFolder(fresh_, kVictim, shared ? 0775 : 0755, shared ? kStranger : kVictim);
    const std::string host = Install(Tool::TestHost, fresh_, "app");
    Own(host, kVictim, 0755);
    Put(fresh_ + "big.bin", std::string(8 << 20, 'n'), kVictim, 0644);
    MakeFolder(fresh_ + "lib", kVictim, 0755);
    Put(fresh_ + "lib/core.txt", "core 2\n", kVictim, 0644);
    Put(fresh_ + "readme.txt", "readme 2\n", kVictim, 0644);
  }
  // The stranger's folder in the new tree, with the names of the victim's
  // private files: a run that follows a link in its place would read or
  // delete those.
  void AddStrangersFolder() {
    ASSERT_TRUE(AsStranger([&] {
      const std::string plugin = fresh_ + "plugin";
      if (mkdir(plugin.c_str(), 0755) != 0 || mkdir((plugin + "/keep").c_str(), 0755) != 0)
        return false;
      for (const char *name : {"/secret.txt", "/keep/notes.txt"}) {
        const int fd = open((plugin + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || write(fd, "the stranger's\n", 15) != 15) return false;
        close(fd);
      }
      return true;
    }));
  }

  // Runs host (a testhost) as the victim with args, in the victim's own
  // environment; everything it starts ends before this returns.
  void RunAsVictim(const std::vector<std::string> &args,
                   const std::vector<std::string> &extraEnv = {}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(victim_.c_str()) != 0) _exit(122);
      BecomeUser(kVictim);
      std::vector<std::string> env;
      for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0)
          env.push_back(*e);
      env.push_back("HOME=" + victim_);
      env.push_back("XDG_STATE_HOME=" + victim_ + "state");
      for (const std::string &e : extraEnv) env.push_back(e);
      std::vector<std::string> copy = args;
      std::vector<char *> envp, argv;
      for (std::string &e : env) envp.push_back(&e[0]);
      envp.push_back(nullptr);
      for (std::string &a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(123);
    }
    ASSERT_TRUE(WaitForAllChildren(120)) << "the run did not end";
  }
  // The victim's folder update, as the host in the app folder starts it:
  // the host lingers from the updater's wait on.
  void RunVictim(const std::string &updater, const std::string &app, const std::string &fresh,
                 const std::vector<std::string> &extraEnv = {}) {
    const std::string log = updater.substr(0, updater.rfind('/') + 1) + "updatelog.txt";
    RunAsVictim({app_ + "app", "--after", log, "linger:300", updater, NoSlash(app), NoSlash(fresh)},
                extraEnv);
  }
  // The victim's file update, by a host that quits at once.
  void RunVictimFile(const std::string &updater, const std::string &target,
                     const std::string &fresh) {
    const std::string host = bin_ + "host";
    if (!Exists(host)) Own(Install(Tool::TestHost, bin_, "host"), kVictim, 0755);
    RunAsVictim({host, "quit", updater, target, fresh});
  }
  std::string InstallUpdater(const std::string &folder) {
    const std::string updater = Install(Tool::Updater, folder);
    Own(updater, kVictim, 0755);
    return updater;
  }
  // The log from " Updating: " on.
  Lines SwapLines(const std::string &folder) {
    const Lines log = UpdateLog(folder);
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].compare(0, 11, " Updating: ") == 0) return Lines(log.begin() + i, log.end());
    ADD_FAILURE() << "no Updating line: " << ::testing::PrintToString(log);
    return log;
  }
  // The victim's private folder as it was, and nothing of it anywhere in
  // the app folder's parent (copied in, or linked to).
  // (Links planted beside it are the stranger's own doing.)
  static bool Quiet(const std::string &command) {
    const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // The publisher's key made, and the new folder's manifest written by the
  // shipped tool and signed as 2.0.0, all of it the victim's: the key's line.
  std::string SignFresh() {
    const std::string keys = base_ + "keys/";
    MakeFolder(keys, 0, 0700);
    if (!Quiet("minisign -G -W -p " + keys + "key.pub -s " + keys + "key.sec") ||
        !Quiet(std::string(E2E_NATIVE_TOOLS) + "/updater-manifest " + NoSlash(fresh_)) ||
        !Quiet("minisign -S -s " + keys + "key.sec -m " + fresh_ +
               "updater-manifest.txt -t version=2.0.0")) {
      ADD_FAILURE() << "the signed release could not be made in " << keys;
      return "";
    }
    Own(fresh_ + "updater-manifest.txt", kVictim, 0644);
    Own(fresh_ + "updater-manifest.txt.minisig", kVictim, 0644);
    const std::string pub = ReadFile(keys + "key.pub");
    const std::size_t second = pub.find('\n') + 1;
    return pub.substr(second, pub.find('\n', second) - second);
  }
  void ExpectPrivateUntouched() {
    EXPECT_EQ(TreeAt(private_), privateTree_) << "the victim's private files changed";
    for (const auto &entry : TreeAt(apps_))
      EXPECT_EQ(entry.second.find("the victim's"), std::string::npos)
          << entry.first << " holds the victim's private bytes";
    for (const auto &entry : TreeAt(app_))
      EXPECT_EQ(entry.second.find("-> " + NoSlash(private_)), std::string::npos)
          << entry.first << " links to the victim's private folder";
  }

  std::string base_, shm_, victim_, private_, bin_, apps_, app_, dl_, marks_, fresh_;
  Tree privateTree_, oldTree_;
  std::vector<std::string> mounts_;
};

// The cases of a single run.
class FolderStrangerOnLinux : public FolderStranger {};

// ---- a link swapped in during the run -----------------------------------------

struct RaceCase {
  const char *name;
  const char *appears;  // the folder beside the app folder whose name starts so
};

class FolderRaceOnLinux
    : public FolderStranger,
      public ::testing::WithParamInterface<std::tuple<RaceCase, int>> {};

// Five runs of each race, each from a fresh tree, a case of its own; a run
// counts only when the stranger's tool says it swapped the link in.  The
// tool waits for the name and swaps at once, so each race goes one way:
// twenty runs each gave twenty times the same outcome.
TEST_P(FolderRaceOnLinux, NothingOfTheVictimsIsReadDeletedOrWritten) {
  const RaceCase &c = std::get<0>(GetParam());
  const std::string updater = InstallUpdater(bin_);
  LayApp();
  LayNew(dl_ + "app2/", true);
  // Listed after the stranger's folder, so deleted before it (deepest and
  // last first): the original's deletion reaches that folder only a while
  // after the swap, however quick the machine.
  MakeFolder(fresh_ + "zdata", kVictim, 0755);
  for (int i = 0; i < 500; ++i) Put(fresh_ + "zdata/" + std::to_string(i), "d\n", kVictim, 0644);
  AddStrangersFolder();
  if (HasFatalFailure()) return;
  const Tree newTree = TreeAt(fresh_);
  const std::string mark = marks_ + "swapped";
  StartRace({E2E_FOLDER_RACE, NoSlash(apps_), c.appears, fresh_ + "plugin", NoSlash(private_),
             mark, "60"},
            mark);
  if (HasFatalFailure()) return;
  RunVictim(updater, app_, fresh_);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Exists(mark)) << "the stranger's link never went in: the run does not count";
  ExpectPrivateUntouched();
  const Lines log = SwapLines(bin_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  Tree now = TreeAt(app_);
  now.erase("app.runs");
  const bool refused = RefusedAt(log, NoSlash(app_), fresh_ + "plugin", '/');
  if (refused) {
    EXPECT_EQ(now, oldTree_) << "refused, yet the app folder changed";
    EXPECT_EQ(TreeAt(app_).count("app.runs"), 1u) << "the old application was not started again";
  } else {
    EXPECT_EQ(log[2], "SUCCESS: Renamed: " + NoSlash(fresh_) + " to: " + NoSlash(app_))
        << ::testing::PrintToString(log);
    // The stranger's folder went in as they made it, before the link.
    EXPECT_EQ(now, newTree);
    // The link stays where the stranger put it, never followed.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(fresh_ + "plugin")));
  }
  for (const auto &entry : fs::directory_iterator(apps_))
    EXPECT_EQ(entry.path().filename().string(), "app") << "left beside the app folder";
  std::string micros = ReadFile(mark).substr(std::strlen("swapped "));
  if (!micros.empty() && micros.back() == '\n') micros.pop_back();
  std::printf("%s: the link went in %s us after the folder appeared; %s\n", c.name,
              micros.c_str(), refused ? "refused before the app folder moved" : "updated");
}

const RaceCase kRaces[] = {
    // During the copy: the run must stop, nothing moved.
    {"WhenTheStagingCopyAppears", "~app.updater-staging"},
    // After the swap: the new folder's original is deleted, never through
    // the link.
    {"WhenTheOldFolderIsMovedAside", "000"},
};

INSTANTIATE_TEST_SUITE_P(
    Stranger, FolderRaceOnLinux, ::testing::Combine(::testing::ValuesIn(kRaces), ::testing::Range(1, 6)),
    [](const ::testing::TestParamInfo<std::tuple<RaceCase, int>> &p) {
      return std::string(std::get<0>(p.param).name) + "_Run" + std::to_string(std::get<1>(p.param));
    });

// The file update's own race: the new file lies in the shared download
// folder, and the stranger puts a link to the victim's secret in its place
// the moment the run has made its "000" name, once the run has found the
// new file plain.  The run must neither copy the secret in (a new file
// from another file system) nor install the link (one on the same).  Ten
// runs of each: the copy goes either way (refused or updated), the move
// is refused every time.
struct FileRaceCase {
  const char *name;
  bool otherFileSystem;
};

class FileRaceOnLinux : public FolderStranger,
                        public ::testing::WithParamInterface<std::tuple<FileRaceCase, int>> {};

TEST_P(FileRaceOnLinux, NeitherCopiesNorInstallsWhatTheLinkNames) {
  const FileRaceCase &c = std::get<0>(GetParam());
  Own(apps_, kVictim, 0755);
  const std::string updater = InstallUpdater(bin_);
  const std::string target = apps_ + "tool";
  const std::string download = c.otherFileSystem ? shm_ + "dl/" : dl_;
  MakeFolder(download, kVictim, 0775, kStranger);
  const std::string fresh = download + "tool";
  // Large enough that its flush or copy keeps the "000" name there for a
  // while: the stranger's tool sees it nearly every time.  Not every time:
  // the flush is quick when the system has just written the file out, and
  // the tool may not be scheduled in time.  A run that it missed proves
  // nothing, and is made again from the start.
  const std::string newBytes = "new\n" + std::string(16 << 20, 'n');
  const std::string mark = marks_ + "swapped";
  const int kAttempts = 5;
  int attempt = 0;
  for (; attempt < kAttempts; ++attempt) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(apps_)) fs::remove(entry.path(), ec);
    Put(target, "old\n", kVictim, 0755);
    fs::remove(fresh, ec);
    fs::remove(mark, ec);
    fs::remove(mark + ".ready", ec);
    Put(fresh, newBytes, kVictim, 0755);
    StartRace({E2E_FOLDER_RACE, NoSlash(apps_), "000*", fresh, private_ + "secret.txt", mark, "60"},
              mark);
    if (HasFatalFailure()) return;
    RunVictimFile(updater, target, fresh);
    if (HasFatalFailure()) return;
    if (Exists(mark)) break;
  }
  ASSERT_TRUE(Exists(mark)) << "the stranger's link never went in, in " << kAttempts
                            << " runs: the test proves nothing";
  if (attempt > 0) std::printf("%s: the link went in at run %d\n", c.name, attempt + 1);
  ExpectPrivateUntouched();
  struct stat st;
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the app was installed as the stranger's link";
  const std::string now = ReadFile(target);
  EXPECT_TRUE(now == "old\n" || now == newBytes) << Shown(now);
  const Lines log = UpdateLog(bin_);
  const bool refused =
      std::find(log.begin(), log.end(), "ERROR: Cant rename: " + fresh + " to: " + target) !=
      log.end();
  if (refused) {
    EXPECT_EQ(now, "old\n");
  }
  for (const auto &entry : fs::directory_iterator(apps_))
    EXPECT_EQ(entry.path().filename().string(), "tool") << "left beside the target";
  std::printf("%s: %s\n", c.name, refused ? "refused, nothing moved" : "updated");
}

INSTANTIATE_TEST_SUITE_P(
    Stranger, FileRaceOnLinux,
    ::testing::Combine(::testing::Values(FileRaceCase{"SameFileSystem", false},
                                         FileRaceCase{"CopiedFromAnotherFileSystem", true}),
                       ::testing::Range(1, 11)),
    [](const ::testing::TestParamInfo<std::tuple<FileRaceCase, int>> &p) {
      return std::string(std::get<0>(p.param).name) + "_Run" + std::to_string(std::get<1>(p.param));
    });

// The same race under Wine, as one Linux user (Wine's): the new folder on a
// drive of its own (Y:, a folder on /dev/shm), so that the run copies it,
// and a Linux symbolic link swapped in, which Wine shows as a plain folder
// and follows.  The Windows way, by file index, sees another folder there.
//
// The stranger's tool, woken by the kernel, swaps its link in within a
// millisecond or so of the name; the new tree is sized so that the run is
// then still well short of the stranger's folder, and each race goes the
// same way every time.  Under Wine a file costs the run some milliseconds
// of CPU to copy, flush and delete: no more of them than that window needs.
struct WineRaceCase {
  RaceCase race;
  // Copied before the stranger's files: the copy checks the stranger's
  // folder itself a few calls after the staging folder appears, and its
  // files only after this one.
  std::size_t bigBytes;
};

void PrintTo(const WineRaceCase &c, std::ostream *os) { *os << c.race.name; }

class FolderRaceOnWindows : public E2ETest, public ::testing::WithParamInterface<WineRaceCase> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (!UnderWine()) GTEST_SKIP() << "the Windows build under Wine";
    shm_ = "/dev/shm/updater-race-" + std::to_string(getpid()) + "/";
    fs::remove_all(shm_);
    fs::create_directories(shm_);
    drive_ = MapWineDrive('y', shm_);
    ASSERT_FALSE(drive_.empty()) << "cannot map Y: to " << shm_;
  }
  void TearDown() override {
    std::error_code ec;
    if (!drive_.empty()) fs::remove(drive_, ec);
    if (!shm_.empty()) fs::remove_all(shm_, ec);
    E2ETest::TearDown();
  }
  std::string Spell(const std::string &linuxPath) const { return OnDrive('y', shm_, linuxPath); }
  std::string shm_, drive_;
};

// One run of each race (E2E_FOLDER_RACE_RUNS=N for more): the tool reacts
// to the name itself, so a run more meets the same moment again.
TEST_P(FolderRaceOnWindows, NothingOfTheUsersIsReadOrDeleted) {
  const RaceCase &c = GetParam().race;
  const char *runsText = std::getenv("E2E_FOLDER_RACE_RUNS");
  const int runs = runsText ? std::atoi(runsText) : 1;
  const std::string updater = Install(Tool::Updater);
  const std::string privateFolder = Folder("private");
  WriteFile(privateFolder + "secret.txt", "the user's secret\n");
  fs::create_directories(privateFolder + "keep");
  WriteFile(privateFolder + "keep/notes.txt", "the user's notes\n");
  const Tree privateTree = TreeAt(privateFolder);
  const std::string apps = Folder("apps"), app = apps + "app/", fresh = shm_ + "app2/";
  const std::string exe = "app.exe";
  int swapped = 0, refused = 0, updated = 0;
  for (int run = 0; run < runs && !HasFailure(); ++run) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(apps)) fs::remove_all(entry.path(), ec);
    fs::remove_all(fresh, ec);
    fs::create_directories(app + "lib");
    Install(Tool::TestHost, app, "app");
    WriteFile(app + "lib/core.txt", "core 1\n");
    WriteFile(app + "readme.txt", "readme 1\n");
    const Tree oldTree = TreeAt(app);
    fs::create_directories(fresh + "lib");
    Install(Tool::TestHost, fresh, "app");
    WriteFile(fresh + "big.bin", std::string(GetParam().bigBytes, 'n'));
    WriteFile(fresh + "lib/core.txt", "core 2\n");
    WriteFile(fresh + "readme.txt", "readme 2\n");
    fs::create_directories(fresh + "plugin/keep");
    WriteFile(fresh + "plugin/secret.txt", "the plugin's\n");
    WriteFile(fresh + "plugin/keep/notes.txt", "the plugin's\n");
    // Deleted before the plugin's folder once the copy is in: 200 files
    // keep the deletion from it for 0.3 s and more (0.4 s beside two busy
    // loops), where the bare steps after the move aside last 5 to 50 ms.
    // A tool too late for the copy's checks has that time too.
    fs::create_directories(fresh + "zdata");
    for (int i = 0; i < 200; ++i) WriteFile(fresh + "zdata/" + std::to_string(i), "d\n");
    const Tree newTree = TreeAt(fresh);
    const std::string mark = Dir() + "swapped." + std::to_string(run);
    pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
      execl(E2E_FOLDER_RACE, E2E_FOLDER_RACE, NoSlash(apps).c_str(), c.appears,
            (fresh + "plugin").c_str(), NoSlash(privateFolder).c_str(), mark.c_str(), "60",
            static_cast<char *>(nullptr));
      _exit(123);
    }
    for (int i = 0; i < 30000 && !Exists(mark + ".ready"); ++i) usleep(1000);
    ASSERT_TRUE(Exists(mark + ".ready")) << "the race tool did not start";
    RunDirect(app + exe, {"--after", Native(Dir() + "updatelog.txt"), "linger:1000",
                          Native(updater), Native(NoSlash(app)), Spell(NoSlash(fresh))});
    waitpid(racer, nullptr, 0);
    const bool didSwap = Exists(mark);
    EXPECT_TRUE(didSwap) << "run " << run << ": the link never went in";
    if (!didSwap) continue;
    ++swapped;
    EXPECT_EQ(TreeAt(privateFolder), privateTree) << "the user's private files changed";
    for (const auto &entry : TreeAt(apps))
      EXPECT_EQ(entry.second.find("the user's"), std::string::npos)
          << entry.first << " holds the user's private bytes";
    const Lines log = UpdateLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
    Tree now = TreeAt(app);
    now.erase(exe + ".runs");
    if (RefusedAt(log, Native(NoSlash(app)), Spell(fresh + "plugin"), '\\')) {
      ++refused;
      EXPECT_EQ(now, oldTree) << "run " << run;
    } else {
      ++updated;
      EXPECT_NE(std::find(log.begin(), log.end(),
                          "SUCCESS: Renamed: " + Spell(NoSlash(fresh)) + " to: " +
                              Native(NoSlash(app))),
                log.end())
          << ::testing::PrintToString(log);
      EXPECT_EQ(now, newTree) << "run " << run;
    }
  }
  std::printf("%s under Wine: %d runs, %d with the link swapped in: %d refused, %d updated\n",
              c.name, runs, swapped, refused, updated);
  EXPECT_EQ(swapped, runs);
}

const WineRaceCase kWineRaces[] = {
    // The folder's own check comes 5 to 20 ms after the name, its files'
    // after the 8 MiB: 20 to 100 ms.  A link later still finds the copy
    // past the folder, and the run goes on to the other race.
    {kRaces[0], 8 << 20},
    // The copy is over before the name appears: nothing copied first
    // widens this race.
    {kRaces[1], 4096},
};

INSTANTIATE_TEST_SUITE_P(Stranger, FolderRaceOnWindows, ::testing::ValuesIn(kWineRaces),
                         [](const ::testing::TestParamInfo<WineRaceCase> &p) {
                           return std::string(p.param.race.name);
                         });

// ---- bind mounts: one folder seen twice ------------------------------------------

struct MountCase {
  const char *name;
  bool ofParent;  // the app folder's parent bound as the new folder, else the app folder
  const char *why;
};

class FolderBindMountOnLinux : public FolderStranger,
                               public ::testing::WithParamInterface<MountCase> {};

// Identity is the device and the inode, whatever mount shows them: the
// bound folder is the one it shows, and the run refuses before anything
// moves.  The updater lies in the app folder's parent, as a host's own
// updater often does, with its log.
TEST_P(FolderBindMountOnLinux, IsSeenForTheFolderItShowsAndNothingMoves) {
  const MountCase &c = GetParam();
  LayApp();
  const std::string updater = InstallUpdater(apps_);
  const std::string bound = dl_ + "bound";
  MakeFolder(bound, kVictim, 0755);
  ASSERT_EQ(mount(NoSlash(c.ofParent ? apps_ : app_).c_str(), bound.c_str(), nullptr, MS_BIND,
                  nullptr),
            0)
      << std::strerror(errno);
  mounts_.push_back(bound);
  const Tree parentBefore = TreeAt(apps_);
  RunVictim(updater, app_, bound);
  if (HasFatalFailure()) return;
  const Lines log = SwapLines(apps_);
  const Lines expected = {" Updating: " + bound + ", " + NoSlash(app_),
                          "ERROR: Cant update folder: " + NoSlash(app_) + c.why,
                          " Update failed - attempting restart of original app.",
                          " Starting: " + app_ + "app", "SUCCESS: Update complete."};
  EXPECT_EQ(log, expected);
  Tree now = TreeAt(apps_);
  now.erase("app/app.runs");
  now.erase("updatelog.txt");
  now.erase("updatelog.lock");  // the run's own, beside its log
  Tree before = parentBefore;
  before.erase("updatelog.txt");
  EXPECT_EQ(now, before) << "the updater's folder, or the app folder, changed";
  EXPECT_TRUE(Exists(updater)) << "the updater itself is gone";
  EXPECT_EQ(TreeAt(app_).count("app.runs"), 1u) << "the old application was not started again";
}

INSTANTIATE_TEST_SUITE_P(
    Stranger, FolderBindMountOnLinux,
    ::testing::Values(MountCase{"TheAppFoldersParentBoundAsTheNewFolder", true,
                                ", it lies in the new folder"},
                      MountCase{"TheAppFolderBoundAsTheNewFolder", false, ", it is the new folder"}),
    ByName());

// ---- FIFOs, sockets and devices in the new tree ------------------------------------

enum class Special { Fifo, Socket, Device };
struct SpecialCase {
  const char *name;
  Special kind;
};

class FolderSpecialEntryOnLinux : public FolderStranger,
                                  public ::testing::WithParamInterface<SpecialCase> {};

// Put in the shared new folder by the stranger (a device node by root, who
// alone may make one): refused before anything moves, with the entry named.
TEST_P(FolderSpecialEntryOnLinux, RefusesTheRunBeforeAnythingMovesAndNamesIt) {
  const SpecialCase &c = GetParam();
  LayApp();
  const std::string updater = InstallUpdater(bin_);
  LayNew(dl_ + "app2/", true);
  const std::string odd = fresh_ + "lib/odd";
  fs::permissions(fresh_ + "lib", fs::perms::all);
  int listener = -1;
  switch (c.kind) {
    case Special::Fifo:
      ASSERT_TRUE(AsStranger([&] { return mkfifo(odd.c_str(), 0666) == 0; }));
      break;
    case Special::Socket: {
      listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      ASSERT_LT(odd.size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, odd.c_str());
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      break;
    }
    case Special::Device:
      ASSERT_EQ(mknod(odd.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0) << std::strerror(errno);
      break;
  }
  const Tree newTree = TreeAt(fresh_);
  RunVictim(updater, app_, fresh_);
  if (listener >= 0) close(listener);
  if (HasFatalFailure()) return;
  const Lines log = SwapLines(bin_);
  const Lines expected = {" Updating: " + NoSlash(fresh_) + ", " + NoSlash(app_),
                          "ERROR: Cant update folder: " + NoSlash(app_) + ", " + odd +
                              " is a device, FIFO or socket",
                          " Update failed - attempting restart of original app.",
                          " Starting: " + app_ + "app", "SUCCESS: Update complete."};
  EXPECT_EQ(log, expected);
  Tree now = TreeAt(app_);
  now.erase("app.runs");
  EXPECT_EQ(now, oldTree_);
  EXPECT_EQ(TreeAt(fresh_), newTree);
  for (const auto &entry : fs::directory_iterator(apps_))
    EXPECT_EQ(entry.path().filename().string(), "app") << "left beside the app folder";
}

INSTANTIATE_TEST_SUITE_P(Stranger, FolderSpecialEntryOnLinux,
                         ::testing::Values(SpecialCase{"Fifo", Special::Fifo},
                                           SpecialCase{"Socket", Special::Socket},
                                           SpecialCase{"Device", Special::Device}),
                         ByName());

// ---- side names taken before the run ---------------------------------------------

enum class Plant { Link, File, Folder, OwnEmptyFolder };
struct PlantCase {
  const char *name;
  Plant plant;
};

const PlantCase kPlants[] = {
    {"Link", Plant::Link},
    {"File", Plant::File},
    {"Folder", Plant::Folder},
    // A live run's staging folder, made a moment ago: the user's own, empty.
    {"OwnEmptyFolder", Plant::OwnEmptyFolder},
};

class PlantedSideNameOnLinux : public FolderStranger,
                               public ::testing::WithParamInterface<PlantCase> {
 protected:
  // What stands at path, planted as the stranger would (the victim's own
  // empty folder as the victim), in a folder the stranger may write: a link
  // to the victim's private file or folder, a file any user may write, a
  // folder any user may fill with a file in it.
  void PlantAt(const std::string &path, Plant plant, bool folderLink) {
    switch (plant) {
      case Plant::Link:
        ASSERT_TRUE(AsStranger([&] {
          return symlink((folderLink ? NoSlash(private_) : private_ + "secret.txt").c_str(),
                         path.c_str()) == 0;
        }));
        break;
      case Plant::File:
        ASSERT_TRUE(AsStranger([&] {
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          const bool put = fd >= 0 && write(fd, "planted\n", 8) == 8;
          if (fd >= 0) close(fd);
          return put;
        }));
        break;
      case Plant::Folder:
        ASSERT_TRUE(AsStranger([&] {
          if (mkdir(path.c_str(), 0777) != 0) return false;
          const int fd = open((path + "/planted.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          const bool put = fd >= 0 && write(fd, "planted\n", 8) == 8;
          if (fd >= 0) close(fd);
          return put;
        }));
        break;
      case Plant::OwnEmptyFolder:
        MakeFolder(path, kVictim, 0700);
        break;
    }
  }
  struct stat Stat(const std::string &path) {
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
  }
  void ExpectAsPlanted(const std::string &path, const struct stat &planted, const Tree &inside) {
    const struct stat now = Stat(path);
    EXPECT_EQ(now.st_ino, planted.st_ino) << path << " was replaced or taken";
    EXPECT_EQ(now.st_mode, planted.st_mode) << path;
    if (S_ISREG(now.st_mode)) {
      EXPECT_EQ(ReadFile(path), "planted\n") << path << " was written";
    }
    if (S_ISDIR(now.st_mode)) {
      EXPECT_EQ(TreeAt(path), inside) << path << " was written into";
    }
  }
};

// The staging name of a file update from another file system.  Without
// O_EXCL, the copy would be written through the link (the victim's secret
// overwritten, the app installed as the link) or into the planted file.
TEST_P(PlantedSideNameOnLinux, TheStagingFileNameIsPassedOver) {
  const Plant plant = GetParam().plant;
  Own(apps_, kVictim, 0775, kStranger);
  const std::string updater = InstallUpdater(bin_);
  const std::string target = apps_ + "tool";
  Put(target, "#!/bin/sh\n: old\n", kVictim, 0755);
  const std::string fresh = shm_ + "tool";
  Put(fresh, "#!/bin/sh\n: new\n", kVictim, 0755);
  const std::string staging = apps_ + "~tool.updater-staging";
  PlantAt(staging, plant, false);
  if (HasFatalFailure()) return;
  const struct stat planted = Stat(staging);
  const Tree inside = TreeAt(staging);
  RunVictimFile(updater, target, fresh);
  if (HasFatalFailure()) return;
  const Lines log = UpdateLog(bin_);
  EXPECT_NE(std::find(log.begin(), log.end(), "SUCCESS: Renamed: " + fresh + " to: " + target),
            log.end())
      << ::testing::PrintToString(log);
  EXPECT_EQ(ReadFile(target), "#!/bin/sh\n: new\n");
  EXPECT_TRUE(S_ISREG(Stat(target).st_mode)) << "the app is no plain file";
  ExpectAsPlanted(staging, planted, inside);
  ExpectPrivateUntouched();
}

// The staging folder of a folder update from another file system.  A
// folder that stands at the name, the user's own too, is never taken for
// the copy: what was planted in it would go into the app folder.
TEST_P(PlantedSideNameOnLinux, TheStagingFolderNameIsPassedOver) {
  const Plant plant = GetParam().plant;
  LayApp();
  Own(apps_, kVictim, 0775, kStranger);
  const std::string updater = InstallUpdater(bin_);
  LayNew(shm_ + "app2/", false);
  const Tree newTree = TreeAt(fresh_);
  const std::string staging = apps_ + "~app.updater-staging";
  PlantAt(staging, plant, true);
  if (HasFatalFailure()) return;
  const struct stat planted = Stat(staging);
  const Tree inside = TreeAt(staging);
  RunVictim(updater, app_, fresh_);
  if (HasFatalFailure()) return;
  const Lines log = SwapLines(bin_);
  ASSERT_GE(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[2], "SUCCESS: Renamed: " + NoSlash(fresh_) + " to: " + NoSlash(app_));
  Tree now = TreeAt(app_);
  now.erase("app.runs");
  EXPECT_EQ(now, newTree) << "only the new tree went in";
  ExpectAsPlanted(staging, planted, inside);
  EXPECT_NE(Stat(app_).st_ino, planted.st_ino) << "the planted folder became the app folder";
  ExpectPrivateUntouched();
}

// The move back of a folder update whose new folder will not go in: the
// app folder's name, planted between the two renames (a shim holds the
// updater there until it is), is never taken over.  The old folder stays
// whole at its "000" name, and nothing is started.
TEST_P(PlantedSideNameOnLinux, TheMoveBackTakesNothingOver) {
  const Plant plant = GetParam().plant;
  LayApp();
  Own(apps_, kVictim, 0775, kStranger);
  const std::string updater = InstallUpdater(bin_);
  LayNew(dl_ + "app2/", false);
  const std::string ready = marks_ + "planted";
  pid_t planter = fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    // Waits for the app folder's name to be free, then plants it.
    for (int i = 0; i < 600000; ++i) {
      struct stat st;
      if (lstat(NoSlash(app_).c_str(), &st) != 0) break;
      usleep(100);
    }
    // Here the empty folder is the stranger's: a rename may replace an
    // empty folder, and must not.
    if (plant == Plant::OwnEmptyFolder)
      AsStranger([&] { return mkdir(NoSlash(app_).c_str(), 0777) == 0; });
    else
      PlantAt(NoSlash(app_), plant, true);
    WriteFile(ready, "planted");
    _exit(0);
  }
  const char *asan = std::getenv("ASAN_OPTIONS");
  RunVictim(updater, app_, fresh_,
            {"LD_PRELOAD=" + std::string(E2E_ASIDE_PAUSE), "ASIDE_PAUSE_MS=30000",
             "ASIDE_REFUSE_INTO_PLACE=1",
             std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : std::string()) +
                 "verify_asan_link_order=0"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Exists(ready)) << "the name was never planted";
  const Lines log = SwapLines(bin_);
  ASSERT_GE(log.size(), 4u) << ::testing::PrintToString(log);
  const std::string head = "SUCCESS: Renamed: " + NoSlash(app_) + " to ";
  ASSERT_EQ(log[1].compare(0, head.size(), head), 0) << log[1];
  const std::string temp = log[1].substr(head.size());
  EXPECT_EQ(log[2], "ERROR: Cant rename: " + NoSlash(fresh_) + " to: " + NoSlash(app_));
  EXPECT_EQ(log[3], "ERROR: Cant rename: " + temp + " back to: " + NoSlash(app_));
  EXPECT_EQ(TreeAt(temp), oldTree_) << "the old version is not whole at its 000 name";
  const struct stat now = Stat(NoSlash(app_));
  EXPECT_EQ(S_ISLNK(now.st_mode), plant == Plant::Link);
  if (plant == Plant::File) {
    EXPECT_EQ(ReadFile(NoSlash(app_)), "planted\n");
  }
  if (plant == Plant::Folder) {
    EXPECT_EQ(TreeAt(app_), (Tree{{"planted.txt", "planted\n"}})) << "written into";
  }
  if (plant == Plant::OwnEmptyFolder) {
    EXPECT_TRUE(S_ISDIR(now.st_mode));
    EXPECT_EQ(now.st_uid, kStranger) << "the stranger's empty folder was replaced";
    EXPECT_TRUE(TreeAt(app_).empty());
  }
  ExpectPrivateUntouched();
}

INSTANTIATE_TEST_SUITE_P(Stranger, PlantedSideNameOnLinux, ::testing::ValuesIn(kPlants), ByName());

// Every "000" name the updater could make, taken before the run by the
// stranger (links to the victim's secret, files anyone may write, folders):
// no name is taken over, and the run moves nothing.  The app's folder lies
// in memory (/dev/shm): the 65535 names made and removed on a disk others
// load took a minute there, in a journal's waits, not in the run.
TEST_F(FolderStrangerOnLinux, EveryTemporaryNameTakenMovesNothing) {
  apps_ = shm_ + "apps/";
  MakeFolder(apps_, kVictim, 0755);
  app_ = apps_ + "app/";
  LayApp();
  Own(apps_, kVictim, 0775, kStranger);
  const std::string updater = InstallUpdater(bin_);
  LayNew(dl_ + "app2/", false);
  const Tree newTree = TreeAt(fresh_);
  ASSERT_TRUE(AsStranger([&] {
    for (unsigned number = 1; number <= 0xFFFF; ++number) {
      char name[16];
      std::snprintf(name, sizeof name, "000%04X.tmp", number);
      const std::string path = apps_ + name;
      bool made;
      switch (number % 3) {
        case 0: made = symlink((private_ + "secret.txt").c_str(), path.c_str()) == 0; break;
        case 1: {
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
          made = fd >= 0 && close(fd) == 0;
          break;
        }
        default: made = mkdir(path.c_str(), 0777) == 0; break;
      }
      if (!made) return false;
    }
    return true;
  }));
  std::size_t planted = 0;
  for (const auto &entry : fs::directory_iterator(apps_))
    if (entry.path().filename().string().compare(0, 3, "000") == 0) ++planted;
  ASSERT_EQ(planted, 0xFFFFu);
  RunVictim(updater, app_, fresh_);
  if (HasFatalFailure()) return;
  const Lines log = SwapLines(bin_);
  ASSERT_GE(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1], "ERROR: Cant create a temporary file in: " + apps_);
  Tree now = TreeAt(app_);
  now.erase("app.runs");
  EXPECT_EQ(now, oldTree_);
  EXPECT_EQ(TreeAt(fresh_), newTree);
  std::size_t links = 0, files = 0, folders = 0;
  for (const auto &entry : fs::directory_iterator(apps_)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, 3, "000") != 0) continue;
    const fs::file_status st = fs::symlink_status(entry.path());
    if (fs::is_symlink(st)) ++links;
    if (fs::is_regular_file(st) && fs::file_size(entry.path()) == 0) ++files;
    if (fs::is_directory(st) && fs::is_empty(entry.path())) ++folders;
  }
  EXPECT_EQ(links + files + folders, 0xFFFFu) << "a planted name was taken over or written";
  EXPECT_EQ(TreeAt(private_), privateTree_) << "the victim's private files changed";
  // Cleared here, name by name: far quicker than the teardown's walk.
  if (DIR *dir = opendir(apps_.c_str())) {
    const int fd = dirfd(dir);
    while (dirent *entry = readdir(dir))
      if (std::strncmp(entry->d_name, "000", 3) == 0 && unlinkat(fd, entry->d_name, 0) != 0)
        unlinkat(fd, entry->d_name, AT_REMOVEDIR);
    closedir(dir);
  }
}

// ---- leftovers of killed runs -------------------------------------------------------

// Beside the app folder, as killed runs and others leave them: removed only
// when provably the user's own abandoned staging copy, or an old folder
// whose deletion had begun; everything else stays as it is.
TEST_F(FolderStrangerOnLinux, LeftoverFoldersAreRemovedOnlyWhenProvablyAbandoned) {
  LayApp();
  const std::string updater = InstallUpdater(bin_);
  LayNew(dl_ + "app2/", false);
  const std::string mark = "~.updater-deleting";
  struct Leftover {
    std::string name;
    uid_t owner;
    bool marked;
    bool removed;
  };
  const std::vector<Leftover> leftovers = {
      {"~app.updater-staging", kVictim, false, true},
      {"~app.updater-staging.0123abcd", kStranger, false, false},
      {"000AAAA.tmp", kVictim, true, true},
      {"000BBBB.tmp", kVictim, false, false},  // kept, or moved aside whole
      {"000CCCC.tmp", kStranger, true, false},
  };
  const timespec twoHoursAgo = {time(nullptr) - 7200, 0};
  const timespec times[2] = {twoHoursAgo, twoHoursAgo};
  std::map<std::string, Tree> before;
  for (const Leftover &l : leftovers) {
    const std::string folder = apps_ + l.name;
    MakeFolder(folder, l.owner, 0755);
    // A folder that a copy left without its owner's write bit.
    MakeFolder(folder + "/lib", l.owner, 0755);
    Put(folder + "/lib/core.txt", "what was left\n", l.owner, 0444);
    Own(folder + "/lib", l.owner, 0555);
    if (l.marked) Put(folder + "/" + mark, "", l.owner, 0600);
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    before[l.name] = TreeAt(folder, true);
  }
  // A link at a staging name, to the victim's private folder.
  const std::string linked = apps_ + "~app.updater-staging.89abcdef";
  ASSERT_EQ(symlink(NoSlash(private_).c_str(), linked.c_str()), 0);
  ASSERT_EQ(lchown(linked.c_str(), kVictim, kVictim), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, linked.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  RunVictim(updater, app_, fresh_);
  if (HasFatalFailure()) return;
  const Lines log = SwapLines(bin_);
  ASSERT_GE(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[2], "SUCCESS: Renamed: " + NoSlash(fresh_) + " to: " + NoSlash(app_));
  for (const Leftover &l : leftovers) {
    const std::string folder = apps_ + l.name;
    if (l.removed) {
      EXPECT_FALSE(Exists(folder)) << l.name << " stayed";
    } else {
      EXPECT_EQ(TreeAt(folder, true), before[l.name]) << l.name << " changed";
    }
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(linked))) << "the link went";
  ExpectPrivateUntouched();
}

// ---- the modes a staged copy keeps ------------------------------------------------

// A new version from another file system goes in as a copy made beside the
// target: each file with its original's mode, 0444 and 0555 included, and
// each folder too (a 0555 one is filled first).  Run as the user, to whom
// those modes mean what they say (root may write anything).  The next
// update deletes that tree all the same.
TEST_F(FolderStrangerOnLinux, AStagedCopyKeepsTheModesOfItsOriginal) {
  LayApp();
  const std::string updater = InstallUpdater(bin_);
  // A file update first: a program of mode 0555 and a file of mode 0444.
  for (mode_t mode : {0555, 0444}) {
    const std::string target = apps_ + "tool", fresh = shm_ + "tool";
    Put(target, "old\n", kVictim, 0755);
    Put(fresh, "new\n", kVictim, mode);
    RunVictimFile(updater, target, fresh);
    if (HasFatalFailure()) return;
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(target), "new\n");
    EXPECT_EQ(st.st_mode & 07777, mode) << "a staged file's mode";
    fs::remove(target);
  }
  // Then a folder update.
  LayNew(shm_ + "app2/", false);
  Own(fresh_ + "readme.txt", kVictim, 0444);
  MakeFolder(fresh_ + "share", kVictim, 0755);
  Put(fresh_ + "share/data.txt", "data\n", kVictim, 0640);
  Own(fresh_ + "share", kVictim, 0555);
  const Tree newTree = TreeAt(fresh_, true);
  RunVictim(updater, app_, fresh_);
  if (HasFatalFailure()) return;
  Tree now = TreeAt(app_, true);
  for (auto it = now.begin(); it != now.end();)
    it = it->first.compare(0, 8, "app.runs") == 0 ? now.erase(it) : std::next(it);
  EXPECT_EQ(now, newTree) << "a staged tree's modes";
  // The next update deletes the old tree, its read-only folder too (the
  // note of the new version's start goes first: it would keep the folder).
  fs::remove(app_ + "app.runs");
  LayNew(shm_ + "app3/", false);
  MakeFolder(fresh_ + "share", kVictim, 0755);
  Put(fresh_ + "share/data.txt", "data 3\n", kVictim, 0640);
  RunVictim(updater, app_, fresh_);
  if (HasFatalFailure()) return;
  const Lines log = SwapLines(bin_);
  ASSERT_GE(log.size(), 5u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[4].compare(0, 27, "SUCCESS: Deleted old file: "), 0)
      << ::testing::PrintToString(log);
  for (const auto &entry : fs::directory_iterator(apps_))
    EXPECT_EQ(entry.path().filename().string(), "app") << "left beside the app folder";
}


// ---- a signed folder the stranger may write ------------------------------------

// The victim's folder update given the publisher's key, the new folder in
// the download folder the stranger shares: the stranger swaps the readme
// for a link to the victim's secret while the run reads the tree (once the
// run has made its "000" name, before it lists and hashes the tree in
// place; or once its staging copy appears, while the tree on another file
// system is copied and hashed; or not at all).  The run is refused, nothing moved, the old
// version started: a tree another user may change is never installed with
// a key set, however the race goes.
struct SignedRaceCase {
  const char *name;
  bool otherFileSystem;
  const char *appears;
};

class SignedFolderRaceOnLinux : public FolderStranger,
                                public ::testing::WithParamInterface<SignedRaceCase> {};

TEST_P(SignedFolderRaceOnLinux, IsRefusedWithNothingMoved) {
  const SignedRaceCase &c = GetParam();
  if (!Quiet("command -v minisign")) {
    if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "no minisign (Debian package minisign)";
    GTEST_SKIP() << "no minisign (Debian package minisign)";
  }
  const std::string updater = InstallUpdater(bin_);
  LayApp();
  const std::string download = c.otherFileSystem ? shm_ + "dl/" : dl_;
  if (c.otherFileSystem) MakeFolder(download, kVictim, 0775, kStranger);
  LayNew(download + "app2/", true);
  // The publisher's key and release, made before the stranger acts.
  const std::string key = SignFresh();
  if (key.empty()) return;
  const std::string mark = marks_ + "swapped";
  if (c.appears != nullptr) {
    StartRace({E2E_FOLDER_RACE, NoSlash(apps_), c.appears, fresh_ + "readme.txt",
               private_ + "secret.txt", mark, "60"},
              mark);
    if (HasFatalFailure()) return;
  }
  RunVictim(updater, app_, fresh_, {"UPDATER_PUBLIC_KEY=" + key});
  if (HasFatalFailure()) return;
  if (c.appears != nullptr) {
    ASSERT_TRUE(Exists(mark)) << "the stranger's link never went in: the run does not count";
  }
  ExpectPrivateUntouched();
  const Lines log = SwapLines(bin_);
  // Refused as not what the publisher signed, or, when the swap met the
  // pass that read the tree, as any folder run whose tree changed under it.
  const std::string refused = "ERROR: Not signed by the publisher: " + NoSlash(fresh_) + ", ";
  const auto line = std::find_if(log.begin(), log.end(), [&](const std::string &l) {
    return l.compare(0, refused.size(), refused) == 0 ||
           RefusedAt({l}, NoSlash(app_), fresh_ + "readme.txt", '/');
  });
  ASSERT_NE(line, log.end()) << ::testing::PrintToString(log);
  // Untouched, the tree is refused all the same, for the stranger may
  // write its folder.
  if (c.appears == nullptr) {
    EXPECT_EQ(*line, refused + NoSlash(fresh_) + " may be written by another user");
  }
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(Lines(log.end() - 3, log.end()),
            (Lines{" Update failed - attempting restart of original app.",
                   " Starting: " + app_ + "app", "SUCCESS: Update complete."}));
  Tree now = TreeAt(app_);
  now.erase("app.runs");
  EXPECT_EQ(now, oldTree_) << "refused, yet the app folder changed";
  EXPECT_EQ(TreeAt(app_).count("app.runs"), 1u) << "the old application was not started again";
  for (const auto &entry : fs::directory_iterator(apps_))
    EXPECT_EQ(entry.path().filename().string(), "app") << "left beside the app folder";
  std::printf("%s: %s\n", c.name, line->c_str());
}

const SignedRaceCase kSignedRaces[] = {
    {"Unraced", false, nullptr},
    {"InPlace", false, "000*"},
    {"WhileCopied", true, "~app.updater-staging"},
};

INSTANTIATE_TEST_SUITE_P(Stranger, SignedFolderRaceOnLinux, ::testing::ValuesIn(kSignedRaces),
                         [](const ::testing::TestParamInfo<SignedRaceCase> &p) {
                           return std::string(p.param.name);
                         });

// ---- a signed folder swapped after it was hashed ---------------------------------

// The stranger may write the download folder, but neither the new folder
// nor anything in it (which a run given the key refuses outright): what
// the stranger can still do is put a folder of their own at the new
// folder's name.  They do it after the run has hashed and flushed every
// file of the victim's folder, when it flushes the download folder (the
// shim holds the run there until the stranger is done), and before the run
// opens the record of its moves.  The run's last look finds it: refused in
// its one line, nothing moved, the old version started, the stranger's
// folder left where they put it.
TEST_F(FolderStrangerOnLinux, ASignedFolderSwappedAfterItWasHashedIsRefusedWithNothingMoved) {
  if (!Quiet("command -v minisign")) {
    if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "no minisign (Debian package minisign)";
    GTEST_SKIP() << "no minisign (Debian package minisign)";
  }
  const std::string updater = InstallUpdater(bin_);
  LayApp();
  LayNew(dl_ + "app2/", false);
  const std::string key = SignFresh();
  if (key.empty()) return;
  const std::string fresh = NoSlash(fresh_), go = marks_ + "go";
  // The stranger, once the run is held: the victim's folder aside, and in
  // its place a copy of it made by the stranger, with a readme of theirs.
  const pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    BecomeUser(kStranger);
    umask(022);
    for (int i = 0; i < 120000 && !Exists(go + ".held"); ++i) usleep(1000);
    std::error_code ec;
    if (!Exists(go + ".held") || rename(fresh.c_str(), (fresh + ".moved").c_str()) != 0) _exit(1);
    fs::copy(fresh + ".moved", fresh, fs::copy_options::recursive, ec);
    auto put = [](const std::string &path, const std::string &bytes) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const bool written = fd >= 0 && write(fd, bytes.data(), bytes.size()) ==
                                          static_cast<ssize_t>(bytes.size());
      return fd >= 0 && close(fd) == 0 && written;
    };
    if (ec || !put(fresh + "/readme.txt", "the stranger's readme\n") || !put(go, "swapped\n"))
      _exit(2);
    _exit(0);
  }
  RunVictim(updater, app_, fresh_,
            {"UPDATER_PUBLIC_KEY=" + key, "LD_PRELOAD=" + std::string(E2E_ASIDE_PAUSE),
             "ASIDE_FSYNC_HOLD=" + NoSlash(dl_), "ASIDE_FSYNC_GO=" + go, "ASIDE_PAUSE_MS=60000"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Exists(go)) << "the stranger's folder never went in: the run does not count";
  const Lines log = SwapLines(bin_);
  const Lines expected = {
      " Updating: " + fresh + ", " + NoSlash(app_),
      "ERROR: Not signed by the publisher: " + fresh + ", " + fresh + " changed after it was hashed",
      " Update failed - attempting restart of original app.", " Starting: " + app_ + "app",
      "SUCCESS: Update complete."};
  // The signature's line (its key id) between the first two.
  ASSERT_EQ(log.size(), expected.size() + 1) << ::testing::PrintToString(log);
  EXPECT_EQ(log[1].compare(0, 34, "SUCCESS: Signed by the publisher: "), 0) << log[1];
  EXPECT_EQ(Lines(log.begin() + 2, log.end()), Lines(expected.begin() + 1, expected.end()));
  EXPECT_EQ(log[0], expected[0]);
  Tree now = TreeAt(app_);
  now.erase("app.runs");
  EXPECT_EQ(now, oldTree_) << "refused, yet the app folder changed";
  EXPECT_EQ(TreeAt(app_).count("app.runs"), 1u) << "the old application was not started again";
  for (const auto &entry : fs::directory_iterator(apps_))
    EXPECT_EQ(entry.path().filename().string(), "app") << "left beside the app folder";
  EXPECT_EQ(ReadFile(fresh + "/readme.txt"), "the stranger's readme\n");
  EXPECT_EQ(ReadFile(fresh + ".moved/readme.txt"), "readme 2\n");
}

}  // namespace folder_race_test
}  // namespace e2e
