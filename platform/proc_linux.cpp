/*
 * Reads what Linux's /proc tells of processes, finds environment variables the case-blind Windows
 * way, and reads the monotonic clock. ReadProcStat chains ReadWholeFile into ParseProcStat. Runs
 * uses a pidfd when one is held; otherwise it falls back on ReadProcStat and compares the start in
 * ticks, so a reused pid reads as another process. OpenPidfd's -2 and -1 let a caller tell a
 * missing process apart from a kernel without pidfds.
 */
#include "platform/proc_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char **environ;

namespace proc {

bool ReadWholeFile(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  out->clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error gives false and end of file gives true, both after the descriptor is closed; on
    // error, out may keep a partial read.
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out->append(chunk, static_cast<std::size_t>(n));
  }
}

bool ParseProcStat(const std::string &text, ProcStat *out) {
  std::size_t open = text.find('(');
  // The last ')' ends comm, since comm may hold ')' itself: for "12 (a) b) S 1 ..." comm is "a)
  // b".
  std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  char *end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || pid <= 0) return false;
  out->pid = static_cast<pid_t>(pid);
  out->comm = text.substr(open + 1, close - open - 1);
  // Fields from 3 (state) on, split on blanks.
  std::vector<std::string> fields;
  std::size_t pos = close + 1;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\n') ++pos;
    if (pos > start) fields.push_back(text.substr(start, pos - start));
  }
  // fields[0] is stat field 3, so field N sits at index N-3: utime (14) at 11, stime (15) at 12,
  // threads (20) at 17, starttime (22) at 19; fewer than 20 fields would leave starttime out.
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  out->state = fields[0][0];
  out->ppid = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
  out->session = static_cast<pid_t>(std::strtol(fields[3].c_str(), nullptr, 10));
  out->utime = std::strtoull(fields[11].c_str(), nullptr, 10);
  out->stime = std::strtoull(fields[12].c_str(), nullptr, 10);
  out->threads = static_cast<unsigned>(std::strtoul(fields[17].c_str(), nullptr, 10));
  out->startTicks = std::strtoull(fields[19].c_str(), nullptr, 10);
  return true;
}

bool ReadProcStat(const std::string &procDir, ProcStat *out) {
  std::string text;
  return ReadWholeFile(procDir + "/stat", &text) && ParseProcStat(text, out);
}

bool ExecutablePath(const std::string &procDir, std::string *path) {
  std::string link = procDir + "/exe";
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    // readlink neither terminates nor reports a cut, so only a count below the buffer size proves
    // the whole target came back; otherwise the buffer doubles until it passes 1 << 20.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      path->assign(buffer.data(), static_cast<std::size_t>(n));
      break;
    }
    if (buffer.size() > 1 << 20) return false;
    buffer.resize(buffer.size() * 2);
  }
  static const char kDeleted[] = " (deleted)";
  const std::size_t tail = sizeof kDeleted - 1;
  struct stat st;
  // The tail is kept when a file by the full text exists, so a real name ending in " (deleted)"
  // stays whole.
  if (path->size() > tail && path->compare(path->size() - tail, tail, kDeleted) == 0 &&
      lstat(path->c_str(), &st) != 0)
    path->resize(path->size() - tail);
  return !path->empty();
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return fd;  // close-on-exec by nature
  // ESRCH is the only error read as a missing process.
  return errno == ESRCH ? -2 : -1;
#else
  (void)pid;
  return -1;
#endif
}

bool Runs(pid_t pid, int pidfd, unsigned long long startTicks) {
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    // A pidfd becomes readable once its process ends, so a zero-timeout poll that returns 0 means
    // it still runs; a poll error reads as ended.
    return poll(&p, 1, 0) == 0;
  }
  ProcStat stat;
  return ReadProcStat("/proc/" + std::to_string(pid), &stat) && stat.state != 'Z' &&
         stat.state != 'X' && stat.startTicks == startTicks;
}

std::vector<pid_t> OtherProcesses() {
  std::vector<pid_t> pids;
  DIR *all = opendir("/proc");
  if (all == nullptr) return pids;
  const pid_t self = getpid();
  while (dirent *entry = readdir(all)) {
    char *end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    // Only wholly numeric names count, so entries such as "self" are skipped.
    if (end != entry->d_name && *end == '\0' && number > 0 && number != self)
      pids.push_back(static_cast<pid_t>(number));
  }
  closedir(all);
  return pids;
}

const char *LookUp(const char *name) {
  // An exact-case match wins; otherwise the first entry in environ that matches case-blind is
  // taken.
  if (const char *value = std::getenv(name)) return value;
  std::size_t length = std::strlen(name);
  for (char **entry = environ; entry && *entry; ++entry)
    if (strncasecmp(*entry, name, length) == 0 && (*entry)[length] == '=')
      return *entry + length + 1;
  return nullptr;
}

long long MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds are cut, not rounded, to whole milliseconds.
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace proc
