// testhost: stands in for the host application that starts the updater.
//
//   testhost [--pidfile F] [--childpidfile F] MODE PROGRAM [ARGS...]
//   testhost [--pidfile F] [--childpidfile F] MODE --raw COMMANDLINE
//   testhost
//   testhost --watch PID F [N LOG]    (Windows; see --childexitfile)
//
// "--hold FILE" (among the options above) opens FILE for reading before
// anything is started and keeps it open until the process ends, not
// inherited, with the share mode of "--share LETTERS" (r: read, w: write,
// d: delete; default "r").  POSIX has no share modes, and the updater there
// honours no one's lock: the hold is the open file alone, and with an 'i'
// among the letters the file is also made immutable until the host exits
// (tool::Pin; root only), as a Windows handle without FILE_SHARE_DELETE
// keeps it in place.
//
// "--after LOG" (among the options above) makes linger:MS count from the
// moment LOG holds three lines, after at most a minute of waiting for them;
// LOG is removed before anything is started.  Given the updater's
// "updatelog.txt", that is once the updater has looked its parent up and
// checked its arguments, right before it waits: the host is then found
// alive and waited for MS, however slow the machine.  LOG is read sharing
// everything, so the updater's own opens never fail on it.  With --kill-at
// the wait also ends once the watcher has written the child's exit (the
// child ended, killed or not): a run killed before its third line writes
// no more, and the minute would pass for nothing.
// "--until TEXT" (with --after) ends linger:MS early, once LOG holds TEXT:
// a process that must outlive the updater's run, and no longer.
//
// Started with no arguments at all, as the updater starts a host's own
// executable again, it only records that run: one line appended to
// "<own executable path>.runs" in the recorder's layout (pid, working
// directory, argument count 0, the state of the host that left its mark),
// and exits with 0.
//
// Every child inherits TESTHOST_MARK, "<own pid> <own start time>", by which
// the recorder (and a testhost started again) tells whether this host still
// runs.
//
// "--resume-when F" (Windows only) creates the child suspended: it exists,
// with its creation time, but runs no code until F exists (polled; ten
// minutes at most, then it runs all the same), once the child pid file is
// written.  A run whose start is slow, made to order.
//
// "--childexitfile F" (Windows only) makes the child's exit code visible
// although the host does not wait for the child: the host starts a copy of
// itself as a watcher, "F.watcher.exe --watch PID F", which writes the
// child's exit code and LF to F once the child has ended.  The watcher is
// not the child's parent, inherits no handle, runs from its own copy of the
// executable, and holds only the child's process handle.  The host keeps
// its own handle of the child until the watcher has opened it (at most
// 10 s), so that a child that ends at once is still there to be opened, its
// pid not yet another process's.  F is not written when the watcher cannot
// open the child.
//
// "--kill-at N LOG" (Windows only, with --childexitfile) makes the watcher
// end the child by TerminateProcess, exit code kKilledCode (57005), as soon
// as LOG holds N line breaks: a user's power button or a session's end at
// that line of the child's log (polled every millisecond, so the end lands
// at line N or a little after it).  The child is created suspended and runs
// once the watcher holds it.  A child that ends first is not ended.  A
// process that the child was starting when it was ended, left suspended
// for good, is ended too and its executable's name appended to
// "F.suspended" (F the child exit file).
//
// Before it starts anything, each "--env NAME=VALUE" (any number, among the
// options above) sets NAME in its own environment, which the child inherits;
// "--env NAME" without '=' removes NAME.
//
// "--signals careless" (POSIX only, among the options above) starts the
// child as a careless host would leave it: SIGCHLD ignored and every
// signal that can be blocked blocked, both of which exec hands on.
//
// On POSIX it names itself to the updater as a host does, UPDATER_HOST
// "<own pid>:<own start time>", set before the options, so that
// "--env UPDATER_HOST" makes an anonymous host and "--env UPDATER_HOST=..."
// one that names something else; in such a value "{pid}" and "{start}"
// stand for its own pid and start time.
//
// Writes its own pid to F, starts PROGRAM with ARGS without waiting for it,
// writes the child's pid to the child pid file, then, by MODE:
//   quit        ends at once
//   linger:MS   ends after MS milliseconds
//   forever     runs until it is killed
//
// On Windows the child's command line is built by quoting, in double quotes,
// each word that holds a blank or a tab or is empty, the program included;
// nothing is escaped, as the updater's splitting knows no escapes.  --raw
// hands COMMANDLINE to CreateProcessA exactly as given.  On POSIX --raw
// splits COMMANDLINE by the updater's rule (blanks and controls separate,
// double quotes group, no escapes) and runs word 0 with the rest.
//
// Exit code: 0 once the child is started, 2 on a usage error, 3 when the
// child could not be started, FILE not held or the watcher not started (the
// reason goes to stderr).  The watcher's: 0 once F is written, 3 otherwise.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "tool_util.h"

#ifdef _WIN32
#include <tlhelp32.h>
#endif

namespace {

using tool::OwnPid;
using tool::SleepMs;

// Forward: the watcher polls the child's log with them.
bool HasLines(const char *path, int lines);

bool WritePid(const char *path, long pid) {
  if (!path) return true;
  FILE *f = std::fopen(path, "wb");
  if (!f) return false;
  std::fprintf(f, "%ld\n", pid);
  return std::fclose(f) == 0;
}

#ifdef _WIN32

std::string WatchEventName(long pid) { return "testhost-watch-" + std::to_string(pid); }

// The exit code of a child ended by --kill-at.
const UINT kKilledCode = 0xDEAD;

// Starts the watcher of the child pid and returns once the watcher holds
// the child's handle or has ended.
bool StartWatcher(long pid, const char *exitFile, const char *killAt, const char *killLog) {
  HANDLE opened = CreateEventA(NULL, TRUE, FALSE, WatchEventName(pid).c_str());
  if (!opened) {
    std::fprintf(stderr, "testhost: CreateEventA failed, error %lu\n",
                 static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // A copy, so that the watcher does not keep the host's own executable,
  // which the updater may be about to replace, in use.
  std::string program = std::string(exitFile) + ".watcher.exe";
  std::vector<std::string> words = {program, "--watch", std::to_string(pid), exitFile};
  if (killAt) {
    words.push_back(killAt);
    words.push_back(killLog);
  }
  std::string line = tool::CommandLine(words);
  PROCESS_INFORMATION pi;
  DWORD error = 0;
  bool ok = CopyFileA(tool::SelfPath().c_str(), program.c_str(), FALSE) != 0;
  if (!ok) error = GetLastError();
  ok = ok && tool::StartCommandLine(line, &pi, &error);
  if (ok) {
    HANDLE either[2] = {opened, pi.hProcess};
    WaitForMultipleObjects(2, either, FALSE, 10000);
    CloseHandle(pi.hProcess);
  } else {
    std::fprintf(stderr, "testhost: cannot start the watcher, error %lu: %s\n",
                 static_cast<unsigned long>(error), line.c_str());
  }
  CloseHandle(opened);
  return ok;
}

// A process that its creator left suspended: a creator killed inside
// CreateProcess (which makes the process with its first thread suspended
// and resumes it last) leaves it so for good, holding its executable.
// Asked by suspending each of its threads once more (the count before
// tells) and resuming it again.
bool LeftSuspended(DWORD pid) {
  HANDLE threads = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (threads == INVALID_HANDLE_VALUE) return false;
  THREADENTRY32 t;
  t.dwSize = sizeof t;
  bool any = false, suspended = true;
  for (BOOL more = Thread32First(threads, &t); more; more = Thread32Next(threads, &t)) {
    if (t.th32OwnerProcessID != pid) continue;
    HANDLE h = OpenThread(THREAD_SUSPEND_RESUME, FALSE, t.th32ThreadID);
    if (!h) continue;
    const DWORD before = SuspendThread(h);
    if (before != static_cast<DWORD>(-1)) ResumeThread(h);
    CloseHandle(h);
    any = true;
    if (before == 0 || before == static_cast<DWORD>(-1)) suspended = false;
  }
  CloseHandle(threads);
  return any && suspended;
}

// After the kill: each child of the killed process left suspended is
// ended, and its path noted, one a line, in NOTE.
void EndChildrenLeftSuspended(DWORD parent, const std::string &note) {
  HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (processes == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32 p;
  p.dwSize = sizeof p;
  for (BOOL more = Process32First(processes, &p); more; more = Process32Next(processes, &p)) {
    if (p.th32ParentProcessID != parent || !LeftSuspended(p.th32ProcessID)) continue;
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.th32ProcessID);
    if (!h) continue;
    if (TerminateProcess(h, kKilledCode)) {
      WaitForSingleObject(h, 10000);
      tool::AppendLine(note, p.szExeFile);
    }
    CloseHandle(h);
  }
  CloseHandle(processes);
}

int Watch(const char *pidText, const char *exitFile, const char *killAt, const char *killLog) {
  DWORD pid = static_cast<DWORD>(std::strtoul(pidText, nullptr, 10));
  HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | (killAt ? PROCESS_TERMINATE : 0),
                             FALSE, pid);
  HANDLE opened = OpenEventA(EVENT_MODIFY_STATE, FALSE, WatchEventName(pid).c_str());
  if (opened) {
    SetEvent(opened);
    CloseHandle(opened);
  }
  if (!child) {
    std::fprintf(stderr, "testhost --watch: cannot open process %lu, error %lu\n",
                 static_cast<unsigned long>(pid), static_cast<unsigned long>(GetLastError()));
    return 3;
  }
  if (killAt) {
    const int lines = std::atoi(killAt);
    while (WaitForSingleObject(child, 0) == WAIT_TIMEOUT) {
      if (HasLines(killLog, lines)) {
        if (!TerminateProcess(child, kKilledCode)) {
          std::fprintf(stderr, "testhost --watch: TerminateProcess failed, error %lu\n",
                       static_cast<unsigned long>(GetLastError()));
        } else {
          WaitForSingleObject(child, INFINITE);
          EndChildrenLeftSuspended(pid, std::string(exitFile) + ".suspended");
        }
        break;
      }
      Sleep(1);
    }
  }
  DWORD code = 0;
  bool ok = WaitForSingleObject(child, INFINITE) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(child, &code);
  CloseHandle(child);
  if (!ok) return 3;
  FILE *f = std::fopen(exitFile, "wb");
  if (!f) return 3;
  std::fprintf(f, "%lu\n", static_cast<unsigned long>(code));
  return std::fclose(f) == 0 ? 0 : 3;
}

// The suspended child's thread (--resume-when), until it is resumed.
HANDLE suspendedThread = NULL;

void ResumeWhen(const char *file) {
  for (long waited = 0; waited < 600000 && !tool::Exists(file); waited += 50) SleepMs(50);
  ResumeThread(suspendedThread);
  CloseHandle(suspendedThread);
  suspendedThread = NULL;
}

// Returns the child's pid, or -1.
long Start(const std::vector<std::string> &argv, const char *raw, const char *exitFile,
           bool suspended, const char *killAt, const char *killLog) {
  std::string line = raw ? std::string(raw) : tool::CommandLine(argv);
  PROCESS_INFORMATION pi;
  DWORD error = 0;
  if (!tool::StartCommandLine(line, &pi, &error, std::string(), suspended)) {
    std::fprintf(stderr, "testhost: CreateProcessA failed, error %lu: %s\n",
                 static_cast<unsigned long>(error), line.c_str());
    return -1;
  }
  long pid = static_cast<long>(pi.dwProcessId);
  suspendedThread = pi.hThread;
  // Open until the watcher has a handle of its own: the child stays there
  // to be opened, even when it has ended already.
  bool watched = !exitFile || StartWatcher(pid, exitFile, killAt, killLog);
  CloseHandle(pi.hProcess);
  return watched ? pid : -1;
}

#else

std::vector<std::string> SplitLikeUpdater(const char *p) {
  std::vector<std::string> words;
  for (;;) {
    for (;;) {
      if (*p >= 1 && static_cast<unsigned char>(*p) <= 32) {
        ++p;
      } else if (p[0] == '"' && p[1] == '"') {
        p += 2;
      } else {
        break;
      }
    }
    if (*p == '\0') return words;
    std::string w;
    while (*p != '\0' && !(static_cast<unsigned char>(*p) <= 32)) {
      if (*p == '"') {
        ++p;
        while (*p != '\0' && *p != '"') w += *p++;
        if (*p == '"') ++p;
      } else {
        w += *p++;
      }
    }
    words.push_back(w);
  }
}

long Start(std::vector<std::string> argv, const char *raw, const char *, bool, const char *,
           const char *) {
  if (raw) argv = SplitLikeUpdater(raw);
  if (argv.empty()) {
    std::fprintf(stderr, "testhost: empty command line\n");
    return -1;
  }
  // A close-on-exec pipe tells whether the exec went through.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    int e = errno;
    ssize_t ignored = write(fds[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(fds[1]);
  int e = 0;
  ssize_t n;
  do {
    n = read(fds[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    std::fprintf(stderr, "testhost: cannot run %s: %s\n", argv[0].c_str(), std::strerror(e));
    return -1;
  }
  return static_cast<long>(pid);
}

#endif

// "NAME=VALUE" sets, "NAME" removes.
bool SetEnv(const std::string &assignment) {
  std::string::size_type eq = assignment.find('=');
  std::string name = assignment.substr(0, eq);
  if (name.empty()) return false;
#ifdef _WIN32
  if (eq == std::string::npos) {
    // Removing a variable that is not there is no error.
    SetEnvironmentVariableA(name.c_str(), NULL);
    return true;
  }
  return SetEnvironmentVariableA(name.c_str(), assignment.c_str() + eq + 1) != 0;
#else
  if (eq == std::string::npos) return unsetenv(name.c_str()) == 0;
  std::string value = assignment.substr(eq + 1);
  char state;
  unsigned long long start = 0;
  tool::ProcStat(std::to_string(OwnPid()), &state, &start);
  for (const auto &field : {std::make_pair(std::string("{pid}"), std::to_string(OwnPid())),
                            std::make_pair(std::string("{start}"), std::to_string(start))})
    for (std::string::size_type at; (at = value.find(field.first)) != std::string::npos;)
      value.replace(at, field.first.size(), field.second);
  return setenv(name.c_str(), value.c_str(), 1) == 0;
#endif
}

// The handle (or fd) is never closed: the hold lasts as long as the process.
bool Hold(const char *path, const std::string &share) {
#ifdef _WIN32
  HANDLE h = CreateFileA(path, GENERIC_READ, tool::ShareMode(share), NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "testhost: cannot hold %s, error %lu\n", path,
                 static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return true;
#else
  static int pinned = -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  bool pin = share.find('i') != std::string::npos;
  if (fd < 0 || (pin && !tool::Pin(fd, true))) {
    std::fprintf(stderr, "testhost: cannot hold %s: %s\n", path, std::strerror(errno));
    return false;
  }
  if (pin) {
    pinned = fd;
    std::atexit([] { tool::Pin(pinned, false); });
  }
  return true;
#endif
}

// One append, as the recorder makes it.
int RecordStart() {
  std::string self = tool::SelfPath();
  if (self.empty()) return 1;
  std::string line = std::to_string(OwnPid()) + '\t' + tool::CurrentDir() + "\t0\thost=" +
                     tool::HostState();
  return tool::AppendLine(self + ".runs", line) ? 0 : 1;
}

// The file's bytes, read sharing everything, so that a writer's own open is
// never refused.
std::string ReadShared(const char *path) {
  std::string bytes;
#ifdef _WIN32
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, NULL) && got > 0) bytes.append(buffer, got);
  CloseHandle(h);
#else
  bytes = tool::ReadAll(path);
#endif
  return bytes;
}

// Whether the file holds at least `lines` line breaks.
bool HasLines(const char *path, int lines) {
  const std::string bytes = ReadShared(path);
  int count = 0;
  for (char c : bytes)
    if (c == '\n' && ++count >= lines) return true;
  return false;
}

// Also returns once the file `ended` holds anything (null: never).
void WaitForLines(const char *path, int lines, long boundMs, const char *ended) {
  for (long waited = 0; waited < boundMs && !HasLines(path, lines); waited += 10) {
    if (ended && !ReadShared(ended).empty()) return;
    SleepMs(10);
  }
}

// Sleeps ms, or less once the file holds text.
void LingerUntil(const char *path, const char *text, long ms) {
  for (long waited = 0; waited < ms && ReadShared(path).find(text) == std::string::npos;
       waited += 50)
    SleepMs(50);
}

int Usage() {
  std::fprintf(stderr,
               "usage: testhost [--pidfile F] [--childpidfile F] [--after LOG [--until TEXT]] "
               "quit|linger:MS|forever "
               "(PROGRAM [ARGS...] | --raw COMMANDLINE)\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) return RecordStart();
#ifdef _WIN32
  if (std::strcmp(argv[1], "--watch") == 0) {
    if (argc == 4) return Watch(argv[2], argv[3], nullptr, nullptr);
    return argc == 6 ? Watch(argv[2], argv[3], argv[4], argv[5]) : Usage();
  }
#endif
#ifndef _WIN32
  {
    char state;
    unsigned long long start;
    if (!tool::ProcStat(std::to_string(OwnPid()), &state, &start) ||
        setenv("UPDATER_HOST", (std::to_string(OwnPid()) + ":" + std::to_string(start)).c_str(),
               1) != 0) {
      std::fprintf(stderr, "testhost: cannot set UPDATER_HOST\n");
      return 3;
    }
  }
#endif
  const char *pidFile = nullptr;
  const char *childPidFile = nullptr;
  const char *childExitFile = nullptr;
  const char *resumeWhen = nullptr;
  const char *killAt = nullptr;
  const char *killLog = nullptr;
  const char *holdFile = nullptr;
  const char *afterFile = nullptr;
  const char *untilText = nullptr;
  std::string share = "r";
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pidfile") == 0) {
      pidFile = argv[i + 1];
    } else if (std::strcmp(argv[i], "--childpidfile") == 0) {
      childPidFile = argv[i + 1];
#ifdef _WIN32
    } else if (std::strcmp(argv[i], "--childexitfile") == 0) {
      childExitFile = argv[i + 1];
    } else if (std::strcmp(argv[i], "--resume-when") == 0) {
      resumeWhen = argv[i + 1];
    } else if (std::strcmp(argv[i], "--kill-at") == 0 && i + 2 < argc) {
      killAt = argv[i + 1];
      killLog = argv[++i + 1];
      if (std::atoi(killAt) < 1) return Usage();
#endif
    } else if (std::strcmp(argv[i], "--hold") == 0) {
      holdFile = argv[i + 1];
    } else if (std::strcmp(argv[i], "--after") == 0) {
      afterFile = argv[i + 1];
    } else if (std::strcmp(argv[i], "--until") == 0) {
      untilText = argv[i + 1];
    } else if (std::strcmp(argv[i], "--share") == 0) {
      share = argv[i + 1];
    } else if (std::strcmp(argv[i], "--env") == 0) {
      if (!SetEnv(argv[i + 1])) return Usage();
#ifndef _WIN32
    } else if (std::strcmp(argv[i], "--signals") == 0) {
      if (std::strcmp(argv[i + 1], "careless") != 0) return Usage();
      signal(SIGCHLD, SIG_IGN);
      sigset_t all;
      sigfillset(&all);
      sigprocmask(SIG_BLOCK, &all, nullptr);
#endif
    } else {
      break;
    }
  }
  if (i + 1 >= argc || (untilText && !afterFile) || (killAt && !childExitFile)) return Usage();

  std::string mode = argv[i++];
  long lingerMs = -1;  // -1: forever
  if (mode == "quit") {
    lingerMs = 0;
  } else if (mode.compare(0, 7, "linger:") == 0) {
    char *end = nullptr;
    lingerMs = std::strtol(mode.c_str() + 7, &end, 10);
    if (end == mode.c_str() + 7 || *end != '\0' || lingerMs < 0) return Usage();
  } else if (mode != "forever") {
    return Usage();
  }

  const char *raw = nullptr;
  std::vector<std::string> childArgv;
  if (std::strcmp(argv[i], "--raw") == 0) {
    if (i + 2 != argc) return Usage();
    raw = argv[i + 1];
  } else {
    for (; i < argc; ++i) childArgv.push_back(argv[i]);
  }

  // The pid file comes first: a test may read it while the child runs.
  if (!WritePid(pidFile, OwnPid())) {
    std::fprintf(stderr, "testhost: cannot write %s\n", pidFile);
    return 3;
  }
  if (holdFile && !Hold(holdFile, share)) return 3;
  if (afterFile) std::remove(afterFile);
  std::string mark = tool::OwnHostMark();
  if (mark.empty() || !SetEnv(std::string(tool::kHostMarkVariable) + "=" + mark)) {
    std::fprintf(stderr, "testhost: cannot set %s\n", tool::kHostMarkVariable);
    return 3;
  }
  // A child to end at a line of its log runs only once its watcher looks,
  // so that even its first lines can be killed at.
  long child = Start(childArgv, raw, childExitFile, resumeWhen || killAt, killAt, killLog);
  if (child < 0) return 3;
  if (!WritePid(childPidFile, child)) {
    std::fprintf(stderr, "testhost: cannot write %s\n", childPidFile);
    return 3;
  }
  std::fflush(nullptr);
#ifdef _WIN32
  if (resumeWhen) {
    ResumeWhen(resumeWhen);
  } else if (killAt) {
    ResumeThread(suspendedThread);
    CloseHandle(suspendedThread);
    suspendedThread = NULL;
  }
#endif

  if (lingerMs >= 0) {
    if (afterFile) WaitForLines(afterFile, 3, 60000, killAt ? childExitFile : nullptr);
    if (untilText) {
      LingerUntil(afterFile, untilText, lingerMs);
    } else {
      SleepMs(lingerMs);
    }
  } else {
    for (;;) SleepMs(60000);
  }
  return 0;
}
