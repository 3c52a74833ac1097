// handle_double: stands in for the "handle.exe" tool.  Copy it into a test
// folder under that name.  Each run appends its command line, one line, to
// "<own executable path>.cmdline" (Windows: GetCommandLineA verbatim; POSIX:
// argv[0..] joined by TAB), then answers as "<exe dir>/handle.script" says.
//
// Script format: the first line (up to LF, a CR before it dropped) is the
// mode; the rest of the file, the body, is used byte for byte.
//
//   lines                 write the body to stdout
//   stderr                write the body to stderr
//   nul                   write the body with each "{NUL}" turned into a NUL byte
//   flood N               write N bytes at once: lines "flood NNNNNN" CR LF,
//                         the last one cut to fit
//   early-then-sleep UNTIL  write the body, flush, then wait until UNTIL
//   silent UNTIL          write nothing until UNTIL
//
// UNTIL is a number of milliseconds, "ended:PIDFILE" (until the process whose
// pid PIDFILE holds has ended) or "exists:PATH" (until PATH exists); the last
// two wait 80 s at most.
//
// A missing or unknown script writes "handle_double: no script" to stderr and
// exits 2; every mode above exits 0.
//
// Each run also appends its arguments argv[1..], joined by TAB, as one line
// to "<own executable path>.argv" (as the C runtime split them: on Windows
// this shows how GetCommandLineA was parsed), and, when it ends, the line
// "ended" to "<own executable path>.ended", so a test can tell whether it
// was still running at some point.
//
// A second use, a holder of a file:
//
//   handle_double [OPTIONS] --hold FILE SHARE UNTIL [PROGRAM ARGS...]
//   handle_double [OPTIONS] --hold-write FILE SHARE UNTIL [PROGRAM ARGS...]
//
// opens FILE for reading (--hold-write: for writing, as a logger that keeps
// its file open does) with the share mode SHARE (letters of "rwd" for
// FILE_SHARE_READ, _WRITE, _DELETE; "-" for none) and holds it until UNTIL
// and, when PROGRAM is given, until PROGRAM, started once FILE is open
// and without the holder's handles, has ended.  FILE "-" holds no file.
//
// OPTIONS, before the hold, for what the owner tool must find:
//   --cwd DIR     makes DIR the holder's current folder first (PROGRAM and
//                 the copies start in the one it was started in)
//   --load FILE   loads FILE as a module first (Windows only)
//   --pids FILE   appends the holder's pid as a line to FILE once it holds
//   --copies N    makes N holders in all: N - 1 copies of this one (the
//                 same options but this, and no PROGRAM) are started
//                 first, each holding until UNTIL; PROGRAM starts once the
//                 --pids file names all N (80 s at most)
//
// UNTIL is as for the scripts above, the milliseconds counted from the
// start; a PIDFILE (as a host's child pid file) is read once PROGRAM has
// ended.  A hold that ends with the run it holds for cannot be outrun by a
// slow machine, as a fixed time can.  On POSIX, which has no share
// modes and whose updater honours no one's lock, the hold is the open file
// alone, unless SHARE holds an 'i': then FILE is also made immutable for
// the hold (tool::Pin; root only), which keeps it in place as a Windows
// handle without FILE_SHARE_DELETE does.  The command line is blanked once
// read, so that /proc shows no argument.
// Nothing else is recorded.  Exit code 0; 4 when FILE cannot be opened (or
// DIR made current, or the module loaded), 3 when PROGRAM or a copy cannot
// be started, 5 when what UNTIL waits for, or the copies' pids, did not
// come within the 80 s, 2 on a usage error.

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include "tool_util.h"

namespace {

using tool::AppendLine;
using tool::SleepMs;

bool ReadAll(const std::string &path, std::string &out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

// Unbuffered, untranslated writes: the bytes reach the pipe exactly and at once.
void Emit(int stream, const std::string &bytes) {
#ifdef _WIN32
  HANDLE h = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD w = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &w, NULL) ||
        w == 0)
      return;
    done += w;
  }
#else
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(stream == 2 ? 2 : 1, bytes.data() + done, bytes.size() - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
#endif
}

long Number(const std::string &mode, size_t at) {
  return at < mode.size() ? std::strtol(mode.c_str() + at, nullptr, 10) : 0;
}

}  // namespace

// ---- handle_double.cpp: argument and end records, and the holder ----------

namespace {

std::string &EndedPath() {
  static std::string path;
  return path;
}

void RecordEnded() { AppendLine(EndedPath(), "ended"); }

void RecordArgs(const std::string &self, int argc, char **argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += '\t';
    line += argv[i];
  }
  AppendLine(self + ".argv", line);
}

double NowMs() {
#ifdef _WIN32
  return static_cast<double>(GetTickCount());
#else
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
#endif
}

const char kEnded[] = "ended:";
const char kExists[] = "exists:";
const double kEndedCapMs = 80000;

// Waits until the process whose pid the file holds has ended; false when
// the cap passes first.  A pid that cannot be read, or whose process is
// gone, counts as ended.
bool WaitEnded(const std::string &pidFile) {
  long pid = std::strtol(tool::ReadAll(pidFile).c_str(), nullptr, 10);
  if (pid <= 0) return true;
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  bool ended = WaitForSingleObject(h, static_cast<DWORD>(kEndedCapMs)) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
#else
  // Not this process's child: watched through /proc, its start time telling
  // it apart from a later process with the same pid.
  char state;
  unsigned long long first = 0, start = 0;
  if (!tool::ProcStat(std::to_string(pid), &state, &first)) return true;
  double until = NowMs() + kEndedCapMs;
  while (NowMs() < until) {
    if (!tool::ProcStat(std::to_string(pid), &state, &start) || start != first || state == 'Z' ||
        state == 'X')
      return true;
    SleepMs(20);
  }
  return false;
#endif
}

// Waits until something stands at path; false when the cap passes first.
bool WaitExists(const std::string &path) {
  for (double until = NowMs() + kEndedCapMs; NowMs() < until; SleepMs(20))
    if (tool::Exists(path)) return true;
  return false;
}

// UNTIL (see the top): milliseconds from start, "ended:PIDFILE" or
// "exists:PATH"; false when the wait hit its cap.
bool WaitUntil(const std::string &until, double start) {
  if (until.compare(0, sizeof kEnded - 1, kEnded) == 0) return WaitEnded(until.substr(sizeof kEnded - 1));
  if (until.compare(0, sizeof kExists - 1, kExists) == 0)
    return WaitExists(until.substr(sizeof kExists - 1));
  double left = std::strtol(until.c_str(), nullptr, 10) - (NowMs() - start);
  if (left > 0) SleepMs(static_cast<long>(left));
  return true;
}

struct HoldOptions {
  std::string cwd, module, pids;
  long copies = 1;
  std::vector<std::string> words;  // the options again, for the copies
};

// The lines of the --pids file.
long CountLines(const std::string &path) {
  std::string text = tool::ReadAll(path);
  long lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// Appends this holder's pid to the --pids file.  Wine appends by seeking
// to the end and writing, so two holders appending at once can lose a
// line: on Windows the file is opened for itself alone, a lock that others
// wait for.
void AppendPid(const std::string &path) {
  const std::string line = std::to_string(tool::OwnPid()) + "\n";
#ifdef _WIN32
  for (double until = NowMs() + kEndedCapMs; NowMs() < until; SleepMs(5)) {
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, 0, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_SHARING_VIOLATION) continue;
      return;
    }
    DWORD written = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, NULL);
    CloseHandle(h);
    return;
  }
#else
  AppendLine(path, line.substr(0, line.size() - 1));
#endif
}

// Starts a copy of this holder that holds as told, without PROGRAM.
bool StartCopy(const std::vector<std::string> &words) {
#ifdef _WIN32
  PROCESS_INFORMATION pi;
  DWORD error = 0;
  if (!tool::StartCommandLine(tool::CommandLine(words), &pi, &error)) return false;
  CloseHandle(pi.hProcess);
  return true;
#else
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (const std::string &w : words) args.push_back(const_cast<char *>(w.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid > 0;
#endif
}

int Hold(int argc, char **argv, int at, bool writing, const HoldOptions &options) {
  if (argc < at + 4) return 2;
  std::string file = argv[at + 1], share = argv[at + 2], until = argv[at + 3];
  std::vector<std::string> program(argv + at + 4, argv + argc);
  double start = NowMs();
  const std::string startedIn = tool::CurrentDir();
  if (options.copies > 1) {
    std::vector<std::string> copy = {tool::SelfPath()};
    copy.insert(copy.end(), options.words.begin(), options.words.end());
    copy.insert(copy.end(), {argv[at], file, share, until});
    for (long i = 1; i < options.copies; ++i)
      if (!StartCopy(copy)) {
        std::fprintf(stderr, "holder: cannot start copy %ld\n", i);
        return 3;
      }
  }
#ifdef _WIN32
  if (!options.cwd.empty() && !SetCurrentDirectoryA(options.cwd.c_str())) return 4;
  if (!options.module.empty() && !LoadLibraryA(options.module.c_str())) {
    std::fprintf(stderr, "holder: cannot load %s, error %lu\n", options.module.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    return 4;
  }
  HANDLE held = INVALID_HANDLE_VALUE;
  if (file != "-") {
    // Through the wide call: only it opens a "\\?\" path past MAX_PATH.
    std::wstring wide(file.size() + 1, L'\0');
    wide.resize(static_cast<size_t>(MultiByteToWideChar(
        CP_ACP, 0, file.c_str(), -1, &wide[0], static_cast<int>(wide.size()))));
    held = CreateFileW(wide.c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                       tool::ShareMode(share), NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (held == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "holder: cannot open %s, error %lu\n", file.c_str(),
                   static_cast<unsigned long>(GetLastError()));
      return 4;
    }
  }
#else
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) return 4;
  // A Linux updater that cannot prove its parent waits for the user's
  // processes whose command line names its file; a holder stands for a
  // stranger to the run, so it blanks its own (as setproctitle does)
  // before it starts anything.
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
  bool pin = share.find('i') != std::string::npos;
  int held = -1;
  if (file != "-") {
    held = open(file.c_str(), (writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (held < 0 || (pin && !tool::Pin(held, true))) {
      std::perror(("holder: cannot hold " + file).c_str());
      if (held >= 0) close(held);
      return 4;
    }
  }
#endif
  bool ready = true;
  if (!options.pids.empty()) {
    AppendPid(options.pids);
    for (double until = NowMs() + kEndedCapMs; CountLines(options.pids) < options.copies;
         SleepMs(20))
      if (NowMs() > until) {
        ready = false;
        break;
      }
  }
  int code = ready ? 0 : 5;
#ifdef _WIN32
  if (ready && !program.empty()) {
    std::string line = tool::CommandLine(program);
    PROCESS_INFORMATION pi;
    DWORD error = 0;
    if (!tool::StartCommandLine(line, &pi, &error, startedIn)) {
      std::fprintf(stderr, "holder: cannot start %s, error %lu\n", line.c_str(),
                   static_cast<unsigned long>(error));
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
      return 3;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
  }
#else
  if (ready && !program.empty()) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char *> args;
      for (auto &a : program) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      if (!startedIn.empty() && chdir(startedIn.c_str()) != 0) _exit(127);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid ||
        (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
      std::fprintf(stderr, "holder: cannot start %s\n", program[0].c_str());
      if (pin) tool::Pin(held, false);
      if (held >= 0) close(held);
      return 3;
    }
  }
#endif
  bool ended = WaitUntil(until, start);
#ifdef _WIN32
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
#else
  if (pin) tool::Pin(held, false);
  if (held >= 0) close(held);
#endif
  if (!ready) {
    std::fprintf(stderr, "holder: the %ld holders' pids did not come within %.0f s\n",
                 options.copies, kEndedCapMs / 1000);
    return code;
  }
  if (!ended) {
    std::fprintf(stderr, "holder: %s did not come within %.0f s\n", until.c_str(),
                 kEndedCapMs / 1000);
    return 5;
  }
  return 0;
}

// The holder's options before --hold or --hold-write; that word's index,
// or 0 when argv is no hold.
int HoldOptionsOf(int argc, char **argv, HoldOptions *options) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--hold" || word == "--hold-write") return i;
    if (i + 1 >= argc) return 0;
    const std::string value = argv[i + 1];
    if (word == "--cwd") {
      options->cwd = value;
    } else if (word == "--load") {
      options->module = value;
    } else if (word == "--pids") {
      options->pids = value;
    } else if (word == "--copies") {
      options->copies = std::strtol(value.c_str(), nullptr, 10);
      ++i;
      continue;  // not passed on to the copies
    } else {
      return 0;
    }
    options->words.insert(options->words.end(), {word, value});
    ++i;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  HoldOptions options;
  if (int at = HoldOptionsOf(argc, argv, &options))
    return Hold(argc, argv, at, std::strcmp(argv[at], "--hold-write") == 0, options);
  std::string self = tool::SelfPath();
  RecordArgs(self, argc, argv);
  EndedPath() = self + ".ended";
  std::atexit(RecordEnded);
#ifndef _WIN32
  // A write to a pipe nobody reads fails on Windows; here it would kill the
  // double before it can record that it ended.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
  (void)argc;
  (void)argv;
  AppendLine(self + ".cmdline", GetCommandLineA());
#else
  std::string cmd;
  for (int i = 0; i < argc; ++i) {
    if (i) cmd += '\t';
    cmd += argv[i];
  }
  AppendLine(self + ".cmdline", cmd);
#endif

  std::string script;
  if (!ReadAll(tool::DirOf(self) + "handle.script", script)) {
    Emit(2, "handle_double: no script\n");
    return 2;
  }
  size_t eol = script.find('\n');
  std::string mode = script.substr(0, eol);
  if (!mode.empty() && mode.back() == '\r') mode.pop_back();
  std::string body = eol == std::string::npos ? std::string() : script.substr(eol + 1);

  if (mode == "lines") {
    Emit(1, body);
  } else if (mode == "stderr") {
    Emit(2, body);
  } else if (mode == "nul") {
    std::string out;
    for (size_t i = 0; i < body.size();) {
      if (body.compare(i, 5, "{NUL}") == 0) {
        out += '\0';
        i += 5;
      } else {
        out += body[i++];
      }
    }
    Emit(1, out);
  } else if (mode.compare(0, 6, "flood ") == 0) {
    long n = Number(mode, 6);
    std::string out;
    char line[32];
    for (int k = 1; static_cast<long>(out.size()) < n; ++k) {
      std::snprintf(line, sizeof line, "flood %06d\r\n", k);
      out += line;
    }
    out.resize(static_cast<size_t>(n < 0 ? 0 : n));
    Emit(1, out);
  } else if (mode.compare(0, 17, "early-then-sleep ") == 0) {
    Emit(1, body);
    WaitUntil(mode.substr(17), NowMs());
  } else if (mode.compare(0, 7, "silent ") == 0) {
    WaitUntil(mode.substr(7), NowMs());
  } else {
    Emit(2, "handle_double: no script\n");
    return 2;
  }
  return 0;
}
