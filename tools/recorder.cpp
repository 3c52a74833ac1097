// recorder: the application that a test has (re)started.  Each run appends
// one line to "<own executable path>.runs":
//
//   <pid> TAB <working directory> TAB <argument count> [TAB <argument>]...
//         TAB host=<state> TAB <platform field> LF
//
// The arguments are argv[1..] as the C runtime split them.  The state says
// whether the testhost that left its mark in the environment (TESTHOST_MARK)
// still ran when this program started: "alive", "gone", "none" (no mark) or
// "unknown"; so a test can see that the program was started only after its
// host had ended.  The platform field on Windows is "cmdline=" and the raw
// GetCommandLineA text, so a test can see what exactly the starter passed;
// on POSIX it is "fds=" and the descriptors the program found open at its
// start, each as "<fd> <target>" (the /proc/self/fd link), joined by '|':
// what a starter let it inherit.  The whole line goes out in one append so
// concurrent runs do not interleave.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <climits>
#include <dirent.h>
#include <unistd.h>
#endif

#include "tool_util.h"

#ifndef _WIN32
// Taken before anything else is opened, so only inherited descriptors show.
static std::string OpenDescriptors() {
  std::string list;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  int own = dirfd(dir);
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (!list.empty()) list += '|';
    list += entry->d_name;
    list += ' ';
    list += n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return list;
}
#endif

int main(int argc, char **argv) {
#ifndef _WIN32
  std::string fds = OpenDescriptors();
#endif
  std::string self = tool::SelfPath();
  if (self.empty()) return 1;
  std::string line = std::to_string(tool::OwnPid()) + '\t' + tool::CurrentDir() + '\t' +
                     std::to_string(argc - 1);
  for (int i = 1; i < argc; ++i) line += '\t' + std::string(argv[i]);
  line += "\thost=" + tool::HostState();
#ifdef _WIN32
  line += "\tcmdline=" + std::string(GetCommandLineA());
#else
  line += "\tfds=" + fds;
#endif
  return tool::AppendLine(self + ".runs", line) ? 0 : 1;
}
