// pid_reuse: makes the updater's parent end and hands its pid to an
// unrelated process before the updater looks for its parent, and reports
// what the updater (the probe's "parent" operation, the same hand-over) did.
// Linux only; run as pid 1 of a fresh pid namespace, where pids can be
// steered through /proc/sys/kernel/ns_last_pid:
//
//   unshare --pid --fork --mount-proc pid_reuse PROBE DIR RUNS
//
// Each run: P names itself in UPDATER_HOST and starts the probe; once the
// probe has reached main, P ends and is reaped; Q, an unrelated process,
// is then forked onto P's pid (checked); then the probe looks.  The probe
// must report P's id as a parent that is gone, with no file name, and
// must leave Q alone.  A probe that has not answered within 3 s is waiting
// for Q: it is counted and killed.
//
// Prints "reused R wrong W of N" (R: runs whose pid really was reused, W:
// runs in which the probe did not report the dead P, named no file and
// found it ended, or harmed Q).  Exit code 0 when R = N and W = 0, 1
// otherwise, 2 on a usage or set-up error.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tool_util.h"

namespace {

using tool::Exists;
using tool::ReadAll;
using tool::SleepMs;

bool SetLastPid(pid_t pid) {
  int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text = std::to_string(pid);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Reaps whatever has ended (pid 1 adopts every orphan of the namespace).
void ReapAll() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pid_reuse PROBE DIR RUNS\n");
    return 2;
  }
  if (getpid() != 1) {
    std::fprintf(stderr, "pid_reuse: not pid 1 of a pid namespace\n");
    return 2;
  }
  const std::string probe = argv[1];
  std::string dir = argv[2];
  if (dir.back() != '/') dir += '/';
  const int runs = std::atoi(argv[3]);
  int reused = 0, wrong = 0;
  for (int run = 0; run < runs; ++run) {
    const std::string started = dir + "started", go = dir + "go", out = dir + "out";
    for (const std::string &f : {started, go, out}) unlink(f.c_str());
    std::fflush(nullptr);
    pid_t p = fork();
    if (p < 0) return 2;
    if (p == 0) {
      std::string stat = ReadAll("/proc/self/stat");
      std::size_t at = stat.rfind(')');
      for (int field = 2; at != std::string::npos && field < 22; ++field)
        at = stat.find(' ', at + 1);
      if (at == std::string::npos) _exit(3);
      std::string value = std::to_string(getpid()) + ":" +
                          std::to_string(std::strtoull(&stat[at + 1], nullptr, 10));
      setenv("UPDATER_HOST", value.c_str(), 1);
      pid_t u = fork();
      if (u == 0) {
        const char *args[] = {probe.c_str(), "parent", started.c_str(), go.c_str(), out.c_str(),
                              nullptr};
        execv(args[0], const_cast<char **>(args));
        _exit(127);
      }
      for (int i = 0; i < 10000 && !Exists(started); ++i) SleepMs(1);
      _exit(0);
    }
    int status;
    while (waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    // Seen by P as soon as it exists; its pid may follow a moment later.
    std::string text;
    for (int i = 0; i < 3000 && (text = ReadAll(started)).find('\n') == std::string::npos; ++i)
      SleepMs(1);
    long probePid = std::atol(text.c_str());
    if (probePid <= 0) {
      std::fprintf(stderr, "pid_reuse: run %d: the probe did not start\n", run);
      return 2;
    }
    // P is reaped: its pid is free.  Q takes it.
    pid_t q = -1;
    if (SetLastPid(p - 1)) {
      q = fork();
      if (q == 0) {
        for (;;) pause();
      }
    }
    if (q == p) ++reused;
    { std::ofstream(go.c_str()) << ""; }
    // The answer counts once the probe has ended, its file written whole.
    bool answered = false;
    for (int i = 0; i < 3000 && !answered; ++i) {
      int probeStatus;
      answered = waitpid(static_cast<pid_t>(probePid), &probeStatus, WNOHANG) == probePid;
      if (!answered) SleepMs(1);
    }
    // Whether the probe left Q running and took only the dead P.
    bool qAlive = q > 0 && waitpid(q, nullptr, WNOHANG) == 0;
    std::string expected = std::to_string(p) + "\n\ntrue\n";
    bool right = answered && ReadAll(out) == expected && (q <= 0 || qAlive);
    if (q == p && !right) {
      ++wrong;
      std::fprintf(stderr, "run %d: pid %d reused; probe %s: %s\n", run, static_cast<int>(p),
                   answered ? "answered" : "did not answer", ReadAll(out).c_str());
    }
    if (!answered) {
      kill(static_cast<pid_t>(probePid), SIGKILL);
      waitpid(static_cast<pid_t>(probePid), nullptr, 0);
    }
    if (q > 0) {
      kill(q, SIGKILL);
      waitpid(q, nullptr, 0);
    }
    ReapAll();
  }
  std::printf("reused %d wrong %d of %d\n", reused, wrong, runs);
  return reused == runs && wrong == 0 ? 0 : 1;
}
