// The parent, proven at start.
//
// Linux hands an orphan to init or to the nearest child subreaper and keeps
// no record of the process that forked it: getppid() names whoever holds
// the updater now.  An adopter taken for the parent would be waited for,
// killed after 15 s, and in restart mode its executable started.  So a
// process counts as the parent only while the updater can prove it is the
// one that started it, and only the proof taken as the run starts (first
// thing in main, through ProveParent) is trusted:
//
//   (a) it names itself: UPDATER_HOST="<pid>:<start>", its pid and field 22
//       of its /proc/<pid>/stat, both decimal, set by the host in the
//       environment it gives the updater;
//   (b) it runs the file the run is about (update mode: the target;
//       restart mode: the file to start): its executable is that file, or
//       a whole argument of its command line names it (python3 app.py,
//       sh run.sh), compared by device and inode (host_files_linux.cpp);
//   (c) in a run whose arguments are two folders: one of the files it runs
//       lies inside the first, the application's folder, as a script
//       host's interpreter does not.
//
// In a run of two folders, how it was started is kept as far as the
// application's folder holds it (GetHostStart): what is started again.
//
// Process 1 is never the parent: in the first pid namespace it is init,
// which adopts orphans; in another one it may be the host itself (a
// container's entry point), and then it is neither waited for nor ended
// (the kernel ignores a kill from inside its namespace), but ending it takes
// the updater along.  Only that is kept, when process 1 passes (a) to (c) at
// the capture: the run says so in its log before it waits.
//
// Either way it must be getppid() at the capture.  Its identity is then held
// by a pidfd opened while getppid() still named it: a pid cannot pass to
// another process before its owner is reaped, and the kernel re-parents the
// updater before that, so a getppid() unchanged after the open proves the
// descriptor is the parent's.  The backend is handed it
// (platform/handle_linux.h), and every later step acts through it.  Without pidfds (ENOSYS) the parent is alive exactly while
// getppid() still names it, which is what the backend asks instead.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/identity.h"
#include "platform/handle_linux.h"
#include "platform/proc_linux.h"
#include "process/host_files_linux.h"
#include "process/parent.h"
#include "process/parent_proof.h"

namespace {

const char kHostVariable[] = "UPDATER_HOST";

// How the host was started, as far as the application's folder holds it.
struct Start {
  std::string program;  // empty: none of its files inside that folder
  std::vector<std::string> arguments;
};

struct Capture {
  pid_t self = 0;    // the process that made it; 0: not made yet
  pid_t parent = 0;  // 0: none proven
  int pidfd = -1;    // -1: the kernel gave none
  unsigned long long startTicks = 0;
  Start host;
  bool hostIsInit = false;  // process 1, which passed the proof, started us
};

// The run as main() read it, handed over at the start.  Both are made at
// their first use, as nothing of the updater runs before main().
RunStart &Run() {
  static RunStart started;
  return started;
}

// Reads as "no proof" in a program that never asked for one.
Capture &Held() {
  static Capture capture;
  return capture;
}

// Decimal digits only, no sign, no blank; false on overflow.
bool ParseDecimal(const char *begin, const char *end, unsigned long long *value) {
  if (begin == end) return false;
  unsigned long long v = 0;
  for (const char *p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (v > (~0ULL - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Whether text is exactly "<pid>:<start>" naming this pid and start time.
bool NamesProcess(const std::string &text, pid_t pid, unsigned long long startTicks) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  unsigned long long namedPid, namedStart;
  const char *p = text.c_str();
  return ParseDecimal(p, p + colon, &namedPid) &&
         ParseDecimal(p + colon + 1, p + text.size(), &namedStart) &&
         namedPid == static_cast<unsigned long long>(pid) && namedStart == startTicks;
}

bool IsFolderAt(const std::string &path, FileIdentity *identity) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && IdentityOf(path, identity);
}

// Whether the file at path lies inside folder, decided from the folder it
// lies in up to the root by identity: never by text, which a link, a bind
// mount or a doubled separator defeats.
bool InFolder(const std::string &path, const FileIdentity &folder) {
  const std::size_t slash = path.rfind('/');
  return slash != std::string::npos &&
         LiesInside(slash == 0 ? "/" : path.substr(0, slash), folder, nullptr);
}

// Whether one of the files pid runs lies inside the application's folder,
// in an update of two folders, and how pid was started as far as that
// folder holds it (see GetHostStart).
bool StartInsideAppFolder(pid_t pid, Start *start) {
  FileIdentity app, fresh;
  if (Run().appFolder.empty() || !IsFolderAt(Run().appFolder, &app) ||
      !IsFolderAt(Run().newFolder, &fresh))
    return false;
  bool runsInside = false;
  std::string program;
  for (const HostFile &f : HostFiles(pid)) {
    if (!InFolder(f.path, app)) continue;
    runsInside = true;
    if (f.executable) program = f.path;
  }
  const std::vector<HostArgument> rest = HostArguments(pid);
  if (!program.empty()) {
    // An interpreter shipped in the folder runs a script of it: the first
    // argument that is no option names it.  Anything else (a program's own
    // arguments, whatever files they name) is not started again.
    start->program = program;
    for (const HostArgument &a : rest) {
      if (!a.text.empty() && a.text[0] == '-') continue;
      if (a.file && InFolder(a.text, app))
        for (const HostArgument &b : rest) start->arguments.push_back(b.text);
      break;
    }
  } else {
    for (const HostArgument &a : rest)
      if (a.file && InFolder(a.text, app)) {
        start->program = a.text;
        break;
      }
  }
  return runsInside;
}

bool StillRuns(const Capture &c) {
  if (c.parent <= 0) return false;
  if (c.pidfd >= 0) {
    pollfd p = {c.pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  return getppid() == c.parent;
}

// Whether process 1 passes the proof a parent would.
bool InitIsHost(const std::string &named) {
  proc::ProcStat stat;
  Start ignored;
  return (proc::ReadProcStat("/proc/1", &stat) && NamesProcess(named, 1, stat.startTicks)) ||
         RunsFile(1, Run().file) || StartInsideAppFolder(1, &ignored);
}

Capture Take(const std::string &named) {
  Capture c;
  c.self = getpid();
  pid_t ppid = getppid();
  if (ppid <= 1) {
    c.hostIsInit = ppid == 1 && InitIsHost(named);
    return c;
  }
  int pidfd = proc::OpenPidfd(ppid);
  if (pidfd == -2 || getppid() != ppid) {
    if (pidfd >= 0) close(pidfd);
    return c;  // gone already: nothing left to prove
  }
  Capture held = c;
  held.parent = ppid;
  held.pidfd = pidfd;
  proc::ProcStat stat;
  bool read = proc::ReadProcStat("/proc/" + std::to_string(ppid), &stat);
  held.startTicks = read ? stat.startTicks : 0;
  const bool runsInside = StartInsideAppFolder(ppid, &held.host);
  bool proven = (read && NamesProcess(named, ppid, stat.startTicks)) ||
                RunsFile(ppid, Run().file) || runsInside;
  // What was read is the parent's only if it still ran after the reading.
  if (proven && StillRuns(held)) return held;
  if (pidfd >= 0) close(pidfd);
  return c;
}

// The proof of a program that was never proven, or of another process: a
// fork that did not exec inherits the capture, and the parent it names is
// not the fork's.
const Capture &Current() {
  static const Capture none;
  return Held().self == getpid() ? Held() : none;
}

}  // namespace

// The variable is meant for the updater alone: it leaves the environment
// here, before anything can be started that would inherit it.
void ProveParent(const RunStart &started) {
  Run() = started;
  std::string named;
  if (const char *value = std::getenv(kHostVariable)) named = value;
  unsetenv(kHostVariable);
  Capture &capture = Held();
  capture = Take(named);
  // The backend holds the descriptor from here on.
  posix::HoldParent(capture.parent, capture.pidfd, capture.startTicks);
  capture.pidfd = -1;
}

// Proven once, at the start, while it was getppid() and still ran; that it
// is older than the updater goes without saying for the process that forked
// it.
std::int32_t LookUpParent() { return static_cast<std::int32_t>(Current().parent); }

bool HostIsNamespaceInit() { return Current().hostIsInit; }

bool GetHostStart(std::string *program, std::vector<std::string> *arguments) {
  const Start &host = Current().host;
  *program = host.program;
  *arguments = host.arguments;
  return !program->empty();
}

os::HANDLE OpenWaitedFor(std::int32_t processId) {
  if (processId != 0) return OpenOlderProcess(kControlRights, processId);
  return OpenRunnersOf(Run().file);
}
