// A member of the user's group writes the update log, and no run is kept
// out for it.
//
// The user (uid 4242) works with umask 002, as many distributions set for
// a user's own group: the update log is then 0664, and a member of that
// group (uid 4245, in group 4244, the user's primary group here) may write
// it.  The member touches the log in a loop while the user's runs go: a
// run that took the log's last write as another run's work would count as
// busy and do nothing.  Each run must go on (20 of 20).  The control: a run
// started before another and held until that one has ended (a slow start)
// is still busy, beside the same member.
//
// Linux only, as root (setuid to the two users): skipped with a message
// elsewhere, a failure where CI=true; under Wine there are no two users.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

extern char **environ;

namespace e2e {
namespace group_log_test {

namespace fs = std::filesystem;

const unsigned kUser = 4242, kGroup = 4244, kMember = 4245;
const int kRuns = 20;

// The user with the group as its primary group, and umask 002.
void BecomeTheUser() {
  umask(002);
  if (setgroups(0, nullptr) != 0 || setgid(kGroup) != 0 || setuid(kUser) != 0) _exit(120);
}

class GroupLogOnLinux : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (UnderWine()) GTEST_SKIP() << "native only: Wine runs every program as one Linux user";
    if (CannotSwitchUsers()) GTEST_SKIP() << "needs root: it runs the updater and a group member as two users";
    char base[] = "/tmp/group-log.XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = std::string(base) + "/";
    ASSERT_TRUE(GiveTo(base_, 0, 0755));
    app_ = base_ + "app/";
    fs::create_directory(app_);
    ASSERT_TRUE(GiveTo(app_, kUser, 0755, kGroup));
    updater_ = Install(Tool::Updater, app_);
    host_ = Install(Tool::TestHost, app_);
    target_ = app_ + "app";
    WriteFile(target_, "#!/bin/sh\nexit 0\n");
    for (const std::string &f : {updater_, host_, target_}) ASSERT_TRUE(GiveTo(f, kUser, 0755, kGroup));
    log_ = app_ + "updatelog.txt";
    busy_ = app_ + "updatelog.busy.txt";
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
    E2ETest::TearDown();
  }

  // The member: until `stop` stands, the log's times set to now, again and
  // again.  It writes how many touches took.
  pid_t StartMember(const std::string &stop, const std::string &count) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    const gid_t groups[] = {kGroup};
    if (setgroups(1, groups) != 0 || setgid(kMember) != 0 || setuid(kMember) != 0) _exit(120);
    long touches = 0;
    struct stat st;
    while (stat(stop.c_str(), &st) != 0)
      if (utimensat(AT_FDCWD, log_.c_str(), nullptr, 0) == 0) ++touches;
    const std::string text = std::to_string(touches);
    int fd = open(count.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      _exit(1);
    close(fd);
    _exit(0);
  }

  [[noreturn]] void ExecAsUser(std::vector<std::string> args) {
    if (chdir(app_.c_str()) != 0) _exit(122);
    BecomeTheUser();
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(123);
  }

  // One restart as the user: testhost starts the updater and quits.  A
  // process of root's reaps both (it is their subreaper), so that waiting
  // for it waits for the whole run, and for nothing of the member's.
  void Run() {
    pid_t reaper = fork();
    if (reaper == 0) {
      if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(124);
      if (fork() == 0) ExecAsUser({host_, "quit", updater_, "RESTART", target_});
      int status = 0;
      while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
      }
      _exit(0);
    }
    ASSERT_GT(reaper, 0);
    int status = 0;
    ASSERT_EQ(waitpid(reaper, &status, 0), reaper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string base_, app_, updater_, host_, target_, log_, busy_;
};

TEST_F(GroupLogOnLinux, AMemberWritingTheLogMakesNoRunBusy) {
  Run();  // the log made as the user makes it, 0664
  if (HasFatalFailure()) return;
  struct stat st;
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0664u) << "the log as umask 002 makes it";
  ASSERT_EQ(st.st_gid, kGroup);
  const std::string stop = base_ + "stop", count = base_ + "touches";
  ASSERT_TRUE(GiveTo(base_, 0, 0777));  // the member's count and the stop
  const pid_t member = StartMember(stop, count);
  ASSERT_GT(member, 0);
  int busy = 0;
  for (int run = 0; run < kRuns; ++run) {
    fs::remove(busy_);
    Run();
    if (HasFatalFailure()) break;
    if (fs::exists(busy_)) ++busy;
  }

  // The control: a run started now and held stopped until another run has
  // done its work and ended reaches the lock late, and is busy.
  fs::remove(busy_);
  pid_t late = fork();
  if (late == 0) {
    raise(SIGSTOP);
    ExecAsUser({updater_, "RESTART", target_});
  }
  ASSERT_GT(late, 0);
  int status = 0;
  ASSERT_EQ(waitpid(late, &status, WUNTRACED), late);
  ASSERT_TRUE(WIFSTOPPED(status));
  Run();
  const bool firstBusy = fs::exists(busy_);
  kill(late, SIGCONT);
  ASSERT_EQ(waitpid(late, &status, 0), late);
  const bool lateBusy = fs::exists(busy_);

  WriteFile(stop, "");
  ASSERT_EQ(waitpid(member, &status, 0), member);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const long touches = std::atol(BytesOf(count).c_str());
  std::printf("%d of %d runs busy beside a member who touched the log %ld times; the late run %s\n",
              busy, kRuns, touches, lateBusy ? "busy" : "not busy");
  EXPECT_EQ(busy, 0);
  EXPECT_GT(touches, 0) << "the member never wrote the log";
  EXPECT_FALSE(firstBusy) << "the control's first run";
  EXPECT_TRUE(lateBusy) << "a run that reached the lock after another run's work went on";
}

}  // namespace group_log_test
}  // namespace e2e
