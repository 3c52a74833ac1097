// tool_util.h: the pieces that the test and demo programs beside the updater
// all need: where the program lies, the current directory, one-line records,
// sleeping, and on Windows the command line and the start of a child.
// Header-only so that each tool stays one self-contained source.

#ifndef UPDATER_TOOLS_TOOL_UTIL_H
#define UPDATER_TOOLS_TOOL_UTIL_H

#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <fcntl.h>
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

// Nothing for ms <= 0 on POSIX; Windows takes ms as a DWORD, as Sleep does.
inline void SleepMs(long ms) {
#ifdef _WIN32
  Sleep(static_cast<DWORD>(ms));
#else
  while (ms > 0) {
    long step = ms > 1000 ? 1000 : ms;
    usleep(static_cast<useconds_t>(step) * 1000);
    ms -= step;
  }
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

// The file share flags named by letters of "rwd".
inline DWORD ShareMode(const std::string &letters) {
  return (letters.find('r') != std::string::npos ? FILE_SHARE_READ : 0) |
         (letters.find('w') != std::string::npos ? FILE_SHARE_WRITE : 0) |
         (letters.find('d') != std::string::npos ? FILE_SHARE_DELETE : 0);
}

// Starts line as CreateProcessA takes it, inheriting no handles, and does
// not wait.  On success the caller owns the process handle and the thread
// handle is closed already; otherwise error holds GetLastError().
inline bool StartCommandLine(const std::string &line, PROCESS_INFORMATION *pi, DWORD *error) {
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  std::memset(pi, 0, sizeof *pi);
  if (!CreateProcessA(NULL, buf.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, pi)) {
    *error = GetLastError();
    return false;
  }
  CloseHandle(pi->hThread);
  pi->hThread = NULL;
  return true;
}

#endif

}  // namespace tool

#endif
