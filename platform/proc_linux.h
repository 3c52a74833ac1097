// What Linux's /proc tells of a process, read by the posix backend and by
// the logic's Linux files alike.
#pragma once

#include <sys/types.h>

#include <string>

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


}  // namespace proc
