// Another local user races the real updater for the target's name.
//
// The target lies in a sticky, world-writable folder, as in the system's
// temporary folder.  The updater runs as one unprivileged user (uid 4242),
// started by testhost, which quits; a program of a second user (uid 4243)
// waits for the target's name to come free between the two moves and puts
// its own file there.  Move 2 then fails, and so does the move back (the
// sticky bit keeps the victim from replacing the stranger's file).  The run
// must not start the stranger's file.  A shim preloaded into the updater
// holds the free moment open until the stranger has taken the name (5 s at
// most), so the stranger wins every run and the count means something.
//
// The control: move 2 fails (the shim refuses it) and the move back works;
// the old application must still be started.
//
// And the names beside the target: a stranger who has planted something at
// the staging name (a file, a link, a FIFO, a folder) neither blocks the
// update nor gets anything of theirs written, followed, removed or started;
// a new file of the stranger's goes in as a copy of the victim's own.
//
// Linux only, as root (setuid to the two users): skipped with a message
// elsewhere; under Wine there are no two users to switch between.
#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

extern char **environ;

namespace e2e {
namespace sticky_test {

namespace fs = std::filesystem;

const uid_t kVictim = 4242, kStranger = 4243;
// The shim makes the race the stranger's every time, and a run it is not
// fails the test, so a few runs prove as much as many: each is a whole
// update (about a third of a second idle, over a second loaded).
const int kRaces = 20, kControls = 10;

// A program that leaves one mark file named after itself, then ends.
std::string Script(const std::string &marks, const std::string &who) {
  return "#!/bin/sh\n: > '" + marks + who + ".'$$\n";
}

int CountMarks(const std::string &marks, const std::string &who) {
  int count = 0;
  for (const auto &entry : fs::directory_iterator(marks))
    if (entry.path().filename().string().compare(0, who.size() + 1, who + ".") == 0) ++count;
  return count;
}

struct Chown {
  static void To(const std::string &path, uid_t uid, mode_t mode) {
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
};

class StickyFolderOnLinux : public E2ETest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (UnderWine()) GTEST_SKIP() << "native only: Wine runs every program as one Linux user";
    if (geteuid() != 0) {
      if (const char *ci = std::getenv("CI"); ci && std::string(ci) == "true")
        FAIL() << "CI runs as root, and this test needs root to switch users";
      GTEST_SKIP() << "needs root: it runs the updater and a stranger as two other users";
    }
    // /tmp: world-traversable on every machine, unlike a build folder may be.
    char base[] = "/tmp/sticky-race.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = std::string(base) + "/";
    Chown::To(base_, 0, 0755);
    sticky_ = base_ + "shared/";
    marks_ = base_ + "marks/";
    victim_ = base_ + "victim/";
    for (const std::string &d : {sticky_, marks_, victim_}) fs::create_directory(d);
    Chown::To(sticky_, 0, 01777);
    Chown::To(marks_, 0, 0777);
    Chown::To(victim_, kVictim, 0755);
    // Across file systems the new file comes from tmpfs.
    if (GetParam()) {
      char shm[] = "/dev/shm/sticky-race.XXXXXX";
      ASSERT_NE(mkdtemp(shm), nullptr) << "no /dev/shm";
      download_ = std::string(shm) + "/";
    } else {
      download_ = base_ + "download/";
      fs::create_directory(download_);
    }
    Chown::To(download_, kVictim, 0755);
    updater_ = Install(Tool::Updater, victim_);
    host_ = Install(Tool::TestHost, victim_);
    target_ = sticky_ + "app";
    newFile_ = download_ + "app";
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
    if (GetParam() && !download_.empty()) fs::remove_all(download_, ec);
    E2ETest::TearDown();
  }

  void Put(const std::string &path, const std::string &bytes, uid_t owner) {
    WriteFile(path, bytes);
    Chown::To(path, owner, 0755);
  }
  // A fresh world for one run: the victim's old and new application, and
  // nothing else in the shared folder.
  void Arrange() {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(sticky_)) fs::remove_all(entry.path(), ec);
    for (const auto &entry : fs::directory_iterator(marks_)) fs::remove_all(entry.path(), ec);
    Put(target_, Script(marks_, "old"), kVictim);
    Put(newFile_, Script(marks_, "new"), kVictim);
  }
  // The stranger: its program ready under a name of its own, it takes the
  // target's name the moment that name is free.
  pid_t StartStranger() {
    pid_t pid = fork();
    if (pid != 0) return pid;
    BecomeUser(kStranger);
    std::string side = sticky_ + ".stranger";
    std::string bytes = Script(marks_, "stranger");
    int fd = open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      _exit(121);
    close(fd);
    for (int i = 0; i < 100000; ++i) {  // 20 s at most
      if (link(side.c_str(), target_.c_str()) == 0) {
        unlink(side.c_str());
        _exit(0);
      }
      usleep(200);
    }
    _exit(1);
  }
  // The victim's update: testhost quits at once and leaves the updater.
  enum class Fault { PauseAside, RefuseMove2, None };
  void RunVictim(Fault fault) {
    pid_t pid = fork();
    if (pid != 0) {
      ASSERT_GT(pid, 0);
      return;
    }
    if (chdir(victim_.c_str()) != 0) _exit(122);
    BecomeUser(kVictim);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 &&
          std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
        env.push_back(*e);
    env.push_back("HOME=" + victim_);
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    env.push_back(std::string("LD_PRELOAD=") + E2E_ASIDE_PAUSE);
    if (fault != Fault::None)
      env.push_back(fault == Fault::PauseAside ? "ASIDE_PAUSE_MS=5000" : "ASIDE_REFUSE_NOREPLACE=1");
    std::vector<char *> envp, argv;
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = {host_, "quit", updater_, target_, newFile_};
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execve(host_.c_str(), argv.data(), envp.data());
    _exit(123);
  }
  std::vector<std::string> VictimLog() { return UpdateLog(victim_); }

  std::string base_, sticky_, marks_, victim_, download_, updater_, host_, target_, newFile_;
};

TEST_P(StickyFolderOnLinux, AStrangersFileAtTheTargetIsNeverStarted) {
  int strangerStarts = 0, strangerWins = 0, oldStarts = 0, badLogs = 0;
  for (int run = 0; run < kRaces; ++run) {
    Arrange();
    if (HasFatalFailure()) return;
    pid_t stranger = StartStranger();
    ASSERT_GT(stranger, 0);
    RunVictim(Fault::PauseAside);
    ASSERT_TRUE(WaitForAllChildren(60)) << "run " << run << " did not end";
    strangerStarts += CountMarks(marks_, "stranger");
    oldStarts += CountMarks(marks_, "old");
    if (ReadFile(target_) == Script(marks_, "stranger")) ++strangerWins;
    std::vector<std::string> log = VictimLog();
    // The run still closes as every failed update does.
    if (log.size() < 3 || log[log.size() - 3] != " Update failed - attempting restart of original app." ||
        log[log.size() - 2] != " Starting: " + target_ || log.back() != "SUCCESS: Update complete.") {
      if (++badLogs == 1) ADD_FAILURE() << "run " << run << ": " << ::testing::PrintToString(log);
    }
  }
  std::printf("sticky folder race (%s): the stranger took the name in %d of %d runs; "
              "its file was started %d times, the old application %d times\n",
              GetParam() ? "across file systems" : "one file system", strangerWins, kRaces,
              strangerStarts, oldStarts);
  EXPECT_EQ(strangerWins, kRaces) << "the race was not run: the count proves nothing";
  EXPECT_EQ(strangerStarts, 0);
  EXPECT_EQ(oldStarts, 0) << "the old file was not at the target";
  EXPECT_EQ(badLogs, 0);
}

TEST_P(StickyFolderOnLinux, AFailedMove2WithTheOldFileBackStartsTheOldApplication) {
  int oldStarts = 0, otherStarts = 0;
  for (int run = 0; run < kControls; ++run) {
    Arrange();
    if (HasFatalFailure()) return;
    RunVictim(Fault::RefuseMove2);
    ASSERT_TRUE(WaitForAllChildren(60)) << "run " << run << " did not end";
    oldStarts += CountMarks(marks_, "old");
    otherStarts += CountMarks(marks_, "new") + CountMarks(marks_, "stranger");
    EXPECT_EQ(ReadFile(target_), Script(marks_, "old"));
    std::vector<std::string> log = VictimLog();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[log.size() - 4], "ERROR: Cant rename: " + newFile_ + " to: " + target_);
    EXPECT_EQ(log[log.size() - 3], " Update failed - attempting restart of original app.");
  }
  std::printf("control (%s): the old application was started %d times in %d runs\n",
              GetParam() ? "across file systems" : "one file system", oldStarts, kControls);
  EXPECT_EQ(oldStarts, kControls);
  EXPECT_EQ(otherStarts, 0);
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(sticky_))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"app"}) << "no staging copy or old file left over";
}

struct Planted {
  const char *what;
  // Makes path as the stranger; true when done.
  bool (*plant)(const std::string &path, const std::string &sticky);
};

bool PlantFile(const std::string &path, const std::string &) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  bool ok = fd >= 0 && write(fd, "planted", 7) == 7;
  if (fd >= 0) close(fd);
  return ok;
}
bool PlantLinkToTheirs(const std::string &path, const std::string &sticky) {
  return PlantFile(sticky + ".theirs", sticky) && symlink((sticky + ".theirs").c_str(), path.c_str()) == 0;
}
bool PlantLinkToNothing(const std::string &path, const std::string &sticky) {
  return symlink((sticky + ".nothing-yet").c_str(), path.c_str()) == 0;
}
bool PlantFifo(const std::string &path, const std::string &) { return mkfifo(path.c_str(), 0666) == 0; }
bool PlantFolder(const std::string &path, const std::string &) { return mkdir(path.c_str(), 0777) == 0; }

const Planted kPlanted[] = {
    {"a file", PlantFile},
    {"a link to a file of theirs", PlantLinkToTheirs},
    {"a link to nothing yet", PlantLinkToNothing},
    {"a FIFO", PlantFifo},
    {"a folder open to all", PlantFolder},
};

// What stands at a path, told apart well enough to see any change.
std::string Shape(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "absent";
  std::string shape = std::to_string(st.st_ino) + " uid " + std::to_string(st.st_uid) + " mode " +
                      std::to_string(st.st_mode) + " size " + std::to_string(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    char target[512];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    shape += " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return shape;
}

// Across file systems the copy is made because a rename cannot take the new
// file there; on one file system because the new file is the stranger's.
TEST_P(StickyFolderOnLinux, APlantedStagingNameIsPassedOverAndLeftAlone) {
  const std::string staging = sticky_ + "~app.updater-staging";
  for (const Planted &p : kPlanted) {
    SCOPED_TRACE(p.what);
    Arrange();
    if (HasFatalFailure()) return;
    if (!GetParam()) Chown::To(newFile_, kStranger, 0755);
    pid_t planter = fork();
    if (planter == 0) {
      BecomeUser(kStranger);
      _exit(p.plant(staging, sticky_) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(planter, &status, 0), planter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger could not plant it";
    const std::string before = Shape(staging), theirs = Shape(sticky_ + ".theirs");
    RunVictim(Fault::None);
    ASSERT_TRUE(WaitForAllChildren(60));
    std::vector<std::string> log = VictimLog();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "SUCCESS: Renamed: " + newFile_ + " to: " + target_),
              log.end())
        << ::testing::PrintToString(log);
    EXPECT_EQ(ReadFile(target_), Script(marks_, "new"));
    struct stat st;
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kVictim) << "the installed program is the victim's own";
    EXPECT_EQ(Shape(staging), before) << "what the stranger planted was changed";
    EXPECT_EQ(Shape(sticky_ + ".theirs"), theirs);
    EXPECT_EQ(Shape(sticky_ + ".nothing-yet"), "absent") << "the link was followed";
    EXPECT_EQ(CountMarks(marks_, "stranger"), 0);
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(sticky_)) {
      const std::string name = entry.path().filename().string();
      if (name != "app" && name != "~app.updater-staging" && name != ".theirs") left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "a copy or an old file left over";
  }
}

// A new file that the victim cannot even read: no flush, no copy, nothing
// moves, and the line of a new file that cannot be put at the target.
TEST_P(StickyFolderOnLinux, AnUnreadableNewFileIsNotInstalled) {
  Arrange();
  if (HasFatalFailure()) return;
  Chown::To(newFile_, kStranger, 0400);
  RunVictim(Fault::None);
  ASSERT_TRUE(WaitForAllChildren(60));
  std::vector<std::string> log = VictimLog();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[log.size() - 4], "ERROR: Cant rename: " + newFile_ + " to: " + target_);
  EXPECT_EQ(log[log.size() - 3], " Update failed - attempting restart of original app.");
  EXPECT_EQ(ReadFile(target_), Script(marks_, "old"));
  EXPECT_EQ(CountMarks(marks_, "old"), 1);
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(sticky_))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"app"});
}

INSTANTIATE_TEST_SUITE_P(Sticky, StickyFolderOnLinux, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "AcrossFileSystems" : "OneFileSystem");
                         });

}  // namespace sticky_test
}  // namespace e2e
