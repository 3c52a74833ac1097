// Pipes, child processes and the shell's "open".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix.h"

extern char **environ;

namespace posix {

namespace {

// A name without a slash is looked for along PATH, as Windows searches its
// path for a program named without a directory.
std::string Resolve(const std::string &name) {
  if (name.find('/') != std::string::npos) return name;
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
}

struct Launch {
  std::string program;  // what execve gets
  std::vector<std::string> args;
  bool setStdio = false;              // else 0, 1 and 2 stay as they are
  int stdio[3] = {-1, -1, -1};        // -1: /dev/null
  bool detach = false;
  bool session = false;   // a session of its own, still our child
  std::string directory;  // the program's current folder; empty: ours
};

// Forks and execs.  Gives the child's pid (1 for a detached one, whose pid
// is not ours to know), or -errno when the program could not be started:
// the child reports a failed exec through a close-on-exec pipe, so the
// answer is known before this returns.
pid_t Start(const Launch &launch) {
  std::vector<char *> argv;
  for (const std::string &arg : launch.args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  long openMax = sysconf(_SC_OPEN_MAX);
  if (openMax < 0 || openMax > 65536) openMax = 65536;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -errno;
  for (int &end : report)
    if (end < 3) {  // keep clear of the standard descriptors
      int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
      close(end);
      end = moved;
    }
  if (report[0] < 0 || report[1] < 0) {
    int saved = errno;
    if (report[0] >= 0) close(report[0]);
    if (report[1] >= 0) close(report[1]);
    return -saved;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(report[0]);
    close(report[1]);
    return -saved;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int fail = 0;
    struct sigaction plain;
    std::memset(&plain, 0, sizeof plain);
    plain.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.detach) {
      // A new session, and a grandchild that init adopts: the program is
      // neither waited for nor left a zombie.
      setsid();
      pid_t grandchild = fork();
      if (grandchild < 0) {
        fail = errno;
        (void)!write(report[1], &fail, sizeof fail);
        _exit(127);
      }
      if (grandchild > 0) _exit(0);
    } else if (launch.session) {
      setsid();
    }
    if (launch.setStdio) {
      int high[3];
      for (int i = 0; i < 3; ++i) {
        int source = launch.stdio[i] >= 0 ? launch.stdio[i] : open("/dev/null", O_RDWR | O_CLOEXEC);
        high[i] = source < 0 ? -1 : fcntl(source, F_DUPFD_CLOEXEC, 3);
        if (high[i] < 0) fail = errno;
      }
      for (int i = 0; i < 3 && !fail; ++i)
        if (dup2(high[i], i) < 0) fail = errno;
    }
    if (!fail && !launch.directory.empty() && chdir(launch.directory.c_str()) != 0) fail = errno;
    if (!fail) {
      // Nothing of ours but the standard descriptors reaches the program.
      bool closed = false;
#ifdef SYS_close_range
      closed = (report[1] == 3 || syscall(SYS_close_range, 3, report[1] - 1, 0) == 0) &&
               syscall(SYS_close_range, report[1] + 1, ~0U, 0) == 0;
#endif
      if (!closed)
        for (int fd = 3; fd < openMax; ++fd)
          if (fd != report[1]) close(fd);
      execve(launch.program.c_str(), argv.data(), environ);
      fail = errno;
    }
    (void)!write(report[1], &fail, sizeof fail);
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t n;
  do n = read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (launch.detach || n == static_cast<ssize_t>(sizeof error)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (n == static_cast<ssize_t>(sizeof error)) return -(error ? error : EIO);
  return launch.detach ? 1 : pid;
}

// The shell's codes for an errno, from the lookup of the file or from the
// exec.  A name too long or a loop of links can never resolve, which is
// what "path not found" tells a caller.
std::intptr_t ShellErrorCode(int error) {
  switch (error) {
    case ENOENT: return 2;                                    // SE_ERR_FNF
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return 3;    // SE_ERR_PNF
    case ENOEXEC: case ELIBBAD: case EISDIR: return 11;       // ERROR_BAD_FORMAT
    case ETXTBSY: return 26;                                  // SE_ERR_SHARE
    case ENOMEM: case E2BIG: case EAGAIN: case EMFILE: case ENFILE: return 8;  // SE_ERR_OOM
    default: return 5;                                        // SE_ERR_ACCESSDENIED
  }
}

// Windows runs a console tool through the interpreter that ComSpec names,
// and runs nothing when ComSpec is unset, empty, too long for the room the
// logic gives it, or names no program.  Linux runs the tool straight and
// sets no ComSpec, but leaves it its say: unset, the tool runs; set, it
// must name a program, by a path or along PATH, in fewer than 260 bytes.
bool InterpreterAllows() {
  const char *value = LookUp("ComSpec");
  if (value == nullptr) return true;
  std::string named = value;
  if (named.empty() || named.size() >= 260) return false;
  std::string program = Resolve(named);
  struct stat st;
  return !program.empty() && stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(program.c_str(), X_OK) == 0;
}

// A handle on a child of ours that Start gave, which the waits reap.
os::HANDLE ChildHandle(pid_t pid) {
  auto process = std::make_shared<Process>();
  process->pid = pid;
  process->child = true;
  int pidfd = OpenPidfd(pid);  // our unreaped child: it cannot be gone yet
  process->pidfd = pidfd >= 0 ? pidfd : -1;
  ProcStat stat;
  if (ReadProcStat("/proc/" + std::to_string(pid), &stat)) process->startTicks = stat.startTicks;
  Object object;
  object.kind = Kind::Process;
  object.process = process;
  return AddObject(object);
}

// "open" on a file, as ShellExecuteA answers; with process, a program is
// started as our own child and *process is its handle (null for what the
// desktop's handler opens).
std::intptr_t Open(const char *operation, const char *file, const char *parameters,
                   const char *directory, os::HANDLE *process) {
  const std::intptr_t kFileNotFound = 2, kPathNotFound = 3, kNoAssociation = 31, kDone = 42;
  if (file == nullptr || *file == '\0') return kFileNotFound;
  // The verb "open", the file alone: no parameters are ever asked for.
  if ((operation != nullptr && *operation != '\0' && strcasecmp(operation, "open") != 0) ||
      (parameters != nullptr && *parameters != '\0'))
    return kNoAssociation;
  std::string path = file;
  struct stat st;
  if (path.find('/') == std::string::npos && stat(path.c_str(), &st) != 0) {
    std::string found = Resolve(path);
    if (!found.empty()) path = found;
  }
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return ShellErrorCode(errno);
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat parent;
    return stat(dir.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) ? kFileNotFound
                                                                      : kPathNotFound;
  }
  Launch launch;
  launch.detach = true;
  launch.setStdio = true;  // all three on /dev/null
  if (directory != nullptr) launch.directory = directory;
  if (S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
    launch.program = path;
    launch.args.push_back(path);
    if (process != nullptr) {
      launch.detach = false;
      launch.session = true;
    }
  } else {
    // Anything else is opened by the desktop's handler for its type.
    launch.program = Resolve("xdg-open");
    if (launch.program.empty()) return kNoAssociation;
    launch.args = {launch.program, path};
  }
  pid_t started = Start(launch);
  if (started <= 0) return ShellErrorCode(-started);
  if (process != nullptr && !launch.detach) *process = ChildHandle(started);
  return kDone;
}

}  // namespace
}  // namespace posix

namespace os {

BOOL CreatePipe(HANDLE *readPipe, HANDLE *writePipe, SECURITY_ATTRIBUTES *, DWORD) {
  // Both ends are close-on-exec: a child gets the end it is given as its
  // standard handles, and nothing else.
  int fds[2];
  if (readPipe == nullptr || writePipe == nullptr || pipe2(fds, O_CLOEXEC) != 0) return FALSE;
  posix::Object reader, writer;
  reader.kind = posix::Kind::PipeRead;
  reader.fd = fds[0];
  writer.kind = posix::Kind::PipeWrite;
  writer.fd = fds[1];
  *readPipe = posix::AddObject(std::move(reader));
  *writePipe = posix::AddObject(std::move(writer));
  return TRUE;
}

// Every descriptor here is close-on-exec and a child gets only the standard
// handles it is given, so inheritance needs no flag: the call only checks
// that the handle is one of ours.  (Only the Windows way asks it.)
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD) {
  return posix::FindObject(object) != nullptr && (mask & ~HANDLE_FLAG_INHERIT) == 0 ? TRUE
                                                                                      : FALSE;
}

BOOL PeekNamedPipe(HANDLE pipe, void *, DWORD, DWORD *bytesRead, DWORD *totalBytesAvail,
                   DWORD *bytesLeftThisMessage) {
  posix::Object *object = posix::FindObject(pipe);
  if (object == nullptr || object->kind != posix::Kind::PipeRead) return FALSE;
  pollfd p = {object->fd, POLLIN, 0};
  if (poll(&p, 1, 0) < 0) return FALSE;
  int available = 0;
  if (ioctl(object->fd, FIONREAD, &available) != 0) return FALSE;
  if (available == 0 && (p.revents & (POLLHUP | POLLERR))) return FALSE;  // ERROR_BROKEN_PIPE
  // Nothing is copied: a pipe cannot be read without taking the bytes.
  if (bytesRead) *bytesRead = 0;
  if (totalBytesAvail) *totalBytesAvail = static_cast<DWORD>(available);
  if (bytesLeftThisMessage) *bytesLeftThisMessage = 0;
  return TRUE;
}

HINSTANCE ShellExecuteA(HWND, const char *operation, const char *file, const char *parameters,
                        const char *directory, int) {
  return reinterpret_cast<HINSTANCE>(posix::Open(operation, file, parameters, directory, nullptr));
}

BOOL ShellExecuteExA(SHELLEXECUTEINFOA *info) {
  info->hProcess = nullptr;
  const std::intptr_t result =
      posix::Open(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory,
                  (info->fMask & SEE_MASK_NOCLOSEPROCESS) ? &info->hProcess : nullptr);
  info->hInstApp = reinterpret_cast<HINSTANCE>(result);
  return result > 32 ? TRUE : FALSE;
}

}  // namespace os

namespace port {

bool StartProgram(const std::string &program, const std::vector<std::string> &arguments,
                  const std::string &folder, std::int32_t *result, os::HANDLE *process) {
  if (process != nullptr) *process = nullptr;
  const std::int32_t kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5, kDone = 42;
  struct stat st;
  if (program.empty() || stat(program.c_str(), &st) != 0) {
    *result = program.empty() || errno == ENOENT ? kFileNotFound
              : errno == ENOTDIR                 ? kPathNotFound
                                                 : static_cast<std::int32_t>(posix::ShellErrorCode(errno));
    return true;
  }
  // A program only: a file that may not be run is not handed to whatever
  // the desktop opens its kind with.
  if (!S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
    *result = kAccessDenied;
    return true;
  }
  posix::Launch launch;
  launch.detach = true;
  launch.setStdio = true;  // all three on /dev/null
  launch.directory = folder;
  launch.program = program;
  launch.args.push_back(program);
  launch.args.insert(launch.args.end(), arguments.begin(), arguments.end());
  if (process != nullptr) {
    launch.detach = false;
    launch.session = true;
  }
  pid_t started = posix::Start(launch);
  *result = started > 0 ? kDone : static_cast<std::int32_t>(posix::ShellErrorCode(-started));
  if (started > 0 && process != nullptr) *process = posix::ChildHandle(started);
  return true;
}

bool StartTool(const std::string &program, const std::vector<std::string> &arguments,
               os::HANDLE *readEnd, os::PROCESS_INFORMATION *child) {
  *readEnd = nullptr;
  *child = os::PROCESS_INFORMATION();
  if (!posix::InterpreterAllows()) return true;
  os::HANDLE reader = nullptr, writer = nullptr;
  if (!os::CreatePipe(&reader, &writer, nullptr, 0)) return true;
  posix::Launch launch;
  launch.program = program;
  launch.args.push_back(program);
  launch.args.insert(launch.args.end(), arguments.begin(), arguments.end());
  launch.setStdio = true;  // input stays /dev/null
  launch.stdio[1] = launch.stdio[2] = posix::FindObject(writer)->fd;
  pid_t pid = posix::Start(launch);
  // Our copy of the write end goes, or the reader never sees the end.
  os::CloseHandle(writer);
  if (pid <= 0) {
    os::CloseHandle(reader);
    return true;
  }
  child->hProcess = posix::ChildHandle(pid);
  // The thread handle is the same process seen again: Linux's main thread
  // ends with its process as far as a waiter can tell.
  posix::Object thread = *posix::FindObject(child->hProcess);
  child->hThread = posix::AddObject(thread);
  child->dwProcessId = static_cast<os::DWORD>(pid);
  child->dwThreadId = static_cast<os::DWORD>(pid);
  *readEnd = reader;
  return true;
}

}  // namespace port
