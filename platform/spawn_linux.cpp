#include "platform/spawn_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace spawn {

std::string OnPath(const std::string &name) {
  if (name.find('/') != std::string::npos) return name;
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
}

namespace {

// The pipe through which a child tells why it could not run the program,
// both ends above the standard descriptors and closed on exec; 0, or
// -errno.
int OpenReportPipe(int report[2]) {
  if (pipe2(report, O_CLOEXEC) != 0) return -errno;
  for (int i = 0; i < 2; ++i)
    if (report[i] < 3) {  // keep clear of the standard descriptors
      int moved = fcntl(report[i], F_DUPFD_CLOEXEC, 3);
      close(report[i]);
      report[i] = moved;
    }
  if (report[0] < 0 || report[1] < 0) {
    int saved = errno;
    if (report[0] >= 0) close(report[0]);
    if (report[1] >= 0) close(report[1]);
    return -saved;
  }
  return 0;
}

// The child, after fork: only async-signal-safe calls.  Every signal at
// its default and none blocked, the session and the standard descriptors
// as launch asks, nothing else of ours open, then the program; its errno
// down the report pipe when any of it fails.
[[noreturn]] void RunChild(const Launch &launch, char *const argv[], int reportFd, long openMax) {
  int fail = 0;
  struct sigaction plain;
  std::memset(&plain, 0, sizeof plain);
  plain.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (launch.detach) {
    // A new session, and a grandchild that init adopts: the program is
    // neither waited for nor left a zombie.
    setsid();
    pid_t grandchild = fork();
    if (grandchild < 0) {
      fail = errno;
      (void)!write(reportFd, &fail, sizeof fail);
      _exit(127);
    }
    if (grandchild > 0) _exit(0);
  } else if (launch.session) {
    setsid();
  }
  if (launch.setStdio) {
    int high[3];
    for (int i = 0; i < 3; ++i) {
      int source = launch.stdio[i] >= 0 ? launch.stdio[i] : open("/dev/null", O_RDWR | O_CLOEXEC);
      high[i] = source < 0 ? -1 : fcntl(source, F_DUPFD_CLOEXEC, 3);
      if (high[i] < 0) fail = errno;
    }
    for (int i = 0; i < 3 && !fail; ++i)
      if (dup2(high[i], i) < 0) fail = errno;
  }
  if (!fail && !launch.directory.empty() && chdir(launch.directory.c_str()) != 0) fail = errno;
  if (!fail) {
    // Nothing of ours but the standard descriptors reaches the program.
    bool closed = false;
#ifdef SYS_close_range
    closed = (reportFd == 3 || syscall(SYS_close_range, 3, reportFd - 1, 0) == 0) &&
             syscall(SYS_close_range, reportFd + 1, ~0U, 0) == 0;
#endif
    if (!closed)
      for (int fd = 3; fd < openMax; ++fd)
        if (fd != reportFd) close(fd);
    execve(launch.program.c_str(), argv, environ);
    fail = errno;
  }
  (void)!write(reportFd, &fail, sizeof fail);
  _exit(127);
}

}  // namespace

pid_t Start(const Launch &launch) {
  std::vector<char *> argv;
  for (const std::string &arg : launch.args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  long openMax = sysconf(_SC_OPEN_MAX);
  if (openMax < 0 || openMax > 65536) openMax = 65536;

  int report[2];
  if (const int opened = OpenReportPipe(report)) return opened;
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(report[0]);
    close(report[1]);
    return -saved;
  }
  if (pid == 0) RunChild(launch, argv.data(), report[1], openMax);
  close(report[1]);
  int error = 0;
  ssize_t n;
  do n = read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (launch.detach || n == static_cast<ssize_t>(sizeof error)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (n == static_cast<ssize_t>(sizeof error)) return -(error ? error : EIO);
  return launch.detach ? 1 : pid;
}

// A name too long or a loop of links can never resolve, which is what
// "path not found" tells a caller.
std::intptr_t ShellErrorCode(int error) {
  switch (error) {
    case ENOENT: return 2;                                    // SE_ERR_FNF
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return 3;    // SE_ERR_PNF
    case ENOEXEC: case ELIBBAD: case EISDIR: return 11;       // ERROR_BAD_FORMAT
    case ETXTBSY: return 26;                                  // SE_ERR_SHARE
    case ENOMEM: case E2BIG: case EAGAIN: case EMFILE: case ENFILE: return 8;  // SE_ERR_OOM
    default: return 5;                                        // SE_ERR_ACCESSDENIED
  }
}

}  // namespace spawn
