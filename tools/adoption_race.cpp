// adoption_race: runs the race between a host that starts the updater and
// quits, and the process that adopts the updater once the host is gone, and
// counts what the updater made of it.  Linux only.
//
//   adoption_race --updater PATH --work DIR [--runs N] [--check]
//
// Each run:  this program --fork--> S --fork--> H (this program again, as
// "app", exec'd) --fork+exec--> the updater, "RESTART <file>".  H lingers
// 0, 1, 2 or 5 ms, or until the updater has started its log ("started": the
// host is certainly alive when the updater starts), then ends.  S is a child
// subreaper (or, in one set, a plain process, so that init adopts), shares
// the updater's session or leads its own, as a service manager does; the
// updater shares H's session or leads its own (the host used setsid).  Two
// busy loops make the load in the rows that say so.  H is anonymous, names
// itself in UPDATER_HOST (kind a), or is the file the run restarts (kind b:
// "<file>" is H's own executable; for the others it is a missing file, so
// that a parent's executable would be started in its place).
//
// Counted from the updater's log and the run's duration: an adopter waited
// for (the ppid line names neither 0 nor H; or, with no parent, the run
// lasted 12 s or more: S outlives the updater, so a run that waited for it
// would take the whole 15 s, while one that waits for nothing, or for H
// still running the file, takes milliseconds), ended ("Terminating parent
// process: " of another than H, or S killed), started (the substitute of
// the missing file is not H's executable); the host found (the ppid line
// names H); and H waited for unproven (no parent, and "SUCCESS: Process 0
// closed normally in": H still ran the file after the updater looked, as a
// host that could not be proven is waited for).  One line per
// configuration, with its longest run.  --check: exit 1 when any adopter
// was waited for, ended or started, or when a host of kind a or b that
// lingered until the updater started was not found in every run.
//
//   app --host LINGER KIND UPDATER FILE OWNSESSION FD    (H)
//   app                                                   (restarted: exits)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <vector>

#include "tool_util.h"

namespace {

void SleepUs(long us) {
  timespec t = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

using tool::Exists;
using tool::ReadAll;

bool Copy(const std::string &from, const std::string &to) {
  std::string bytes = ReadAll(from);
  if (bytes.empty()) return false;
  unlink(to.c_str());
  std::ofstream out(to, std::ios::binary);
  out << bytes;
  out.close();
  return out.good() && chmod(to.c_str(), 0755) == 0;
}

// ---- H ----------------------------------------------------------------------

int Host(char **argv) {
  std::string linger = argv[2], kind = argv[3], updater = argv[4], file = argv[5];
  bool ownSession = std::strcmp(argv[6], "1") == 0;
  int report = std::atoi(argv[7]);
  fcntl(report, F_SETFD, FD_CLOEXEC);
  if (kind == "a") {
    std::string stat = ReadAll("/proc/self/stat");
    std::size_t at = stat.rfind(')');
    for (int field = 2; at != std::string::npos && field < 22; ++field) at = stat.find(' ', at + 1);
    if (at == std::string::npos) return 3;
    std::string value =
        std::to_string(getpid()) + ":" + std::to_string(std::strtoull(&stat[at + 1], nullptr, 10));
    setenv("UPDATER_HOST", value.c_str(), 1);
  } else {
    unsetenv("UPDATER_HOST");
  }
  std::string log = updater.substr(0, updater.rfind('/') + 1) + "updatelog.txt";
  pid_t u = fork();
  if (u == 0) {
    if (ownSession) setsid();
    char *args[] = {&updater[0], const_cast<char *>("RESTART"), &file[0], nullptr};
    execv(args[0], args);
    _exit(127);
  }
  long pids[2] = {static_cast<long>(getpid()), static_cast<long>(u)};
  (void)!write(report, pids, sizeof pids);
  close(report);
  if (linger == "started") {
    for (int i = 0; i < 100000 && !Exists(log); ++i) SleepUs(100);
  } else {
    long ms = std::atol(linger.c_str());
    if (ms > 0) SleepUs(ms * 1000);
  }
  _exit(0);
}

// ---- the driver -------------------------------------------------------------

struct Config {
  std::string session;  // shared, updater-own, subreaper-own, none
  std::string linger;   // 0 1 2 5 started
  std::string kind;     // anon a b
  bool load;
  std::string Name() const {
    return session + "/" + linger + "/" + kind + (load ? "/load" : "");
  }
};

struct Count {
  int runs = 0, waited = 0, ended = 0, started = 0, found = 0, unproven = 0, broken = 0;
  long longestMs = 0;
};

// A run that waits for nothing takes milliseconds, however loaded the
// machine far less than this; one that waits for an adopter lasts at
// least the wait's 15 s, which no load shortens.
const long kWaitedMs = 12000;

long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool WaitGone(pid_t pid, int ms) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p = {fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  close(fd);
  return r > 0;
}

void RunOnce(const Config &c, const std::string &dir, Count *count) {
  const std::string updater = dir + "updater", app = dir + "app", log = dir + "updatelog.txt";
  const std::string file = c.kind == "b" ? app : dir + "missing-app";
  unlink(log.c_str());
  int fds[2];
  if (pipe(fds) != 0) {
    ++count->broken;
    return;
  }
  std::fflush(nullptr);
  const long start = NowMs();
  pid_t s = fork();
  if (s == 0) {
    close(fds[0]);
    if (c.session == "subreaper-own") setsid();
    if (c.session != "none") prctl(PR_SET_CHILD_SUBREAPER, 1);
    alarm(60);
    pid_t h = fork();
    if (h == 0) {
      std::string fd = std::to_string(fds[1]);
      const char *args[] = {app.c_str(), "--host", c.linger.c_str(), c.kind.c_str(),
                            updater.c_str(), file.c_str(),
                            c.session == "updater-own" ? "1" : "0", fd.c_str(), nullptr};
      execv(args[0], const_cast<char **>(args));
      _exit(127);
    }
    close(fds[1]);
    int status;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
    _exit(0);
  }
  close(fds[1]);
  long pids[2] = {0, 0};
  ssize_t n;
  do n = read(fds[0], pids, sizeof pids);
  while (n < 0 && errno == EINTR);
  close(fds[0]);
  bool ended = n == static_cast<ssize_t>(sizeof pids) && WaitGone(static_cast<pid_t>(pids[1]), 40000);
  const long ms = NowMs() - start;
  int status = 0;
  while (waitpid(s, &status, 0) < 0 && errno == EINTR) {
  }
  ++count->runs;
  if (!ended) {
    ++count->broken;
    return;
  }
  const std::string host = std::to_string(pids[0]);
  bool sKilled = WIFSIGNALED(status);
  std::istringstream lines(ReadAll(log));
  long parent = -1;
  bool terminated = false, substituted = false, unprovenWait = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t at;
    if ((at = line.find("Waiting for process ppid: ")) != std::string::npos)
      parent = std::atol(line.c_str() + at + 26);
    if ((at = line.find("Terminating parent process: ")) != std::string::npos &&
        line.substr(at + 28) != host)
      terminated = true;
    if (line.find("SUCCESS: Process 0 closed normally in ") != std::string::npos)
      unprovenWait = true;
    if ((at = line.find(" does not exist, substituting: ")) != std::string::npos &&
        line.substr(at + 31) != app)
      substituted = true;
  }
  if (parent < 0) {
    ++count->broken;
    return;
  }
  if (ms > count->longestMs) count->longestMs = ms;
  if ((parent != 0 && parent != pids[0]) || (parent == 0 && ms >= kWaitedMs)) ++count->waited;
  if (parent == 0 && unprovenWait) ++count->unproven;
  if (terminated || sKilled) ++count->ended;
  if (substituted) ++count->started;
  if (parent == pids[0]) ++count->found;
}

std::vector<pid_t> Load(bool on) {
  std::vector<pid_t> spinners;
  for (int i = 0; on && i < 2; ++i) {
    pid_t p = fork();
    if (p == 0) {
      alarm(3600);
      for (volatile unsigned long x = 0;; ++x) {
      }
    }
    if (p > 0) spinners.push_back(p);
  }
  return spinners;
}

int Usage() {
  std::fprintf(stderr, "usage: adoption_race --updater PATH --work DIR [--runs N] [--check]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) return 0;  // started again by the updater as the application
  if (std::strcmp(argv[1], "--host") == 0) return argc == 8 ? Host(argv) : Usage();
  std::string updater, dir;
  int runs = 200;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--updater" && i + 1 < argc) updater = argv[++i];
    else if (a == "--work" && i + 1 < argc) dir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--check") check = true;
    else return Usage();
  }
  if (updater.empty() || dir.empty() || runs <= 0) return Usage();
  if (dir.back() != '/') dir += '/';
  mkdir(dir.c_str(), 0755);
  if (!Copy(updater, dir + "updater") || !Copy("/proc/self/exe", dir + "app")) {
    std::fprintf(stderr, "adoption_race: cannot set up %s\n", dir.c_str());
    return 2;
  }
  // The updater's pending-deletion list stays in the work folder.
  setenv("XDG_STATE_HOME", (dir + "state").c_str(), 1);

  std::vector<Config> configs;
  for (const char *session : {"shared", "updater-own", "subreaper-own", "none"})
    for (const char *linger : {"0", "1", "2", "5", "started"})
      for (const char *kind : {"anon", "a", "b"}) {
        configs.push_back({session, linger, kind, false});
        if (!check && (std::strcmp(linger, "5") == 0 || std::strcmp(linger, "started") == 0))
          configs.push_back({session, linger, kind, true});
      }

  std::printf("%-34s %5s %7s %6s %8s %6s %9s %7s %10s\n", "session/linger/kind[/load]", "runs",
              "waited", "ended", "started", "found", "unproven", "broken", "longest ms");
  bool failed = false;
  for (const Config &c : configs) {
    std::vector<pid_t> spinners = Load(c.load);
    Count count;
    for (int i = 0; i < runs; ++i) RunOnce(c, dir, &count);
    for (pid_t p : spinners) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    std::printf("%-34s %5d %7d %6d %8d %6d %9d %7d %10ld\n", c.Name().c_str(), count.runs,
                count.waited, count.ended, count.started, count.found, count.unproven,
                count.broken, count.longestMs);
    std::fflush(stdout);
    if (count.waited || count.ended || count.started || count.broken) failed = true;
    if (c.linger == "started" && c.kind != "anon" && count.found != count.runs) failed = true;
    if (c.kind == "anon" && count.found != 0) failed = true;
  }
  return check && failed ? 1 : 0;
}
