// What a process runs, and the wait for hosts that could not be proven.
//
// A Linux host is a program whose executable is the application (a compiled
// host), or an interpreter, launcher or shell whose command line names it:
// `python3 app.py`, `node app.js`, `sh run.sh`, `mono App.exe`.  Both are
// read from /proc: the executable as the kernel links it, and each argument
// whole, resolved against the process's own current folder; a file is then
// compared by device and inode, so a hard link or a symbolic link to the
// application is the application, and a copy is not.
//
// When no parent is proven (it quit before the updater looked, or it was a
// host's child, a launcher, a double fork that started the updater), the
// processes that still run the run's file are the host as far as Linux can
// tell: the updater waits for them, but ends none, for nothing proves that
// they started it.  Only the user's own count, so that no other user can
// hold an update back, and the updater's own kind is left out, for every
// updater's command line names the file it is about.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/handle_linux.h"
#include "platform/proc_linux.h"
#include "process/host_files_linux.h"

#ifndef AT_STATX_DONT_SYNC
#define AT_STATX_DONT_SYNC 0x4000
#endif

namespace {

// Arguments longer than a path can be name no file.
const std::size_t kLongestPath = PATH_MAX;

// A regular file at name, looked up from folder: never an automount
// triggered, nor a network file system asked again, for a stranger's
// arguments may name anything.
bool RegularFileAt(int folder, const std::string &name, dev_t *device, ino_t *inode) {
  struct statx sx;
  if (statx(folder, name.c_str(), AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO,
            &sx) != 0 ||
      !S_ISREG(sx.stx_mode))
    return false;
  *device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  *inode = static_cast<ino_t>(sx.stx_ino);
  return true;
}

// A file by identity.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
};

bool SameFile(const HostFile &file, const FileKey &key) {
  return file.device == key.device && file.inode == key.inode;
}

bool KeyOf(const std::string &path, FileKey *key) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  key->device = st.st_dev;
  key->inode = st.st_ino;
  return true;
}

// The real and effective user of a process, from the "Uid:" line of its
// status; false when it cannot be read.
bool UsersOf(const std::string &procDir, uid_t *real, uid_t *effective) {
  std::string status;
  if (!proc::ReadWholeFile(procDir + "/status", &status)) return false;
  std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  char *end = nullptr;
  unsigned long r = std::strtoul(status.c_str() + at + 5, &end, 10);
  if (end == status.c_str() + at + 5) return false;
  const char *next = end;
  unsigned long e = std::strtoul(next, &end, 10);
  if (end == next) return false;
  *real = static_cast<uid_t>(r);
  *effective = static_cast<uid_t>(e);
  return true;
}

// One process found running the file, held from before its /proc entries
// were read: by a pidfd, or by its start where the kernel has none.
struct Runner {
  pid_t pid = 0;
  int pidfd = -1;
  unsigned long long startTicks = 0;
  Runner() = default;
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;
  ~Runner() {
    if (pidfd >= 0) close(pidfd);
  }
  bool Runs() const { return proc::Runs(pid, pidfd, startTicks); }
};
using Runners = std::vector<std::shared_ptr<Runner>>;

// Each whole argument of pid's command line, argv[0] included; one that
// names a regular file has its path behind the process's folder and its
// identity, the others their text alone (path empty).
struct Argument {
  std::string text;
  HostFile file;
};

std::vector<Argument> ArgumentsOf(pid_t pid) {
  std::vector<Argument> out;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string arguments, folder;
  if (!proc::ReadWholeFile(dir + "/cmdline", &arguments)) return out;
  // The folder by descriptor, so that every relative argument is read
  // against the same one; its path only for the caller's sake.
  int cwd = open((dir + "/cwd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  char buffer[PATH_MAX];
  ssize_t n = readlink((dir + "/cwd").c_str(), buffer, sizeof buffer);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) folder.assign(buffer, n);
  // Whole arguments only: each ends in a NUL; a tail without one was cut.
  for (std::size_t at = 0, end; (end = arguments.find('\0', at)) != std::string::npos;
       at = end + 1) {
    Argument argument;
    argument.text = arguments.substr(at, end - at);
    const std::string &text = argument.text;
    const bool absolute = !text.empty() && text[0] == '/';
    if (!text.empty() && text.size() < kLongestPath && (absolute || cwd >= 0) &&
        RegularFileAt(absolute ? AT_FDCWD : cwd, text, &argument.file.device,
                      &argument.file.inode))
      argument.file.path = absolute || folder.empty() ? text
                           : folder == "/"            ? "/" + text
                                                      : folder + "/" + text;
    out.push_back(argument);
  }
  if (cwd >= 0) close(cwd);
  return out;
}

}  // namespace

std::vector<HostFile> HostFiles(pid_t pid) {
  std::vector<HostFile> files;
  const std::string dir = "/proc/" + std::to_string(pid);
  HostFile exe;
  exe.executable = true;
  if (proc::ExecutablePath(dir, &exe.path) &&
      RegularFileAt(AT_FDCWD, dir + "/exe", &exe.device, &exe.inode))
    files.push_back(exe);
  for (const Argument &argument : ArgumentsOf(pid))
    if (!argument.file.path.empty()) files.push_back(argument.file);
  return files;
}

std::vector<HostArgument> HostArguments(pid_t pid) {
  std::vector<HostArgument> out;
  const std::vector<Argument> arguments = ArgumentsOf(pid);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    HostArgument argument;
    argument.file = !arguments[i].file.path.empty();
    argument.text = argument.file ? arguments[i].file.path : arguments[i].text;
    out.push_back(argument);
  }
  return out;
}

bool RunsFile(pid_t pid, const std::string &path) {
  FileKey key;
  if (!KeyOf(path, &key)) return false;
  for (const HostFile &f : HostFiles(pid))
    if (SameFile(f, key)) return true;
  return false;
}

namespace {

// Each checked to run still after its /proc entries were read.
Runners RunnersOf(const FileKey &file, const FileKey &updater) {
  Runners found;
  const uid_t user = geteuid();
  for (const pid_t pid : proc::OtherProcesses()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    uid_t real, effective;
    if (!UsersOf(dir, &real, &effective) || real != user || effective != user) continue;
    auto runner = std::make_shared<Runner>();
    runner->pid = pid;
    runner->pidfd = proc::OpenPidfd(pid);
    if (runner->pidfd == -2) continue;
    proc::ProcStat stat;
    if (!proc::ReadProcStat(dir, &stat) || stat.state == 'Z' || stat.state == 'X') continue;
    runner->startTicks = stat.startTicks;
    bool runs = false, updaterToo = false;
    for (const HostFile &f : HostFiles(pid)) {
      runs = runs || SameFile(f, file);
      // Only the executable can make a process an updater.
      updaterToo = updaterToo || (f.executable && SameFile(f, updater));
    }
    if (runs && !updaterToo && runner->Runs()) found.push_back(runner);
  }
  return found;
}

// Until one of them ends, or ms have passed.
void WaitForAny(const Runners &runners, long long ms) {
  std::vector<pollfd> fds;
  for (const auto &r : runners)
    if (r->pidfd >= 0) fds.push_back({r->pidfd, POLLIN, 0});
  // Without pidfds the state is sampled.
  if (fds.size() != runners.size() && ms > 50) ms = 50;
  if (fds.empty()) {
    timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    return;
  }
  poll(fds.data(), fds.size(), static_cast<int>(ms));
}

// What the wait holds: the file, the updater's own executable, and the
// processes last found running that file.
struct Wait {
  FileKey file, updater;
  Runners runners;
};

// Whether any of them still runs once ms have passed; it returns as soon as
// none does.  /proc is searched again only when one of those it holds has
// ended (a host may hand the file on to a process it starts as it ends), so
// that a wait in slices costs no search per slice.
bool StillRun(Wait *wait, long long ms) {
  const long long deadline = proc::MonotonicMs() + ms;
  Runners &runners = wait->runners;
  for (;;) {
    const std::size_t held = runners.size();
    runners.erase(std::remove_if(runners.begin(), runners.end(),
                                 [](const std::shared_ptr<Runner> &r) { return !r->Runs(); }),
                  runners.end());
    if (runners.empty() || runners.size() != held) runners = RunnersOf(wait->file, wait->updater);
    if (runners.empty()) return false;
    long long left = deadline - proc::MonotonicMs();
    if (left <= 0) return true;
    WaitForAny(runners, left);
  }
}

}  // namespace

os::HANDLE OpenRunnersOf(const std::string &file) {
  auto wait = std::make_shared<Wait>();
  // Without its own executable the updater could not leave its kind out.
  if (!KeyOf(file, &wait->file) || !KeyOf("/proc/self/exe", &wait->updater)) return nullptr;
  wait->runners = RunnersOf(wait->file, wait->updater);
  if (wait->runners.empty()) return nullptr;
  return posix::WaitHandle([wait](long long ms) { return StillRun(wait.get(), ms); });
}
