// bench_reap: runs a command as a child subreaper and accounts for every
// process of the run.
//
//   bench_reap [-t SECONDS] REPORT PROGRAM [ARGS...]
//
// PROGRAM runs in a session of its own (as an application started from a
// desktop).  Whatever it starts and leaves behind when its parent ends is
// adopted here, so the reaper sees the end of every process of the run and
// returns once none is left.  REPORT gets one line per reaped process:
//
//   <pid> <comm> <end ns> <wait status> <peak RSS KiB> <user us> <system us>
//
// <end ns> is CLOCK_REALTIME when the reaper saw the process end (waitid
// with WNOWAIT, before it is reaped, so that /proc still names it); the
// peak RSS and the CPU times are the kernel's rusage of that process alone
// (ru_maxrss is the process's high-water mark, VmHWM).
//
// Exit code: 0 when everything ended; 3 when SECONDS (default 60) ran out
// first; 2 on a usage error.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long NowNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::string Comm(pid_t pid) {
  char path[64], name[64] = {};
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  ssize_t n = read(fd, name, sizeof name - 1);
  close(fd);
  std::string text(name, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char &c : text)
    if (c == ' ' || c == '\t') c = '_';
  return text.empty() ? "?" : text;
}

void OnAlarm(int) {}

}  // namespace

int main(int argc, char **argv) {
  int seconds = 60, at = 1;
  if (argc > 2 && std::strcmp(argv[1], "-t") == 0) {
    seconds = std::atoi(argv[2]);
    at = 3;
  }
  if (argc - at < 2) {
    std::fprintf(stderr, "usage: bench_reap [-t SECONDS] REPORT PROGRAM [ARGS...]\n");
    return 2;
  }
  FILE *report = std::fopen(argv[at], "w");
  if (!report) return 2;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("prctl");
    return 2;
  }
  pid_t main = fork();
  if (main == 0) {
    setsid();
    execvp(argv[at + 1], argv + at + 1);
    _exit(127);
  }
  struct sigaction alarmAction;
  std::memset(&alarmAction, 0, sizeof alarmAction);
  alarmAction.sa_handler = OnAlarm;
  sigaction(SIGALRM, &alarmAction, nullptr);
  alarm(static_cast<unsigned>(seconds));
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == ECHILD) break;
      std::fprintf(report, "timeout\n");
      std::fclose(report);
      return 3;
    }
    long long end = NowNs();
    pid_t pid = info.si_pid;
    std::string comm = Comm(pid);
    int status = 0;
    rusage usage;
    std::memset(&usage, 0, sizeof usage);
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    std::fprintf(report, "%d %s %lld %d %ld %lld %lld\n", static_cast<int>(pid), comm.c_str(), end,
                 status, usage.ru_maxrss,
                 static_cast<long long>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec,
                 static_cast<long long>(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec);
  }
  std::fclose(report);
  return 0;
}
