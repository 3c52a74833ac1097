// recorder: the application that a test has (re)started.  Each run appends
// one line to "<own executable path>.runs":
//
//   <pid> TAB <working directory> TAB <argument count> [TAB <argument>]... LF
//
// The arguments are argv[1..] as the C runtime split them.  On Windows the
// line ends with one more field, "cmdline=" and the raw GetCommandLineA text,
// so a test can see what exactly the starter passed.  On POSIX it ends with
// "fds=" and the descriptors the program found open at its start, each as
// "<fd> <target>" (the /proc/self/fd link), joined by '|': what a starter
// let it inherit.  The whole line goes out in one append so concurrent runs
// do not interleave.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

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
  std::string self, cwd, line;
#ifndef _WIN32
  std::string fds = OpenDescriptors();
#endif
#ifdef _WIN32
  char buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(NULL, buf, sizeof buf);
  self.assign(buf, n);
  n = GetCurrentDirectoryA(sizeof buf, buf);
  cwd.assign(buf, n);
  line = std::to_string(GetCurrentProcessId());
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return 1;
  self.assign(buf, static_cast<size_t>(n));
  if (getcwd(buf, sizeof buf)) cwd = buf;
  line = std::to_string(getpid());
#endif
  line += '\t' + cwd + '\t' + std::to_string(argc - 1);
  for (int i = 1; i < argc; ++i) line += '\t' + std::string(argv[i]);
#ifdef _WIN32
  line += "\tcmdline=" + std::string(GetCommandLineA());
#else
  line += "\tfds=" + fds;
#endif
  line += '\n';

  std::string record = self + ".runs";
#ifdef _WIN32
  HANDLE h = CreateFileA(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  BOOL ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, NULL);
  CloseHandle(h);
  return ok && written == line.size() ? 0 : 1;
#else
  int fd = open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  ssize_t w = write(fd, line.data(), line.size());
  close(fd);
  return w == static_cast<ssize_t>(line.size()) ? 0 : 1;
#endif
}
