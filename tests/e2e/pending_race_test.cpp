// Another local user races the real updater for the user's deletion list.
//
// The victim (uid 4242) keeps its state folder ($XDG_STATE_HOME) inside a
// folder that a second user (the stranger, uid 4243) owns.  The list's
// folder there is the victim's own and no one else's, but the stranger may
// rename it: in a loop, it moves the folder away, puts a link to a folder
// of the victim's in its place (one that holds a file named as the list),
// and moves the folder back.  Meanwhile the victim updates a read-only
// application (which cannot be deleted at once, so each run puts the old
// version on the list, and the next works it off): each run checks the
// list's folder and then opens the lock, the list and its replacement.  A
// run that reached them by path after the check would follow the link and
// write the list's text, its lock or its replacement into the victim's
// folder.  After every run the victim's folder must be exactly as it was.
//
// Linux only, as root (setuid to the two users): skipped with a message
// elsewhere, a failure where CI=true; under Wine there are no two users.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

extern char **environ;

namespace e2e {
namespace pending_race_test {

namespace fs = std::filesystem;

const unsigned kVictim = 4242, kStranger = 4243;
// 300 runs in all, in parts of 10: each part is a case of its own, and ctest
// runs them ten cases to a test, three tests side by side rather than one
// of a minute and more (tests/e2e/CMakeLists.txt, E2E_SPLIT).
const int kParts = 30, kRunsPerPart = 10;
const char kVictimsBytes[] = "the victim's own file, named as the list\n";

struct Shape {
  std::string bytes;
  ino_t inode = 0;
  uid_t uid = 0;
  mode_t mode = 0;
  bool operator==(const Shape &o) const {
    return bytes == o.bytes && inode == o.inode && uid == o.uid && mode == o.mode;
  }
};

Shape ShapeOf(const std::string &path) {
  Shape s;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return s;
  s.bytes = BytesOf(path);
  s.inode = st.st_ino;
  s.uid = st.st_uid;
  s.mode = st.st_mode;
  return s;
}

std::set<std::string> Names(const std::string &folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename());
  return names;
}

class PendingListRaceOnLinux : public E2ETest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (UnderWine()) GTEST_SKIP() << "native only: Wine runs every program as one Linux user";
    if (CannotSwitchUsers()) GTEST_SKIP() << "needs root: it runs the updater and a stranger as two users";
    // /tmp: world-traversable on every machine, unlike a build folder may be.
    char base[] = "/tmp/pending-race.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = std::string(base) + "/";
    ASSERT_TRUE(GiveTo(base_, 0, 0755));
    app_ = base_ + "app/";
    download_ = base_ + "download/";
    home_ = base_ + "home/";
    keep_ = home_ + "keep";
    shared_ = base_ + "shared/";
    for (const std::string &d : {app_, download_, home_, keep_, shared_}) fs::create_directory(d);
    for (const std::string &d : {app_, download_, home_}) ASSERT_TRUE(GiveTo(d, kVictim, 0755));
    ASSERT_TRUE(GiveTo(keep_, kVictim, 0700));
    // Open to all, as a shared temporary folder is; its owner may rename
    // what anyone put there.
    ASSERT_TRUE(GiveTo(shared_, kStranger, 01777));
    WriteFile(keep_ + "/pending-deletions", kVictimsBytes);
    ASSERT_TRUE(GiveTo(keep_ + "/pending-deletions", kVictim, 0600));
    updater_ = Install(Tool::Updater, app_);
    host_ = Install(Tool::TestHost, app_);
    for (const std::string &tool : {updater_, host_}) ASSERT_TRUE(GiveTo(tool, kVictim, 0755));
    target_ = app_ + "app";
    newFile_ = download_ + "app";
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
    E2ETest::TearDown();
  }

  // The stranger: until `stop` stands, the list's folder moved away, a link
  // to the victim's folder put at its name, the link taken away and the
  // folder moved back.  It writes how many links it put in place.
  pid_t StartStranger(const std::string &stop, const std::string &count) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    BecomeUser(kStranger);
    const std::string folder = shared_ + "updater";
    long swaps = 0;
    struct stat st;
    for (long i = 0; stat(stop.c_str(), &st) != 0; ++i) {
      // A fresh name each time: the victim may make the folder anew while
      // its name is free, and then the one moved away cannot go back.
      const std::string aside = shared_ + "aside." + std::to_string(i);
      if (rename(folder.c_str(), aside.c_str()) != 0) {
        usleep(100);
        continue;
      }
      if (symlink(keep_.c_str(), folder.c_str()) == 0) {
        ++swaps;
        unlink(folder.c_str());
      }
      rename(aside.c_str(), folder.c_str());
    }
    const std::string text = std::to_string(swaps);
    int fd = open(count.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      _exit(1);
    close(fd);
    _exit(0);
  }

  // One update as the victim: testhost starts the updater and quits.  A
  // process of root's reaps both (it is their subreaper), so that waiting
  // for it waits for the whole run, and for nothing of the stranger's.
  pid_t StartVictimRun() {
    pid_t reaper = fork();
    if (reaper != 0) return reaper;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(124);
    pid_t host = fork();
    if (host == 0) {
      if (chdir(app_.c_str()) != 0) _exit(122);
      BecomeUser(kVictim);
      std::vector<std::string> env;
      for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0)
          env.push_back(*e);
      env.push_back("HOME=" + home_);
      env.push_back("XDG_STATE_HOME=" + shared_);
      std::vector<char *> envp, argv;
      for (std::string &e : env) envp.push_back(&e[0]);
      envp.push_back(nullptr);
      std::vector<std::string> args = {host_, "quit", updater_, target_, newFile_};
      for (std::string &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execve(host_.c_str(), argv.data(), envp.data());
      _exit(123);
    }
    int status = 0;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
    _exit(host > 0 ? 0 : 125);
  }

  // The application, read-only: the old version cannot be deleted at once
  // and goes on the list.
  void Arrange(int run) {
    const std::string v = "#!/bin/sh\n# version " + std::to_string(run) + "\n";
    for (const auto &[path, bytes] : {std::pair<std::string, std::string>{target_, v + "old\n"},
                                      {newFile_, v + "new\n"}}) {
      fs::remove(path);
      WriteFile(path, bytes);
      ASSERT_TRUE(GiveTo(path, kVictim, path == target_ ? 0555 : 0755));
    }
  }

  std::string base_, app_, download_, home_, keep_, shared_, updater_, host_, target_, newFile_;
};

TEST_P(PendingListRaceOnLinux, TheVictimsFilesBehindALinkAreNeverTouched) {
  Shape before = ShapeOf(keep_ + "/pending-deletions");
  const std::set<std::string> names = {"pending-deletions"};
  const std::string stop = base_ + "stop", count = shared_ + "swaps";
  const pid_t stranger = StartStranger(stop, count);
  ASSERT_GT(stranger, 0);
  int changed = 0, updated = 0;
  for (int run = 0; run < kRunsPerPart; ++run) {
    Arrange(run);
    if (HasFatalFailure()) break;
    const pid_t victim = StartVictimRun();
    ASSERT_GT(victim, 0);
    int status = 0;
    ASSERT_EQ(waitpid(victim, &status, 0), victim);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ": " << status;
    if (BytesOf(target_).find("new\n") != std::string::npos) ++updated;
    const Shape after = ShapeOf(keep_ + "/pending-deletions");
    const std::set<std::string> now = Names(keep_);
    if (!(after == before) || now != names) {
      ++changed;
      ADD_FAILURE() << "run " << run << ": the victim's folder holds "
                    << ::testing::PrintToString(now) << ", its file \"" << after.bytes
                    << "\" mode " << std::oct << after.mode << std::dec << " inode " << after.inode;
      // Put back, so that each run is judged on its own.
      for (const std::string &name : now)
        if (name != "pending-deletions") fs::remove(keep_ + "/" + name);
      fs::remove(keep_ + "/pending-deletions");
      WriteFile(keep_ + "/pending-deletions", kVictimsBytes);
      GiveTo(keep_ + "/pending-deletions", kVictim, 0600);
      before = ShapeOf(keep_ + "/pending-deletions");
    }
  }
  WriteFile(stop, "");
  int status = 0;
  ASSERT_EQ(waitpid(stranger, &status, 0), stranger);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const long swaps = std::atol(BytesOf(count).c_str());
  std::printf("part %d: %d of %d runs changed the victim's folder; %d updated; %ld links put\n",
              GetParam(), changed, kRunsPerPart, updated, swaps);
  EXPECT_EQ(changed, 0);
  // The race took place, and the runs did their work beside it.
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(updated, kRunsPerPart);
}

INSTANTIATE_TEST_SUITE_P(Stranger, PendingListRaceOnLinux, ::testing::Range(1, kParts + 1));

}  // namespace pending_race_test
}  // namespace e2e
