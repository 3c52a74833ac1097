// bench_floor: the least a hand-over can do, for the updater to be compared
// with.  Started by bench_host in the updater's place and with its command
// line:
//
//   bench_floor TARGET NEW        waits for the host, moves TARGET aside,
//                                 NEW into its place, deletes the old file,
//                                 starts TARGET
//   bench_floor RESTART FILE      waits for the host, starts FILE
//
// It makes the same calls as the updater for these steps and nothing else:
// no log, no parent lookup, no checks.  Everything that can be done before
// the host ends (the temporary name, opening the host) is.  On Windows:
// MoveFileExA, MoveFileA, DeleteFileA, ShellExecuteA("open").  On Linux the
// calls the posix backend makes for them: rename, renameat2 with
// RENAME_NOREPLACE, unlink, and its detached launch (stat and access checks,
// a close-on-exec report pipe, fork, signal reset, setsid, a second fork,
// /dev/null on 0-2, close_range, execve).  The host is the process whose id
// bench_host puts in BENCH_HOST_PID; it is waited for with one blocking wait
// (Linux: poll on a pidfd; Windows: WaitForSingleObject, INFINITE).
//
// With BENCH_FLOOR_DURABLE in the environment it is the durable floor: the
// least that also survives a power cut at any moment, so only the fsyncs
// that guarantee needs, after the wait as the updater must: fsync of the new
// file and of its folder (the host flushed neither its bytes nor its name)
// before the renames, fsync of the target's folder after them (and of the
// new file's folder when the file left another folder), before the old file
// goes.
//
// Afterwards "floorlog.txt" beside it says "waited" (the host was still
// running when the wait began) or "not-waited", and "ok" or "failed".  When
// the environment holds BENCH_FLOOR_NOTICE, the line "closed" goes to
// "floorlog.txt" first, right after the wait: the least a program can do to
// show that it noticed the end of its host, for an observer to time.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

#include "platform/spawn_linux.h"
#endif

namespace {

std::string DirOf(const std::string &path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

void Note(const std::string &text) {
#ifdef _WIN32
  char self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
  std::string path = DirOf(std::string(self, n)) + "floorlog.txt";
#else
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  std::string path = DirOf(std::string(self, n > 0 ? n : 0)) + "floorlog.txt";
#endif
  FILE *f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::fprintf(f, "%s\n", text.c_str());
  std::fclose(f);
}

#ifndef _WIN32
bool SyncPath(const std::string &path, bool folder) {
  int fd = open(path.empty() ? "." : path.c_str(),
                O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// The posix backend's detached launch: the same code.
bool Launch(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
    return false;
  spawn::Launch launch;
  launch.program = path;
  launch.args = {path};
  launch.detach = true;
  launch.setStdio = true;
  return spawn::Start(launch) > 0;
}
#endif

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::string first = argv[1], second = argv[2];
  bool restart = first == "RESTART";
  std::string temp = DirOf(first) + "000bench.tmp";
  const char *host = std::getenv("BENCH_HOST_PID");
  long hostPid = host ? std::atol(host) : 0;
  bool waited = false, ok = true;

#ifdef _WIN32
  HANDLE process = hostPid > 0 ? OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(hostPid)) : NULL;
  if (process != NULL) {
    waited = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
  if (std::getenv("BENCH_FLOOR_NOTICE")) Note("closed");
  std::string start = restart ? second : first;
  if (!restart) {
    ok = MoveFileExA(first.c_str(), temp.c_str(), MOVEFILE_REPLACE_EXISTING) &&
         MoveFileA(second.c_str(), first.c_str()) && DeleteFileA(temp.c_str());
  }
  INT_PTR code = reinterpret_cast<INT_PTR>(
      ShellExecuteA(NULL, "open", start.c_str(), "", "", SW_SHOWNORMAL));
  ok = ok && code > 32;
#else
  int pidfd = hostPid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, hostPid, 0)) : -1;
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    waited = poll(&p, 1, 0) == 0;
    p.revents = 0;
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  if (std::getenv("BENCH_FLOOR_NOTICE")) Note("closed");
  std::string start = restart ? second : first;
  if (!restart && std::getenv("BENCH_FLOOR_DURABLE")) {
    ok = SyncPath(second, false) && SyncPath(DirOf(second), true) &&
         rename(first.c_str(), temp.c_str()) == 0 &&
         syscall(SYS_renameat2, AT_FDCWD, second.c_str(), AT_FDCWD, first.c_str(),
                 1 /* RENAME_NOREPLACE */) == 0 &&
         SyncPath(DirOf(first), true) &&
         (DirOf(second) == DirOf(first) || SyncPath(DirOf(second), true)) &&
         unlink(temp.c_str()) == 0;
  } else if (!restart) {
    ok = rename(first.c_str(), temp.c_str()) == 0 &&
         syscall(SYS_renameat2, AT_FDCWD, second.c_str(), AT_FDCWD, first.c_str(),
                 1 /* RENAME_NOREPLACE */) == 0 &&
         unlink(temp.c_str()) == 0;
  }
  ok = Launch(start) && ok;
#endif
  Note(std::string(waited ? "waited" : "not-waited") + " " + (ok ? "ok" : "failed"));
  return 0;
}
