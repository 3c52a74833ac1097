// tool_util.h: the pieces that the test and demo programs beside the updater
// all need: where the program lies, the current directory, one-line records,
// sleeping, a host's mark and whether that host still runs, and on Windows
// the command line and the start of a child.
// Header-only so that each tool stays one self-contained source.

#ifndef UPDATER_TOOLS_TOOL_UTIL_H
#define UPDATER_TOOLS_TOOL_UTIL_H

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tool {

// The program's own executable; empty when it cannot be told.
inline std::string SelfPath() {
#ifdef _WIN32
  char buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(NULL, buf, sizeof buf);
  return std::string(buf, n);
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
#endif
}

// The folder part of path with its trailing separator; empty for a bare name.
inline std::string DirOf(const std::string &path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// Empty when it cannot be told.
inline std::string CurrentDir() {
#ifdef _WIN32
  char buf[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  // A longer path returns the size it would need, not what it wrote.
  return n < sizeof buf ? std::string(buf, n) : std::string();
#else
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
#endif
}

inline long OwnPid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

// Appends line and LF in one write to the end of the file, which it creates
// if need be, so that records of programs running at once never interleave.
inline bool AppendLine(const std::string &path, const std::string &line) {
  std::string bytes = line + '\n';
#ifdef _WIN32
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
  CloseHandle(h);
  return ok && written == bytes.size();
#else
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ssize_t w = write(fd, bytes.data(), bytes.size());
  close(fd);
  return w == static_cast<ssize_t>(bytes.size());
#endif
}

// Nothing for ms <= 0 on POSIX, where a signal does not cut the sleep
// short; Windows takes ms as a DWORD, as Sleep does.
inline void SleepMs(long ms) {
#ifdef _WIN32
  Sleep(static_cast<DWORD>(ms));
#else
  if (ms <= 0) return;
  timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
#endif
}

// Whether anything (a file, a folder) stands at path.
inline bool Exists(const std::string &path) {
#ifdef _WIN32
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return stat(path.c_str(), &st) == 0;
#endif
}

// The whole file; empty when it cannot be read.
inline std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The variable in which a host leaves its mark, "<pid> <start time>", for
// what it starts, and through the updater what that starts in turn.
const char kHostMarkVariable[] = "TESTHOST_MARK";

#ifndef _WIN32
// Field 3 (state) and field 22 (start time in clock ticks) of a process's
// stat line; false when the process is not there.  The name in field 2 may
// hold blanks and ')', so the fields are counted from the last ')'.
inline bool ProcStat(const std::string &pid, char *state, unsigned long long *start) {
  std::string path = "/proc/" + pid + "/stat";
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  int readError = std::ferror(f) ? errno : 0;
  std::fclose(f);
  buf[n] = '\0';
  const char *close = std::strrchr(buf, ')');
  if (!close) {
    // A process that ends while its stat is read leaves ESRCH.
    errno = readError ? readError : EINVAL;
    return false;
  }
  // After ") ": state is field 3; the start time is 19 fields further on.
  const char *p = close + 2;
  *state = *p;
  for (int field = 3; field < 22 && p; ++field) {
    p = std::strchr(p, ' ');
    if (p) ++p;
  }
  if (!p) {
    errno = EINVAL;
    return false;
  }
  *start = std::strtoull(p, nullptr, 10);
  return true;
}
#endif

#ifdef _WIN32
inline unsigned long long Ticks(const FILETIME &time) {
  return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
#endif

// This process's mark: its pid and its start time, which tells it apart
// from a later process that gets the same pid.
inline std::string OwnHostMark() {
  unsigned long long start;
#ifdef _WIN32
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) return "";
  start = Ticks(creation);
#else
  char state;
  if (!ProcStat(std::to_string(OwnPid()), &state, &start)) return "";
#endif
  return std::to_string(OwnPid()) + ' ' + std::to_string(start);
}

// Whether the process of the mark in the host mark variable runs: "alive",
// "gone" (ended, even if not yet reaped, or its pid now another process's),
// "none" when no mark was passed, "unknown" when it cannot be told.
inline std::string HostState() {
  const char *mark = std::getenv(kHostMarkVariable);
  if (!mark || !*mark) return "none";
  char *end = nullptr;
  unsigned long pid = std::strtoul(mark, &end, 10);
  if (end == mark || *end != ' ') return "unknown";
  unsigned long long start = std::strtoull(end + 1, nullptr, 10);
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER ? "gone" : "unknown";
  FILETIME creation, exit, kernel, user;
  std::string state = "unknown";
  if (GetProcessTimes(h, &creation, &exit, &kernel, &user)) {
    if (Ticks(creation) != start) {
      state = "gone";
    } else {
      DWORD wait = WaitForSingleObject(h, 0);
      state = wait == WAIT_OBJECT_0 ? "gone" : wait == WAIT_TIMEOUT ? "alive" : "unknown";
    }
  }
  CloseHandle(h);
  return state;
#else
  char state;
  unsigned long long started;
  if (!ProcStat(std::to_string(pid), &state, &started))
    return errno == ENOENT || errno == ESRCH ? "gone" : "unknown";
  if (started != start || state == 'Z' || state == 'X') return "gone";
  return "alive";
#endif
}

#ifdef _WIN32

// The updater's splitting knows no escapes, so a word is only ever wrapped.
inline std::string QuoteWord(const std::string &w) {
  if (w.empty() || w.find_first_of(" \t") != std::string::npos) return "\"" + w + "\"";
  return w;
}

inline std::string CommandLine(const std::vector<std::string> &words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) line += ' ';
    line += QuoteWord(words[i]);
  }
  return line;
}

// The file share flags named by letters of "rwd"; an "i" among them asks a
// holder on Linux to pin the file too (Pin below) and means nothing here.
inline DWORD ShareMode(const std::string &letters) {
  return (letters.find('r') != std::string::npos ? FILE_SHARE_READ : 0) |
         (letters.find('w') != std::string::npos ? FILE_SHARE_WRITE : 0) |
         (letters.find('d') != std::string::npos ? FILE_SHARE_DELETE : 0);
}

// Starts line as CreateProcessA takes it, inheriting no handles, in folder
// (the caller's current one when empty), and does not wait.  On success the
// caller owns the process handle and the thread handle is closed already;
// otherwise error holds GetLastError().
// Suspended, the child's thread handle stays in pi->hThread for the caller
// to resume and close.
inline bool StartCommandLine(const std::string &line, PROCESS_INFORMATION *pi, DWORD *error,
                             const std::string &folder = std::string(), bool suspended = false) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  std::memset(pi, 0, sizeof *pi);
  if (!CreateProcessA(NULL, buf.data(), NULL, NULL, FALSE, suspended ? CREATE_SUSPENDED : 0, NULL,
                      folder.empty() ? NULL : folder.c_str(), &si, pi)) {
    *error = GetLastError();
    return false;
  }
  if (suspended) return true;
  CloseHandle(pi->hThread);
  pi->hThread = NULL;
  return true;
}

#endif

#ifndef _WIN32
// Linux honours no one's lock on the updater's files, so a holder that must
// keep a file where it is (as a Windows handle without FILE_SHARE_DELETE
// does) makes it immutable while it holds it: no move, no deletion, no
// write, whoever asks.  Needs CAP_LINUX_IMMUTABLE (root) and a file system
// that keeps the flag (ext4, xfs, btrfs; not tmpfs).
inline bool Pin(int fd, bool on) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}
#endif

}  // namespace tool

#endif
