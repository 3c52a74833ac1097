// The updater in a folder that another local user may write: world-writable,
// group-writable (the other user in the folder's group), or sticky and
// world-writable as /tmp is.  The other user (the stranger) plants what the
// updater might follow or run: a link at a log's name, pointing at a private
// file of the user's (the victim's), or a program of their own as the owner
// report's tool.  Nothing of the victim's may be written or run for the
// stranger, the run must end, and the victim's application must be whole.
//
// In a sticky folder the kernel itself refuses to follow another user's link
// while fs.protected_symlinks is on; the suite ProtectedSymlinksOnLinux sets
// it each way for its run (machine-wide, so it runs alone, RUN_SERIAL) and
// restores it, to show that the updater needs no help from it.
//
// And new files that are no plain file: refused before anything moves.
// And the stranger's lock on the app or the log: it blocks nothing.
//
// Linux only; the two-user rows need root (setuid to the two users) and skip
// with a message elsewhere, never under CI=true.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

extern char **environ;

namespace e2e {
namespace shared_folder_test {

namespace fs = std::filesystem;

// Ids of no account, and of no other suite's users.
const uid_t kVictim = 4262, kStranger = 4263;

// A program that leaves a mark file named after who made it, then ends.
std::string Script(const std::string &marks, const std::string &who) {
  return "#!/bin/sh\n: > '" + marks + who + ".'$$\n";
}

enum class Shared { WorldWritable, GroupWritable, Sticky };
enum class Plant { LinkAtUpdateLog, LinkAtSharedLog, StrangersTool, OwnToolInTheirReach };

struct PlantCase {
  const char *name;
  Plant plant;
};

const PlantCase kPlants[] = {
    {"LinkAtUpdateLog", Plant::LinkAtUpdateLog},
    {"LinkAtSharedLog", Plant::LinkAtSharedLog},
    {"StrangersTool", Plant::StrangersTool},
    {"OwnToolInTheirReach", Plant::OwnToolInTheirReach},
};

const char *SharedName(Shared s) {
  switch (s) {
    case Shared::WorldWritable: return "WorldWritable";
    case Shared::GroupWritable: return "GroupWritable";
    case Shared::Sticky: return "Sticky";
  }
  return "";
}

class SharedFolder : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (UnderWine()) GTEST_SKIP() << "native only: Wine runs every program as one Linux user";
    if (CannotSwitchUsers()) GTEST_SKIP() << "needs root: it runs the updater and a stranger as two users";
    // /tmp: traversable by both users on every machine, unlike a build folder.
    char base[] = "/tmp/shared-folder.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = std::string(base) + "/";
    Own(base_, 0, 0755);
    shared_ = base_ + "shared/";
    victim_ = base_ + "victim/";
    marks_ = base_ + "marks/";
    for (const std::string &d : {shared_, victim_, victim_ + "new/", marks_}) fs::create_directory(d);
    Own(victim_, kVictim, 0755);
    Own(victim_ + "new/", kVictim, 0755);
    Own(marks_, 0, 0777);
  }
  void TearDown() override {
    if (!immutable_.empty()) SetImmutable(immutable_, false);
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
    E2ETest::TearDown();
  }
  void Own(const std::string &path, uid_t uid, mode_t mode, gid_t gid = static_cast<gid_t>(-1)) {
    ASSERT_TRUE(GiveTo(path, uid, mode, gid)) << path << ": " << std::strerror(errno);
  }
  void Put(const std::string &path, const std::string &bytes, uid_t owner, mode_t mode) {
    WriteFile(path, bytes);
    Own(path, owner, mode);
  }
  // The folder the updater lies in, open to the stranger as `kind` says.
  void OpenTo(Shared kind) {
    switch (kind) {
      case Shared::WorldWritable: Own(shared_, kVictim, 0777); break;
      case Shared::GroupWritable: Own(shared_, kVictim, 0775, kStranger); break;
      case Shared::Sticky: Own(shared_, 0, 01777); break;
    }
  }
  // Runs body as the stranger; true when it says it did what it should.
  bool AsStranger(const std::function<bool()> &body) { return AsUser(kStranger, body); }
  // The victim's update, as a host that quits at once starts it.
  void RunVictim(const std::string &updater, const std::string &target,
                 const std::string &newFile) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(victim_.c_str()) != 0) _exit(122);
      BecomeUser(kVictim);
      std::vector<std::string> env;
      for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
      env.push_back("HOME=" + victim_);
      env.push_back("XDG_STATE_HOME=" + victim_ + "state");
      std::vector<char *> envp, argv;
      for (std::string &e : env) envp.push_back(&e[0]);
      envp.push_back(nullptr);
      std::vector<std::string> args = {host_, "quit", updater, target, newFile};
      for (std::string &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execve(host_.c_str(), argv.data(), envp.data());
      _exit(123);
    }
    ASSERT_TRUE(WaitForAllChildren(60)) << "the run did not end";
  }
  int Marks(const std::string &who) {
    int count = 0;
    for (const auto &entry : fs::directory_iterator(marks_))
      if (entry.path().filename().string().compare(0, who.size() + 1, who + ".") == 0) ++count;
    return count;
  }

  // The victim's updater in a folder of the given kind, the app and its
  // new version in the victim's own folder.
  void Lay(Shared kind) {
    target_ = victim_ + "app";
    OpenTo(kind);
    if (HasFatalFailure()) return;
    updater_ = Install(Tool::Updater, shared_);
    Own(updater_, kVictim, 0755);
    host_ = Install(Tool::TestHost, victim_);
    Own(host_, kVictim, 0755);
    Put(target_, Script(marks_, "old"), kVictim, 0755);
    Put(victim_ + "new/app", Script(marks_, "new"), kVictim, 0755);
  }

  // One planted row in a folder of the given kind.
  void PlantAndRun(Shared kind, Plant plant) {
    Lay(kind);
    if (HasFatalFailure()) return;
    const std::string updater = updater_, target = target_, newFile = victim_ + "new/app";
    const std::string oldBytes = Script(marks_, "old"), newBytes = Script(marks_, "new");
    const std::string privateFile = victim_ + "private.txt";
    Put(privateFile, "private\n", kVictim, 0600);
    const std::string updateLog = shared_ + "updatelog.txt", sharedLog = shared_ + "log.txt";
    const std::string tool = shared_ + "handle.exe";
    bool toolRows = plant == Plant::StrangersTool || plant == Plant::OwnToolInTheirReach;
    switch (plant) {
      case Plant::LinkAtUpdateLog:
      case Plant::LinkAtSharedLog: {
        const std::string at = plant == Plant::LinkAtUpdateLog ? updateLog : sharedLog;
        ASSERT_TRUE(AsStranger([&] { return symlink(privateFile.c_str(), at.c_str()) == 0; }));
        break;
      }
      case Plant::StrangersTool:
        ASSERT_TRUE(AsStranger([&] {
          std::ofstream(tool) << Script(marks_, "tool");
          return chmod(tool.c_str(), 0755) == 0;
        }));
        break;
      case Plant::OwnToolInTheirReach:
        Put(tool, Script(marks_, "tool"), kVictim, 0755);
        break;
    }
    // The tool is asked only when the target cannot be moved aside.
    if (toolRows) {
      ASSERT_TRUE(SetImmutable(target, true)) << "cannot make " << target << " immutable";
      immutable_ = target;
    }

    RunVictim(updater, target, newFile);
    if (HasFatalFailure()) return;

    EXPECT_EQ(ReadFile(privateFile), "private\n") << "the victim's private file was written";
    EXPECT_EQ(Marks("tool"), 0) << "a program others could change was run as the victim";
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, kVictim);
    EXPECT_EQ(ReadFile(target), toolRows ? oldBytes : newBytes) << "the application is not whole";
    EXPECT_EQ(Marks(toolRows ? "old" : "new"), 1) << "the application was not started again";
    if (plant == Plant::LinkAtUpdateLog) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(updateLog))) << "the planted link was replaced";
      return;
    }
    Lines log = UpdateLog(shared_);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
    if (toolRows) {
      EXPECT_NE(std::find_if(log.begin(), log.end(),
                             [](const std::string &line) {
                               return line.rfind("Cannot dump processes owning file: ", 0) == 0 &&
                                      line.find("I need 'handle.exe' to do that") != std::string::npos;
                             }),
                log.end())
          << ::testing::PrintToString(log);
    }
  }

  // The stranger's lock on `path` (flock: LOCK_SH or LOCK_EX) from before
  // the victim's run until its log ends, or 30 s at most; then the run.
  // Linux has no share modes, and a lock the updater honoured would let
  // anyone who can read the app or the log block its update.
  void LockAndRun(const std::string &path, int lock) {
    const std::string updateLog = shared_ + "updatelog.txt";
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t locker = fork();
    ASSERT_GE(locker, 0);
    if (locker == 0) {
      close(ready[0]);
      BecomeUser(kStranger);
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char answer = fd >= 0 && flock(fd, lock | LOCK_NB) == 0 ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1 || answer != 'y') _exit(1);
      close(ready[1]);
      for (int i = 0; i < 3000; ++i) {
        std::string text = BytesOf(updateLog);
        if (text.find("SUCCESS: Update complete.") != std::string::npos) break;
        usleep(10000);
      }
      _exit(0);
    }
    close(ready[1]);
    char answer = 'n';
    bool held = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    ASSERT_TRUE(held) << "the stranger could not lock " << path;
    RunVictim(updater_, target_, victim_ + "new/app");
  }

  std::string base_, shared_, victim_, marks_, host_, immutable_, updater_, target_;
};

class SharedFolderOnLinux : public SharedFolder,
                            public ::testing::WithParamInterface<std::tuple<Shared, PlantCase>> {};

TEST_P(SharedFolderOnLinux, NothingIsWrittenOrRunForTheStranger) {
  PlantAndRun(std::get<0>(GetParam()), std::get<1>(GetParam()).plant);
}

INSTANTIATE_TEST_SUITE_P(
    Shared, SharedFolderOnLinux,
    ::testing::Combine(::testing::Values(Shared::WorldWritable, Shared::GroupWritable,
                                         Shared::Sticky),
                       ::testing::ValuesIn(kPlants)),
    [](const ::testing::TestParamInfo<std::tuple<Shared, PlantCase>> &p) {
      return std::string(SharedName(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
    });

// A stranger who can read the app or the victim's log holds a lock on it,
// shared or exclusive, through the whole run: the update happens all the
// same, with every line of its log.
struct LockCase {
  const char *name;
  bool onLog;  // else on the app
  int lock;
};

const LockCase kLocks[] = {
    {"SharedLockOnTheApp", false, LOCK_SH},
    {"ExclusiveLockOnTheApp", false, LOCK_EX},
    {"SharedLockOnUpdateLog", true, LOCK_SH},
    {"ExclusiveLockOnUpdateLog", true, LOCK_EX},
};

class StrangersLockOnLinux : public SharedFolder,
                             public ::testing::WithParamInterface<std::tuple<Shared, LockCase>> {};

TEST_P(StrangersLockOnLinux, NeitherBlocksTheUpdateNorItsLog) {
  const LockCase &c = std::get<1>(GetParam());
  Lay(std::get<0>(GetParam()));
  if (HasFatalFailure()) return;
  const std::string updateLog = shared_ + "updatelog.txt";
  Put(updateLog, "before\r\n", kVictim, 0644);
  LockAndRun(c.onLog ? updateLog : target_, c.lock);
  if (HasFatalFailure()) return;

  EXPECT_EQ(ReadFile(target_), Script(marks_, "new")) << "the update did not happen";
  EXPECT_EQ(Marks("new"), 1) << "the new version was not started";
  EXPECT_EQ(Marks("old"), 0);
  Lines log = UpdateLog(shared_);
  ASSERT_GE(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log.front(), "RUNNING UPDATE") << "the log was not started afresh";
  EXPECT_EQ(log.back(), "SUCCESS: Update complete.");
  // The whole swap is logged: the move aside, the move into place and the
  // old file's deletion.
  auto logged = [&](const std::string &head) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string &l) { return l.rfind(head, 0) == 0; });
  };
  EXPECT_EQ(logged("SUCCESS: Renamed: " + target_ + " to " + victim_ + "000"), 1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(logged("SUCCESS: Renamed: " + victim_ + "new/app to: " + target_), 1);
  EXPECT_EQ(logged("SUCCESS: Deleted old file: " + victim_ + "000"), 1);
  EXPECT_EQ(logged("ERROR: Cant"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shared, StrangersLockOnLinux,
    ::testing::Combine(::testing::Values(Shared::WorldWritable, Shared::GroupWritable,
                                         Shared::Sticky),
                       ::testing::ValuesIn(kLocks)),
    [](const ::testing::TestParamInfo<std::tuple<Shared, LockCase>> &p) {
      return std::string(SharedName(std::get<0>(p.param))) + "_" + std::get<1>(p.param).name;
    });

// The sticky rows again with the kernel's own protection set each way: on,
// it refuses to follow another user's link there; off, only the updater's
// own care holds.  A machine-wide setting: registered RUN_SERIAL, and
// restored whatever happens.
class ProtectedSymlinksOnLinux
    : public SharedFolder,
      public ::testing::WithParamInterface<std::tuple<bool, PlantCase>> {
 protected:
  void SetUp() override {
    SharedFolder::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::ifstream in(kSetting);
    if (!(in >> before_)) GTEST_SKIP() << "no " << kSetting << " here";
    std::ofstream out(kSetting);
    if (!(out << (std::get<0>(GetParam()) ? "1\n" : "0\n")) || !out.flush())
      GTEST_SKIP() << "cannot change " << kSetting;
    changed_ = true;
  }
  void TearDown() override {
    if (changed_) std::ofstream(kSetting) << before_ << "\n";
    SharedFolder::TearDown();
  }
  static constexpr const char *kSetting = "/proc/sys/fs/protected_symlinks";
  std::string before_;
  bool changed_ = false;
};

TEST_P(ProtectedSymlinksOnLinux, NothingIsWrittenOrRunForTheStranger) {
  PlantAndRun(Shared::Sticky, std::get<1>(GetParam()).plant);
}

INSTANTIATE_TEST_SUITE_P(
    Shared, ProtectedSymlinksOnLinux,
    ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kPlants)),
    [](const ::testing::TestParamInfo<std::tuple<bool, PlantCase>> &p) {
      return std::string(std::get<0>(p.param) ? "On_" : "Off_") + std::get<1>(p.param).name;
    });

// ---- new files that are no plain file -------------------------------------

enum class Odd { Device, Fifo, Socket, Folder, LinkToAFile };

struct OddCase {
  const char *name;
  Odd odd;
};

class OddNewFileOnLinux : public E2ETest, public ::testing::WithParamInterface<OddCase> {};

// A device would be copied without end, a FIFO or a socket installed empty, a
// link installed as the link (pointing wherever its maker likes), a folder is
// no file: each is refused with the line of a new file that is not there,
// before anything moves, and the run ends.
TEST_P(OddNewFileOnLinux, IsRefusedBeforeAnythingMoves) {
  if (UnderWine()) GTEST_SKIP() << "the Linux backend's file kinds";
  const std::string updater = Install(Tool::Updater);
  const std::string target = Install(Tool::Recorder, Folder("app"), "app");
  const std::string oldBytes = ReadFile(target);
  const std::string privateFile = Dir() + "private.txt";
  WriteFile(privateFile, "private\n");
  // A socket's path must be short: the download folder lies in /tmp.
  char download[] = "/tmp/odd-new.XXXXXX";
  ASSERT_NE(mkdtemp(download), nullptr);
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeDownload{download};
  std::string newFile = std::string(download) + "/app";
  int listener = -1;
  switch (GetParam().odd) {
    case Odd::Device: newFile = "/dev/zero"; break;
    case Odd::Fifo: ASSERT_EQ(mkfifo(newFile.c_str(), 0666), 0); break;
    case Odd::Socket: {
      listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      ASSERT_LT(newFile.size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, newFile.c_str());
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      break;
    }
    case Odd::Folder: fs::create_directory(newFile); break;
    case Odd::LinkToAFile: ASSERT_EQ(symlink(privateFile.c_str(), newFile.c_str()), 0); break;
  }
  HostRun run = RunHost("quit", updater, {target, newFile});
  if (listener >= 0) close(listener);
  EXPECT_TRUE(run.ended);
  Lines log = UpdateLog();
  EXPECT_NE(std::find(log.begin(), log.end(), " ERROR: " + newFile + " does not exist."), log.end())
      << ::testing::PrintToString(log);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string &l) { return l.rfind("SUCCESS: Renamed", 0) == 0; }),
            0)
      << "something moved";
  EXPECT_EQ(ReadFile(target), oldBytes);
  EXPECT_EQ(ReadFile(privateFile), "private\n");
  EXPECT_EQ(Runs(target).size(), 1u) << "the application was not started again";
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(Dir() + "app"))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"app", "app.runs"})) << "a copy or an old file left";
}

INSTANTIATE_TEST_SUITE_P(Hostile, OddNewFileOnLinux,
                         ::testing::Values(OddCase{"Device", Odd::Device}, OddCase{"Fifo", Odd::Fifo},
                                           OddCase{"Socket", Odd::Socket},
                                           OddCase{"Folder", Odd::Folder},
                                           OddCase{"LinkToAFile", Odd::LinkToAFile}),
                         ByName());

}  // namespace shared_folder_test
}  // namespace e2e
