// A parent that is gone before the updater looks for it, while a process of
// the updater's own session has adopted it (Linux only: Windows never
// re-parents).  Linux hands the orphan to the nearest "child subreaper";
// taken for the parent, that adopter would be waited for 15 s and then
// killed, and in restart mode its executable started.
//
// The chain is built by hand so that the order of events is fixed, with no
// sleeps to win a race:
//
//   this test --fork--> C (subreaper) --fork--> H --fork+exec--> probe
//
// The probe announces itself from main (so all that runs before main has
// run), H then ends, C reaps H (so the probe is C's by now) and only then
// lets the probe look for its parent.  C reaps whatever it adopts and
// records it.  H either names itself in UPDATER_HOST, as a host does, and
// is then reported although it is gone; or it does not, and, as nothing
// else can prove it started the probe, no parent is reported at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace adoption_test {

struct AdoptionCase {
  const char *name;
  bool probeLeadsSession;  // setsid before exec
  bool hostNamesItself;    // UPDATER_HOST="<pid>:<start>"
};

void PrintTo(const AdoptionCase &c, std::ostream *os) { *os << c.name; }

void Nap() {
  timespec pause = {0, 2 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

bool Present(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Only system calls from here on in the forked processes.
void Append(int fd, const char *text) {
  (void)!write(fd, text, std::strlen(text));
}

// "UPDATER_HOST=<pid>:<start>" for this process, from its /proc stat.
bool NameSelf() {
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[1024];
  ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  const char *p = std::strrchr(stat, ')');
  for (int field = 2; p && field < 22; ++field) {
    p = std::strchr(p + 1, ' ');
  }
  if (!p) return false;
  char value[64];
  std::snprintf(value, sizeof value, "%ld:%llu", static_cast<long>(getpid()),
                std::strtoull(p + 1, nullptr, 10));
  return setenv("UPDATER_HOST", value, 1) == 0;
}

[[noreturn]] void RunH(const char *probe, char *const argv[], const char *started,
                       bool ownSession, bool nameSelf) {
  if (nameSelf ? !NameSelf() : unsetenv("UPDATER_HOST") != 0) _exit(8);
  pid_t u = fork();
  if (u == 0) {
    if (ownSession) setsid();
    execv(probe, argv);
    _exit(127);
  }
  if (u < 0) _exit(2);
  // Ends once the probe has reached main; a probe that died first fails it.
  for (int i = 0; i < 15000; ++i) {
    if (Present(started)) _exit(0);
    int status;
    if (waitpid(u, &status, WNOHANG) == u) _exit(3);
    Nap();
  }
  _exit(4);
}

[[noreturn]] void RunC(const char *probe, char *const argv[], const char *started,
                       const char *go, const char *record, bool ownSession, bool nameSelf) {
  alarm(120);  // bounds the whole chain should the probe hang
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(5);
  int out = open(record, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) _exit(6);
  pid_t h = fork();
  if (h == 0) RunH(probe, argv, started, ownSession, nameSelf);
  if (h < 0) _exit(7);
  char line[96];
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: nothing of ours is left
    }
    std::snprintf(line, sizeof line, "%s %ld %d\n", pid == h ? "H" : "adopted",
                  static_cast<long>(pid), status);
    Append(out, line);
    if (pid == h) close(open(go, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  close(out);
  _exit(0);
}

class AdoptionOnLinux : public E2ETest, public ::testing::WithParamInterface<AdoptionCase> {
 protected:
  void SetUp() override {
    if (UnderWine()) GTEST_SKIP() << "Windows never re-parents a process";
    E2ETest::SetUp();
    // The probe, built on the posix backend, works off this list as it starts.
    KeepStateInTestFolder();
  }
  void TearDown() override {
    if (UnderWine()) return;
    E2ETest::TearDown();
  }
};

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_P(AdoptionOnLinux, TheDeadParentIsReportedNotTheAdopter) {
  const AdoptionCase &c = GetParam();
  const std::string probe = Install(Tool::Probe);
  const std::string started = Dir() + "started", go = Dir() + "go", out = Dir() + "out",
                    record = Dir() + "adopter.txt";
  std::vector<std::string> args = {probe, "parent", started, go, out};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  std::fflush(nullptr);
  pid_t adopter = fork();
  ASSERT_GE(adopter, 0);
  if (adopter == 0)
    RunC(probe.c_str(), argv.data(), started.c_str(), go.c_str(), record.c_str(),
         c.probeLeadsSession, c.hostNamesItself);
  int status = 0;
  while (waitpid(adopter, &status, 0) < 0 && errno == EINTR) {
  }
  // Killed, the adopter leaves the probe running on: let it finish its run.
  for (int i = 0; i < 15000 && !Exists(out); ++i) Nap();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the adopter did not end by itself: status " << status
      << (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? " (killed by SIGKILL)" : "");

  // The adopter really adopted the probe: it reaped H, then the probe.
  const long probePid = std::atol(ReadFile(started).c_str());
  ASSERT_GT(probePid, 0) << "the probe never started";
  std::vector<std::string> reaped = SplitLines(ReadFile(record));
  ASSERT_GE(reaped.size(), 1u) << "the adopter reaped nothing";
  EXPECT_EQ(reaped.size(), 2u) << ReadFile(record);
  long h = 0, hStatus = -1, adopted = 0, adoptedStatus = -1;
  ASSERT_EQ(std::sscanf(reaped[0].c_str(), "H %ld %ld", &h, &hStatus), 2) << reaped[0];
  EXPECT_EQ(hStatus, 0) << "H did not see the probe start";
  if (reaped.size() > 1) {
    EXPECT_EQ(std::sscanf(reaped[1].c_str(), "adopted %ld %ld", &adopted, &adoptedStatus), 2)
        << reaped[1];
    EXPECT_EQ(adopted, probePid);
    EXPECT_EQ(adoptedStatus, 0);
  }

  // A named parent is H, which is gone; an anonymous one cannot be told from
  // the adopter, so there is none.  Either way nothing is waited for,
  // nothing killed.
  const std::string parent = c.hostNamesItself ? std::to_string(h) : "0";
  std::vector<std::string> result = SplitLines(ReadFile(out));
  ASSERT_EQ(result.size(), 3u) << ReadFile(out);
  EXPECT_EQ(result[0], parent) << "the adopter is " << adopter;
  EXPECT_NE(result[0], std::to_string(adopter)) << "the adopter was taken for the parent";
  EXPECT_EQ(result[1], "") << "a file name for a parent that is gone";
  EXPECT_EQ(result[2], "true");
  EXPECT_EQ(UpdateLog(), (std::vector<std::string>{
                             "ERROR: Unable to get parent process filename",
                             "SUCCESS: Process " + parent + " already dead."}));
}

INSTANTIATE_TEST_SUITE_P(Native, AdoptionOnLinux,
                         ::testing::Values(AdoptionCase{"SubreaperInTheSameSession", false, true},
                                           AdoptionCase{"UpdaterLeadsItsOwnSession", true, true},
                                           AdoptionCase{"AnonymousHostSameSession", false, false},
                                           AdoptionCase{"AnonymousHostOwnSession", true, false}),
                         ByName());

}  // namespace adoption_test
}  // namespace e2e
