// killpoint: an LD_PRELOAD shim that ends its process with SIGKILL right
// before or right after the Nth call that changes the file system.
//
// Counted calls: every creating or truncating open (open, open64, openat,
// openat64, creat, creat64), rename, renameat, renameat2, link, linkat,
// unlink, unlinkat, mkdir, rmdir, truncate, ftruncate, fsync, fdatasync,
// chmod, fchmod, chown, lchown, fchown, fchownat, futimens, utimensat,
// write on a regular file, and the same operations reached through
// syscall(2) (the backend calls renameat2 that way, as glibc before 2.28 has
// no wrapper).  Nothing else in a swap changes what stands on disk; the
// other calls (lstat, flock, close, read) only look.  KILLPOINT_WATCH holds
// that claim to every run.
//
// Counting starts when the program calls killpoint_arm() and stops at
// killpoint_disarm(); the driver refers to both as weak symbols, so it runs
// unchanged without the shim.  Only the arming process counts: a child
// forked meanwhile inherits the state but not the pid.
//
// Environment:
//   KILLPOINT_N      the call to die at, from 1; 0 or unset: only count
//   KILLPOINT_SIDE   "before" (default) or "after"
//   KILLPOINT_TRACE  file that gets one line per counted call
//                    ("<n> <call> <detail>"), "KILL <n> <side>" just before
//                    the signal, and "END <count>" at disarm
//   KILLPOINT_WATCH  folders, ':' between them.  With side "before", what
//                    stands in them (names, kinds, modes, owners, sizes,
//                    inodes, change times; the trace file left out) is taken
//                    as call N-1 returns (at arming for N = 1) and again just
//                    before the kill (or at disarm, for a run that makes
//                    fewer calls), and the trace gets "SAME <N-1>" when the
//                    two agree, else "CHANGED <N-1> <the first difference>".
//                    So a kill before call N is shown, run by run, to leave
//                    exactly what a kill after call N-1 would: one run
//                    serves both.
//   KILLPOINT_SYNC   "skip": fsync and fdatasync of a regular file or a
//                    folder are counted as ever but do nothing and give 0,
//                    armed or not (the next run too).  A SIGKILL loses
//                    nothing that the kernel was given, so a flush changes
//                    nothing a kill leaves, and each costs milliseconds of
//                    a shared disk; power cuts are crash.consistency's.
//
// The shim is built without sanitizers: AddressSanitizer insists on being
// the first library loaded, and an LD_PRELOAD before it breaks that.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interpose.h"

namespace {

pid_t armedPid = 0;
long counter = 0;
long killAt = 0;
bool killAfter = false;
int traceFd = -1;

typedef ssize_t (*WriteFn)(int, const void *, size_t);
typedef long (*SyscallFn)(long, ...);

WriteFn RealWrite() {
  static WriteFn fn = Real<WriteFn>("write");
  return fn;
}

void Trace(const char *text) {
  if (traceFd < 0) return;
  size_t length = strlen(text);
  size_t done = 0;
  while (done < length) {
    ssize_t n = RealWrite()(traceFd, text + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool Armed() { return armedPid != 0 && getpid() == armedPid; }

// KILLPOINT_WATCH: the folders, and what stood in them as the call before
// the aimed one returned.
std::vector<std::string> watched;
std::string traceName;
std::string stateBefore;
bool haveStateBefore = false;

void Walk(const std::string &dir, std::vector<std::string> *lines) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = dir + "/" + e->d_name;
    if (path == traceName) continue;
    struct stat st;
    char line[160];
    if (lstat(path.c_str(), &st) != 0) {
      lines->push_back(path + " (gone)");
      continue;
    }
    // Access times are left out: reading changes them.
    snprintf(line, sizeof line, " %o %u:%u %lld %llu %lld.%09ld %lld.%09ld",
             static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_gid), static_cast<long long>(st.st_size),
             static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
             st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    lines->push_back(path + line);
    if (S_ISDIR(st.st_mode)) Walk(path, lines);
  }
  closedir(d);
}

std::string State() {
  std::vector<std::string> lines;
  for (const std::string &dir : watched) {
    struct stat st;
    char line[64];
    if (lstat(dir.c_str(), &st) == 0) {
      snprintf(line, sizeof line, " %lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
               st.st_mtim.tv_nsec);
      lines.push_back(dir + line);
    }
    Walk(dir, &lines);
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

bool Watching() { return !watched.empty() && !killAfter && killAt > 0; }

void TakeStateBefore() {
  stateBefore = State();
  haveStateBefore = true;
}

// "SAME <n>" or "CHANGED <n> <first line that differs>".
void CompareState(long n) {
  if (!haveStateBefore) return;
  const std::string now = State();
  char head[48];
  if (now == stateBefore) {
    snprintf(head, sizeof head, "SAME %ld\n", n);
    Trace(head);
    return;
  }
  std::size_t at = 0;
  while (at < now.size() && at < stateBefore.size() && now[at] == stateBefore[at]) ++at;
  const std::size_t line = stateBefore.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t start = line == std::string::npos || at == 0 ? 0 : line + 1;
  const std::string was = stateBefore.substr(start, stateBefore.find('\n', start) - start);
  const std::string is = now.substr(start, now.find('\n', start) - start);
  snprintf(head, sizeof head, "CHANGED %ld ", n);
  Trace((head + ("was: " + was + " now: " + is) + "\n").c_str());
}

bool SkipSync() {
  static const char *value = getenv("KILLPOINT_SYNC");
  return value != nullptr && strcmp(value, "skip") == 0;
}

void Die(long n) {
  char line[64];
  snprintf(line, sizeof line, "KILL %ld %s\n", n, killAfter ? "after" : "before");
  Trace(line);
  kill(getpid(), SIGKILL);
  for (;;) pause();
}

// Called before the real call; gives the call's number, 0 when not counted.
long Enter(const char *call, const char *first, const char *second = nullptr) {
  if (!Armed()) return 0;
  int saved = errno;
  long n = ++counter;
  char line[1400];
  snprintf(line, sizeof line, "%ld %s %s%s%s\n", n, call, first ? first : "-",
           second ? " -> " : "", second ? second : "");
  Trace(line);
  if (n == killAt && !killAfter) {
    if (Watching()) CompareState(n - 1);
    Die(n);
  }
  errno = saved;
  return n;
}

void Leave(long n) {
  if (n != 0 && n == killAt && killAfter) Die(n);
  if (n != 0 && n == killAt - 1 && Watching()) {
    int saved = errno;
    TakeStateBefore();
    errno = saved;
  }
}

// The path behind a descriptor, for the trace.
const char *FdPath(int fd, char *buffer, size_t size) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buffer, size - 1);
  if (n < 0) n = 0;
  buffer[n] = '\0';
  return buffer;
}

bool RegularFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool Changes(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

const char *OpenName(int flags) {
  return (flags & O_EXCL) ? "open(O_CREAT|O_EXCL)" : (flags & O_CREAT) ? "open(O_CREAT)" : "open(O_TRUNC)";
}

}  // namespace

extern "C" {

void killpoint_arm(void) {
  const char *n = getenv("KILLPOINT_N");
  const char *side = getenv("KILLPOINT_SIDE");
  const char *trace = getenv("KILLPOINT_TRACE");
  killAt = n ? atol(n) : 0;
  killAfter = side && strcmp(side, "after") == 0;
  counter = 0;
  if (trace && *trace) {
    typedef int (*OpenFn)(const char *, int, ...);
    traceFd = Real<OpenFn>("open")(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    traceName = trace;
  }
  watched.clear();
  if (const char *watch = getenv("KILLPOINT_WATCH")) {
    std::string list = watch;
    for (std::size_t at = 0; at <= list.size();) {
      std::size_t colon = list.find(':', at);
      if (colon == std::string::npos) colon = list.size();
      if (colon > at) watched.push_back(list.substr(at, colon - at));
      at = colon + 1;
    }
  }
  if (killAt == 1 && Watching()) TakeStateBefore();
  armedPid = getpid();
}

void killpoint_disarm(void) {
  if (!Armed()) return;
  // A run aimed past its last call: what it leaves is what a kill after
  // that call would.
  if (Watching() && counter == killAt - 1) CompareState(counter);
  armedPid = 0;
  char line[64];
  snprintf(line, sizeof line, "END %ld\n", counter);
  Trace(line);
}

#define WRAP_OPEN(name)                                                     \
  int name(const char *path, int flags, ...) {                              \
    MODE_ARG(flags)                                                         \
    typedef int (*Fn)(const char *, int, ...);                              \
    static Fn real = Real<Fn>(#name);                                       \
    long n = Changes(flags) ? Enter(OpenName(flags), path) : 0;             \
    int result = real(path, flags, mode);                                   \
    Leave(n);                                                               \
    return result;                                                          \
  }
WRAP_OPEN(open)
WRAP_OPEN(open64)

#define WRAP_OPENAT(name)                                                   \
  int name(int dir, const char *path, int flags, ...) {                     \
    MODE_ARG(flags)                                                         \
    typedef int (*Fn)(int, const char *, int, ...);                         \
    static Fn real = Real<Fn>(#name);                                       \
    long n = Changes(flags) ? Enter(OpenName(flags), path) : 0;             \
    int result = real(dir, path, flags, mode);                              \
    Leave(n);                                                               \
    return result;                                                          \
  }
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

#define WRAP_CREAT(name)                                       \
  int name(const char *path, mode_t mode) {                    \
    typedef int (*Fn)(const char *, mode_t);                   \
    static Fn real = Real<Fn>(#name);                          \
    long n = Enter("creat", path);                             \
    int result = real(path, mode);                             \
    Leave(n);                                                  \
    return result;                                             \
  }
WRAP_CREAT(creat)
WRAP_CREAT(creat64)

int rename(const char *from, const char *to) {
  static auto real = Real<int (*)(const char *, const char *)>("rename");
  long n = Enter("rename", from, to);
  int result = real(from, to);
  Leave(n);
  return result;
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
  static auto real = Real<int (*)(int, const char *, int, const char *)>("renameat");
  long n = Enter("renameat", from, to);
  int result = real(fromDir, from, toDir, to);
  Leave(n);
  return result;
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  static auto real = Real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  long n = Enter("renameat2", from, to);
  int result = real(fromDir, from, toDir, to, flags);
  Leave(n);
  return result;
}

int link(const char *from, const char *to) {
  static auto real = Real<int (*)(const char *, const char *)>("link");
  long n = Enter("link", from, to);
  int result = real(from, to);
  Leave(n);
  return result;
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  static auto real = Real<int (*)(int, const char *, int, const char *, int)>("linkat");
  long n = Enter("linkat", from, to);
  int result = real(fromDir, from, toDir, to, flags);
  Leave(n);
  return result;
}

int unlink(const char *path) {
  static auto real = Real<int (*)(const char *)>("unlink");
  long n = Enter("unlink", path);
  int result = real(path);
  Leave(n);
  return result;
}

int unlinkat(int dir, const char *path, int flags) {
  static auto real = Real<int (*)(int, const char *, int)>("unlinkat");
  long n = Enter("unlinkat", path);
  int result = real(dir, path, flags);
  Leave(n);
  return result;
}

int mkdir(const char *path, mode_t mode) {
  static auto real = Real<int (*)(const char *, mode_t)>("mkdir");
  long n = Enter("mkdir", path);
  int result = real(path, mode);
  Leave(n);
  return result;
}

int mkdirat(int dir, const char *path, mode_t mode) {
  static auto real = Real<int (*)(int, const char *, mode_t)>("mkdirat");
  long n = Enter("mkdirat", path);
  int result = real(dir, path, mode);
  Leave(n);
  return result;
}

int symlinkat(const char *target, int dir, const char *path) {
  static auto real = Real<int (*)(const char *, int, const char *)>("symlinkat");
  long n = Enter("symlinkat", path);
  int result = real(target, dir, path);
  Leave(n);
  return result;
}

int rmdir(const char *path) {
  static auto real = Real<int (*)(const char *)>("rmdir");
  long n = Enter("rmdir", path);
  int result = real(path);
  Leave(n);
  return result;
}

int truncate(const char *path, off_t length) {
  static auto real = Real<int (*)(const char *, off_t)>("truncate");
  long n = Enter("truncate", path);
  int result = real(path, length);
  Leave(n);
  return result;
}

int chown(const char *path, uid_t owner, gid_t group) {
  static auto real = Real<int (*)(const char *, uid_t, gid_t)>("chown");
  long n = Enter("chown", path);
  int result = real(path, owner, group);
  Leave(n);
  return result;
}

int lchown(const char *path, uid_t owner, gid_t group) {
  static auto real = Real<int (*)(const char *, uid_t, gid_t)>("lchown");
  long n = Enter("lchown", path);
  int result = real(path, owner, group);
  Leave(n);
  return result;
}

int chmod(const char *path, mode_t mode) {
  static auto real = Real<int (*)(const char *, mode_t)>("chmod");
  long n = Enter("chmod", path);
  int result = real(path, mode);
  Leave(n);
  return result;
}

int utimensat(int dir, const char *path, const struct timespec times[2], int flags) {
  static auto real = Real<int (*)(int, const char *, const struct timespec *, int)>("utimensat");
  long n = Enter("utimensat", path);
  int result = real(dir, path, times, flags);
  Leave(n);
  return result;
}

// Calls on a descriptor: the trace names the file behind it.
static long EnterFd(const char *call, int fd) {
  if (!Armed()) return 0;
  char path[1024];
  return Enter(call, FdPath(fd, path, sizeof path));
}

int ftruncate(int fd, off_t length) {
  static auto real = Real<int (*)(int, off_t)>("ftruncate");
  long n = EnterFd("ftruncate", fd);
  int result = real(fd, length);
  Leave(n);
  return result;
}

int ftruncate64(int fd, off_t length) {
  static auto real = Real<int (*)(int, off_t)>("ftruncate64");
  long n = EnterFd("ftruncate", fd);
  int result = real(fd, length);
  Leave(n);
  return result;
}

// A flush skipped (KILLPOINT_SYNC=skip) answers as a flush of a file or a
// folder does; anything else (a pipe, a closed descriptor) gets the real
// call's error.
static bool Skippable(int fd) {
  struct stat st;
  return SkipSync() && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  long n = EnterFd("fsync", fd);
  int result = Skippable(fd) ? 0 : real(fd);
  Leave(n);
  return result;
}

int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  long n = EnterFd("fdatasync", fd);
  int result = Skippable(fd) ? 0 : real(fd);
  Leave(n);
  return result;
}

int fchown(int fd, uid_t owner, gid_t group) {
  static auto real = Real<int (*)(int, uid_t, gid_t)>("fchown");
  long n = EnterFd("fchown", fd);
  int result = real(fd, owner, group);
  Leave(n);
  return result;
}

int fchownat(int dir, const char *path, uid_t owner, gid_t group, int flags) {
  static auto real = Real<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
  long n = Enter("fchownat", path);
  int result = real(dir, path, owner, group, flags);
  Leave(n);
  return result;
}

int fchmod(int fd, mode_t mode) {
  static auto real = Real<int (*)(int, mode_t)>("fchmod");
  long n = EnterFd("fchmod", fd);
  int result = real(fd, mode);
  Leave(n);
  return result;
}

int futimens(int fd, const struct timespec times[2]) {
  static auto real = Real<int (*)(int, const struct timespec *)>("futimens");
  long n = EnterFd("futimens", fd);
  int result = real(fd, times);
  Leave(n);
  return result;
}

ssize_t write(int fd, const void *buffer, size_t size) {
  long n = Armed() && RegularFd(fd) ? EnterFd("write", fd) : 0;
  ssize_t result = RealWrite()(fd, buffer, size);
  Leave(n);
  return result;
}

// syscall(2) is variadic; the kernel takes at most six arguments, all of
// them register-sized, so six longs pass any call on unchanged.
long syscall(long number, ...) {
  static SyscallFn real = Real<SyscallFn>("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (long &value : a) value = va_arg(args, long);
  va_end(args);
  long n = 0;
  const char *p1 = reinterpret_cast<const char *>(a[1]);
  const char *p3 = reinterpret_cast<const char *>(a[3]);
  switch (number) {
#ifdef SYS_rename
    case SYS_rename: n = Enter("syscall(rename)", reinterpret_cast<const char *>(a[0]),
                               reinterpret_cast<const char *>(a[1])); break;
#endif
    case SYS_renameat: n = Enter("syscall(renameat)", p1, p3); break;
#ifdef SYS_renameat2
    case SYS_renameat2: n = Enter("syscall(renameat2)", p1, p3); break;
#endif
#ifdef SYS_link
    case SYS_link: n = Enter("syscall(link)", reinterpret_cast<const char *>(a[0]),
                             reinterpret_cast<const char *>(a[1])); break;
#endif
    case SYS_linkat: n = Enter("syscall(linkat)", p1, p3); break;
#ifdef SYS_unlink
    case SYS_unlink: n = Enter("syscall(unlink)", reinterpret_cast<const char *>(a[0])); break;
#endif
    case SYS_unlinkat: n = Enter("syscall(unlinkat)", p1); break;
    case SYS_openat:
      if (Changes(static_cast<int>(a[2]))) n = Enter("syscall(openat)", p1);
      break;
    default: break;
  }
  long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  Leave(n);
  return result;
}

}  // extern "C"
