// What Linux's /proc tells of a process, this process's environment, and
// the monotonic clock, read by the posix backend and by the logic's Linux
// files alike.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace proc {

// The fields of /proc/<pid>/stat that are read here.  comm may hold
// blanks and ')', so the fields after it are found from the last ')'.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
  unsigned long long utime = 0, stime = 0;
  unsigned threads = 0;
  unsigned long long startTicks = 0;
};
bool ParseProcStat(const std::string &text, ProcStat *out);
bool ReadProcStat(const std::string &procDir, ProcStat *out);
bool ReadWholeFile(const std::string &path, std::string *out);
// The target of /proc/<x>/exe; a " (deleted)" tail is dropped when the link
// text itself names nothing, for then it is the path the file had.
bool ExecutablePath(const std::string &procDir, std::string *path);
// A pidfd for pid, which makes a wait exact and immune to pid reuse; -2
// when no such process exists, -1 when the kernel has no pidfds (before
// 5.3) or refuses one for another reason.
int OpenPidfd(pid_t pid);
// Whether the process held since its pidfd was opened (or, without one,
// the pid with that start in clock ticks) still runs: the pidfd is not
// readable; without one, its /proc entry is there, is no zombie, and
// started then.
bool Runs(pid_t pid, int pidfd, unsigned long long startTicks);
// The processes /proc lists now, this one left out.
std::vector<pid_t> OtherProcesses();
// An environment variable as Windows finds it: the exact name first, then
// any spelling, since Windows names are case-blind.  Null when unset.
const char *LookUp(const char *name);
// Milliseconds on CLOCK_MONOTONIC: the backend's waits and GetTickCount,
// and the logic's own waits, read the same clock.
long long MonotonicMs();


}  // namespace proc
