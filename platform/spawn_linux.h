// A program started on Linux: by the posix backend's shell "open" and by
// the logic's Linux files that start a program with a list of arguments.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace spawn {

// A name without a slash, looked for along PATH as Windows searches its
// path for a program named without a folder (empty when none is found); a
// name with one is itself.
std::string OnPath(const std::string &name);

struct Launch {
  std::string program;  // what execve gets
  std::vector<std::string> args;
  bool setStdio = false;        // else 0, 1 and 2 stay as they are
  int stdio[3] = {-1, -1, -1};  // -1: /dev/null
  bool detach = false;          // a grandchild that init adopts
  bool session = false;         // a session of its own, still our child
  std::string directory;        // the program's current folder; empty: ours
};

// Forks and execs, the signals back at their defaults and nothing of ours
// but the standard descriptors passed on.  Gives the child's pid (1 for a
// detached one, whose pid is not ours to know), or -errno when the program
// could not be started: a failed exec is reported through a close-on-exec
// pipe, so the answer is known before this returns.
pid_t Start(const Launch &launch);

// The code the shell's "open" gives for an errno of the lookup or the exec.
std::intptr_t ShellErrorCode(int error);

}  // namespace spawn
