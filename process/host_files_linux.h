// What a Linux process runs, read from /proc: the host's file of the parent
// proof, and the hosts that could not be proven, waited for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/platform.h"

// A file that a process runs: its executable, or a whole argument of its
// command line that names a regular file, resolved against the process's
// current folder (python3 app.py, node app.js, sh run.sh, mono App.exe).
struct HostFile {
  std::string path;  // the executable's as /proc links it; an argument's
                     // behind the process's folder, as both spell it
  dev_t device = 0;
  ino_t inode = 0;
  bool executable = false;
};
// The files pid runs, the executable first, then the arguments in their
// order; empty when its /proc entries cannot be read (another user's, as a
// rule).  Read at one moment: the pid is the process the caller means only
// if the caller holds it (a pidfd opened before) and finds it running after.
std::vector<HostFile> HostFiles(pid_t pid);
// The rest of pid's command line after its program's name, each argument
// whole; one that names a regular file is spelled as HostFiles spells it.
// The same caveat.
struct HostArgument {
  std::string text;
  bool file = false;
};
std::vector<HostArgument> HostArguments(pid_t pid);
// Whether one of the files pid runs is the regular file at path, by device
// and inode; the same caveat.
bool RunsFile(pid_t pid, const std::string &path);
// A handle that WaitForSingleObject sees signalled once no process of the
// user's own (real and effective user) other than the updater runs file,
// not counting any whose executable is the updater's; null when none runs
// now, or when file or the updater's own executable cannot be asked.
os::HANDLE OpenRunnersOf(const std::string &file);
