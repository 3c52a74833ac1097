// fsrecord: an LD_PRELOAD shim that writes down every C-library call by
// which a process changes files or asks for them to be made durable, with
// what a crash model needs to replay it: absolute paths, descriptors, the
// offset and the bytes of each write, and the device of every folder.
//
// Recorded, when they succeed: open/openat/creat (all of them, read-only
// ones too, so that a later fsync or write can be tied to its file or
// folder), close, write, pwrite, writev, ftruncate, truncate, fsync,
// fdatasync, syncfs, sync, rename, renameat, renameat2, link, linkat,
// unlink, unlinkat, mkdir, rmdir, copy_file_range, sendfile, and the same
// reached through syscall(2).  Calls that only look (stat, read, flock) and
// attribute changes (chmod, utimes) are left out: they decide nothing about
// which bytes a name holds after a crash.  A call the shim cannot describe
// (dup of a descriptor, O_TMPFILE) is written as "UNMODELLED", so that the
// model refuses the trace rather than replaying it wrongly.
//
// Recording starts at fsrecord_arm() and stops at fsrecord_disarm(), in the
// arming process only; fsrecord_mark(text) puts "MARK text" in the trace.
// The program refers to all three as weak symbols.
//
// Environment: FSRECORD_TRACE, the file that receives the trace.
//
// Trace lines (paths last, as they may hold blanks):
//   DIR <dev> <path>                 first sight of a folder
//   OPEN <fd> <created> <trunc> <path>
//   OPENDIR <fd> <path>
//   CLOSE <fd>
//   WRITE <fd> <offset> <length>     followed by exactly <length> raw bytes
//   TRUNC <fd> <length>
//   FSYNC <fd>
//   SYNC
//   RENAME <flags> <from>\t<to>
//   LINK <from>\t<to>
//   UNLINK <path>
//   MKDIR <path> / RMDIR <path>
//   MARK <text>
//   UNMODELLED <call> <detail>
//
// Built without sanitizers, for the reason killpoint.cpp gives.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <set>
#include <string>

#include "interpose.h"

namespace {

pid_t armedPid = 0;
int traceFd = -1;
std::set<std::string> *seenDirs = nullptr;

typedef ssize_t (*WriteFn)(int, const void *, size_t);
typedef ssize_t (*PreadFn)(int, void *, size_t, off_t);
typedef int (*OpenFn)(const char *, int, ...);
typedef int (*CloseFn)(int);

WriteFn RealWrite() {
  static WriteFn fn = Real<WriteFn>("write");
  return fn;
}

bool Armed() { return armedPid != 0 && getpid() == armedPid; }

void Emit(const char *data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = RealWrite()(traceFd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Line(const std::string &text) {
  std::string line = text + "\n";
  Emit(line.data(), line.size());
}

std::string FdPath(int fd) {
  char link[40], buffer[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buffer, sizeof buffer - 1);
  if (n < 0) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

void SeeDir(const std::string &dir) {
  if (seenDirs == nullptr) seenDirs = new std::set<std::string>;
  if (!seenDirs->insert(dir).second) return;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return;
  Line("DIR " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " + dir);
}

// The absolute path of a name as seen from a folder descriptor, its folder
// made canonical; the last component is kept as given (it may not exist
// yet, or be about to go).
std::string Resolve(int dirFd, const char *path) {
  if (path == nullptr) return "?";
  std::string full(path);
  if (full.empty() || full[0] != '/') {
    std::string base;
    if (dirFd == AT_FDCWD) {
      char cwd[PATH_MAX];
      base = getcwd(cwd, sizeof cwd) ? cwd : "?";
    } else {
      base = FdPath(dirFd);
    }
    full = base + "/" + full;
  }
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  std::size_t slash = full.rfind('/');
  std::string dir = slash == 0 ? "/" : full.substr(0, slash);
  std::string name = full.substr(slash + 1);
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) != nullptr) dir = real;
  SeeDir(dir);
  return (dir == "/" ? "" : dir) + "/" + name;
}

bool Regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Records a written range by reading it back from the file, which is what
// the file now holds whatever call put it there.
void RecordRange(int fd, off_t offset, size_t length) {
  if (length == 0) return;
  static PreadFn pread = Real<PreadFn>("pread");
  static OpenFn open = Real<OpenFn>("open");
  static CloseFn close = Real<CloseFn>("close");
  int reader = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes(length, '\0');
  size_t done = 0;
  while (reader >= 0 && done < length) {
    ssize_t n = pread(reader, &bytes[done], length - done, offset + static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (reader >= 0) close(reader);
  if (done != length) {
    Line("UNMODELLED write unreadable range of fd " + std::to_string(fd));
    return;
  }
  Line("WRITE " + std::to_string(fd) + " " + std::to_string(static_cast<long long>(offset)) + " " +
       std::to_string(length));
  Emit(bytes.data(), bytes.size());
}

void RecordWrite(int fd, const void *buffer, ssize_t written) {
  if (!Armed() || written <= 0 || !Regular(fd)) return;
  // The offset after the call less the bytes written: right for O_APPEND too.
  off_t end = lseek(fd, 0, SEEK_CUR);
  off_t offset = end - static_cast<off_t>(written);
  Line("WRITE " + std::to_string(fd) + " " + std::to_string(static_cast<long long>(offset)) + " " +
       std::to_string(static_cast<long long>(written)));
  Emit(static_cast<const char *>(buffer), static_cast<size_t>(written));
}

struct OpenIntent {
  std::string path;
  bool existed = false;
};

OpenIntent BeforeOpen(int dirFd, const char *path, int flags) {
  OpenIntent intent;
  if (!Armed()) return intent;
  intent.path = Resolve(dirFd, path);
  struct stat st;
  intent.existed = lstat(intent.path.c_str(), &st) == 0;
  (void)flags;
  return intent;
}

void AfterOpen(const OpenIntent &intent, int flags, int fd) {
  if (!Armed() || fd < 0) return;
  int saved = errno;
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    Line("UNMODELLED open(O_TMPFILE) " + intent.path);
  } else {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      char real[PATH_MAX];
      std::string dir = realpath(intent.path.c_str(), real) ? real : intent.path;
      SeeDir(dir);
      Line("OPENDIR " + std::to_string(fd) + " " + dir);
    } else {
      bool created = !intent.existed && (flags & O_CREAT);
      bool trunc = (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
      Line("OPEN " + std::to_string(fd) + " " + (created ? "1" : "0") + " " + (trunc ? "1" : "0") +
           " " + intent.path);
    }
  }
  errno = saved;
}

void Record(const std::string &text) {
  if (!Armed()) return;
  int saved = errno;
  Line(text);
  errno = saved;
}

}  // namespace

extern "C" {

void fsrecord_arm(void) {
  const char *trace = getenv("FSRECORD_TRACE");
  if (trace && *trace)
    traceFd = Real<OpenFn>("open")(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (traceFd >= 0) armedPid = getpid();
}

void fsrecord_disarm(void) {
  if (!Armed()) return;
  Line("END");
  armedPid = 0;
}

void fsrecord_mark(const char *text) { Record(std::string("MARK ") + text); }

#define WRAP_OPEN(name)                                        \
  int name(const char *path, int flags, ...) {                 \
    MODE_ARG(flags)                                            \
    typedef int (*Fn)(const char *, int, ...);                 \
    static Fn real = Real<Fn>(#name);                          \
    OpenIntent intent = BeforeOpen(AT_FDCWD, path, flags);     \
    int fd = real(path, flags, mode);                          \
    AfterOpen(intent, flags, fd);                              \
    return fd;                                                 \
  }
WRAP_OPEN(open)
WRAP_OPEN(open64)

#define WRAP_OPENAT(name)                                      \
  int name(int dir, const char *path, int flags, ...) {        \
    MODE_ARG(flags)                                            \
    typedef int (*Fn)(int, const char *, int, ...);            \
    static Fn real = Real<Fn>(#name);                          \
    OpenIntent intent = BeforeOpen(dir, path, flags);          \
    int fd = real(dir, path, flags, mode);                     \
    AfterOpen(intent, flags, fd);                              \
    return fd;                                                 \
  }
WRAP_OPENAT(openat)
WRAP_OPENAT(openat64)

#define WRAP_CREAT(name)                                              \
  int name(const char *path, mode_t mode) {                           \
    typedef int (*Fn)(const char *, mode_t);                          \
    static Fn real = Real<Fn>(#name);                                 \
    const int flags = O_CREAT | O_WRONLY | O_TRUNC;                   \
    OpenIntent intent = BeforeOpen(AT_FDCWD, path, flags);            \
    int fd = real(path, mode);                                        \
    AfterOpen(intent, flags, fd);                                     \
    return fd;                                                        \
  }
WRAP_CREAT(creat)
WRAP_CREAT(creat64)

int close(int fd) {
  static auto real = Real<int (*)(int)>("close");
  if (Armed() && fd != traceFd) Record("CLOSE " + std::to_string(fd));
  return real(fd);
}

// A second descriptor of a file would write where the model cannot follow.
int dup(int fd) {
  static auto real = Real<int (*)(int)>("dup");
  int result = real(fd);
  if (result >= 0 && Armed() && Regular(fd)) Record("UNMODELLED dup " + std::to_string(fd));
  return result;
}

int dup2(int fd, int to) {
  static auto real = Real<int (*)(int, int)>("dup2");
  int result = real(fd, to);
  if (result >= 0 && Armed() && Regular(fd)) Record("UNMODELLED dup2 " + std::to_string(fd));
  return result;
}

ssize_t write(int fd, const void *buffer, size_t size) {
  ssize_t result = RealWrite()(fd, buffer, size);
  if (fd != traceFd) {
    int saved = errno;
    RecordWrite(fd, buffer, result);
    errno = saved;
  }
  return result;
}

#define WRAP_PWRITE(name)                                                        \
  ssize_t name(int fd, const void *buffer, size_t size, off_t offset) {          \
    static auto real = Real<ssize_t (*)(int, const void *, size_t, off_t)>(#name); \
    ssize_t result = real(fd, buffer, size, offset);                             \
    if (result > 0 && Armed() && Regular(fd)) {                                  \
      int saved = errno;                                                         \
      Line("WRITE " + std::to_string(fd) + " " +                                 \
           std::to_string(static_cast<long long>(offset)) + " " +                \
           std::to_string(static_cast<long long>(result)));                      \
      Emit(static_cast<const char *>(buffer), static_cast<size_t>(result));      \
      errno = saved;                                                             \
    }                                                                            \
    return result;                                                               \
  }
WRAP_PWRITE(pwrite)
WRAP_PWRITE(pwrite64)

ssize_t writev(int fd, const struct iovec *iov, int count) {
  static auto real = Real<ssize_t (*)(int, const struct iovec *, int)>("writev");
  ssize_t result = real(fd, iov, count);
  if (result > 0 && Armed() && Regular(fd)) {
    int saved = errno;
    RecordRange(fd, lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(result),
                static_cast<size_t>(result));
    errno = saved;
  }
  return result;
}

ssize_t copy_file_range(int in, off_t *inOffset, int out, off_t *outOffset, size_t length,
                        unsigned flags) {
  static auto real =
      Real<ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned)>("copy_file_range");
  off_t start = outOffset ? *outOffset : lseek(out, 0, SEEK_CUR);
  ssize_t result = real(in, inOffset, out, outOffset, length, flags);
  if (result > 0 && Armed()) {
    int saved = errno;
    RecordRange(out, start, static_cast<size_t>(result));
    errno = saved;
  }
  return result;
}

#define WRAP_SENDFILE(name)                                                       \
  ssize_t name(int out, int in, off_t *offset, size_t count) {                    \
    static auto real = Real<ssize_t (*)(int, int, off_t *, size_t)>(#name);       \
    off_t start = lseek(out, 0, SEEK_CUR);                                        \
    ssize_t result = real(out, in, offset, count);                                \
    if (result > 0 && Armed() && Regular(out)) {                                  \
      int saved = errno;                                                          \
      RecordRange(out, start, static_cast<size_t>(result));                       \
      errno = saved;                                                              \
    }                                                                             \
    return result;                                                                \
  }
WRAP_SENDFILE(sendfile)
WRAP_SENDFILE(sendfile64)

#define WRAP_FTRUNCATE(name)                                                   \
  int name(int fd, off_t length) {                                             \
    static auto real = Real<int (*)(int, off_t)>(#name);                       \
    int result = real(fd, length);                                             \
    if (result == 0)                                                           \
      Record("TRUNC " + std::to_string(fd) + " " +                             \
             std::to_string(static_cast<long long>(length)));                  \
    return result;                                                             \
  }
WRAP_FTRUNCATE(ftruncate)
WRAP_FTRUNCATE(ftruncate64)

int truncate(const char *path, off_t length) {
  static auto real = Real<int (*)(const char *, off_t)>("truncate");
  int result = real(path, length);
  if (result == 0) Record("UNMODELLED truncate " + Resolve(AT_FDCWD, path));
  return result;
}

int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  int result = real(fd);
  if (result == 0) Record("FSYNC " + std::to_string(fd));
  return result;
}

int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  int result = real(fd);
  if (result == 0) Record("FSYNC " + std::to_string(fd));
  return result;
}

int syncfs(int fd) {
  static auto real = Real<int (*)(int)>("syncfs");
  int result = real(fd);
  if (result == 0) Record("SYNC");
  return result;
}

void sync(void) {
  static auto real = Real<void (*)(void)>("sync");
  real();
  Record("SYNC");
}

// Paths are resolved before the call, while the source still exists.
#define RENAME_BODY(call, fromDir, from, toDir, to, flags)                          \
  bool armed = Armed();                                                           \
  std::string a = armed ? Resolve(fromDir, from) : "", b = armed ? Resolve(toDir, to) : ""; \
  int result = call;                                                              \
  if (result == 0 && armed) Record("RENAME " + std::to_string(flags) + " " + a + "\t" + b); \
  return result;

int rename(const char *from, const char *to) {
  static auto real = Real<int (*)(const char *, const char *)>("rename");
  RENAME_BODY(real(from, to), AT_FDCWD, from, AT_FDCWD, to, 0u)
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
  static auto real = Real<int (*)(int, const char *, int, const char *)>("renameat");
  RENAME_BODY(real(fromDir, from, toDir, to), fromDir, from, toDir, to, 0u)
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  static auto real = Real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  RENAME_BODY(real(fromDir, from, toDir, to, flags), fromDir, from, toDir, to, flags)
}

int link(const char *from, const char *to) {
  static auto real = Real<int (*)(const char *, const char *)>("link");
  std::string a = Armed() ? Resolve(AT_FDCWD, from) : "", b = Armed() ? Resolve(AT_FDCWD, to) : "";
  int result = real(from, to);
  if (result == 0) Record("LINK " + a + "\t" + b);
  return result;
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  static auto real = Real<int (*)(int, const char *, int, const char *, int)>("linkat");
  std::string a = Armed() ? Resolve(fromDir, from) : "", b = Armed() ? Resolve(toDir, to) : "";
  int result = real(fromDir, from, toDir, to, flags);
  if (result == 0) Record("LINK " + a + "\t" + b);
  return result;
}

int unlink(const char *path) {
  static auto real = Real<int (*)(const char *)>("unlink");
  std::string p = Armed() ? Resolve(AT_FDCWD, path) : "";
  int result = real(path);
  if (result == 0) Record("UNLINK " + p);
  return result;
}

int unlinkat(int dir, const char *path, int flags) {
  static auto real = Real<int (*)(int, const char *, int)>("unlinkat");
  std::string p = Armed() ? Resolve(dir, path) : "";
  int result = real(dir, path, flags);
  if (result == 0) Record(std::string((flags & AT_REMOVEDIR) ? "RMDIR " : "UNLINK ") + p);
  return result;
}

int mkdir(const char *path, mode_t mode) {
  static auto real = Real<int (*)(const char *, mode_t)>("mkdir");
  std::string p = Armed() ? Resolve(AT_FDCWD, path) : "";
  int result = real(path, mode);
  if (result == 0) Record("MKDIR " + p);
  return result;
}

int mkdirat(int dir, const char *path, mode_t mode) {
  static auto real = Real<int (*)(int, const char *, mode_t)>("mkdirat");
  std::string p = Armed() ? Resolve(dir, path) : "";
  int result = real(dir, path, mode);
  if (result == 0) Record("MKDIR " + p);
  return result;
}

// A link is a name the model does not replay.
int symlinkat(const char *target, int dir, const char *path) {
  static auto real = Real<int (*)(const char *, int, const char *)>("symlinkat");
  std::string p = Armed() ? Resolve(dir, path) : "";
  int result = real(target, dir, path);
  if (result == 0) Record("UNMODELLED symlinkat " + p);
  return result;
}

int rmdir(const char *path) {
  static auto real = Real<int (*)(const char *)>("rmdir");
  std::string p = Armed() ? Resolve(AT_FDCWD, path) : "";
  int result = real(path);
  if (result == 0) Record("RMDIR " + p);
  return result;
}

// syscall(2): the backend reaches renameat2 this way; the rest for safety.
long syscall(long number, ...) {
  typedef long (*SyscallFn)(long, ...);
  static SyscallFn real = Real<SyscallFn>("syscall");
  va_list args;
  va_start(args, number);
  long a[6];
  for (long &value : a) value = va_arg(args, long);
  va_end(args);
  const char *p1 = reinterpret_cast<const char *>(a[1]);
  const char *p3 = reinterpret_cast<const char *>(a[3]);
  std::string from, to;
  bool armed = Armed();
  switch (number) {
    case SYS_renameat:
#ifdef SYS_renameat2
    case SYS_renameat2:
#endif
      if (armed) {
        from = Resolve(static_cast<int>(a[0]), p1);
        to = Resolve(static_cast<int>(a[2]), p3);
      }
      break;
    case SYS_unlinkat:
      if (armed) from = Resolve(static_cast<int>(a[0]), p1);
      break;
    default: break;
  }
  long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (result < 0 || !armed) return result;
  int saved = errno;
  switch (number) {
    case SYS_renameat: Record("RENAME 0 " + from + "\t" + to); break;
#ifdef SYS_renameat2
    case SYS_renameat2:
      Record("RENAME " + std::to_string(static_cast<unsigned>(a[4])) + " " + from + "\t" + to);
      break;
#endif
    case SYS_unlinkat:
      Record(std::string((a[2] & AT_REMOVEDIR) ? "RMDIR " : "UNLINK ") + from);
      break;
#ifdef SYS_rename
    case SYS_rename:
#endif
#ifdef SYS_link
    case SYS_link:
#endif
#ifdef SYS_unlink
    case SYS_unlink:
#endif
    case SYS_linkat:
    case SYS_openat:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_write:
    case SYS_pwrite64:
#ifdef SYS_copy_file_range
    case SYS_copy_file_range:
#endif
      Record("UNMODELLED syscall " + std::to_string(number));
      break;
    default: break;
  }
  errno = saved;
  return result;
}

}  // extern "C"
