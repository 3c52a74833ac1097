// bench_host: a host application as the hand-over sees it.
//
//   bench_host LINGER_MS STAMPFILE PROGRAM [ARGS...]
//
// Starts PROGRAM with ARGS without waiting for it, lingers LINGER_MS
// milliseconds (an application shutting down), then, as its very last act
// before the process ends, writes the wall clock to STAMPFILE as Unix
// nanoseconds and a line feed.  Its own pid goes to the child in the
// environment variable BENCH_HOST_PID, which only the floor reads.
// On Linux it also names itself to the updater in UPDATER_HOST, as a host
// must there for the updater to wait for it.
//
// The clock is the Unix realtime clock on both builds: Wine's
// GetSystemTimePreciseAsFileTime reads CLOCK_REALTIME, so a Linux observer
// and a Windows program compare stamps directly.
//
// Exit code: 0; 3 when PROGRAM could not be started; 2 on a usage error.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
long long NowNs() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<long long>(ticks - 116444736000000000ULL) * 100;
}
#else
// Field 22 of /proc/self/stat, the start time in clock ticks; the name in
// field 2 may hold blanks and ')', so fields are counted from the last ')'.
std::string OwnStartTime() {
  char buf[1024];
  int f = open("/proc/self/stat", O_RDONLY);
  if (f < 0) return "";
  ssize_t n = read(f, buf, sizeof buf - 1);
  close(f);
  if (n <= 0) return "";
  buf[n] = '\0';
  const char *p = std::strrchr(buf, ')');
  for (int field = 2; p && field < 22; ++field) {
    p = std::strchr(p + 1, ' ');
  }
  if (!p) return "";
  return std::string(p + 1, std::strspn(p + 1, "0123456789"));
}

long long NowNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
#endif

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_host LINGER_MS STAMPFILE PROGRAM [ARGS...]\n");
    return 2;
  }
  int linger = std::atoi(argv[1]);
  const char *stampFile = argv[2];

#ifdef _WIN32
  char pid[16];
  std::snprintf(pid, sizeof pid, "%lu", static_cast<unsigned long>(GetCurrentProcessId()));
  SetEnvironmentVariableA("BENCH_HOST_PID", pid);
  // Each word in double quotes: the updater splits on blanks, without escapes.
  std::string line;
  for (int i = 3; i < argc; ++i) line += std::string(i > 3 ? " " : "") + "\"" + argv[i] + "\"";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(NULL, &line[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    std::fprintf(stderr, "bench_host: cannot start %s (%lu)\n", argv[3], GetLastError());
    return 3;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Sleep(linger);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%lld\n", NowNs());
  HANDLE f = CreateFileA(stampFile, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  DWORD written = 0;
  if (f != INVALID_HANDLE_VALUE) {
    WriteFile(f, text, n, &written, NULL);
    CloseHandle(f);
  }
  ExitProcess(0);
#else
  setenv("BENCH_HOST_PID", std::to_string(getpid()).c_str(), 1);
  std::string start = OwnStartTime();
  if (start.empty()) return 3;
  setenv("UPDATER_HOST", (std::to_string(getpid()) + ":" + start).c_str(), 1);
  pid_t child = fork();
  if (child < 0) return 3;
  if (child == 0) {
    execv(argv[3], argv + 3);
    _exit(127);
  }
  timespec wait = {linger / 1000, (linger % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {
  }
  char text[32];
  int n = std::snprintf(text, sizeof text, "%lld\n", NowNs());
  int f = open(stampFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (f >= 0) {
    (void)!write(f, text, static_cast<size_t>(n));
    close(f);
  }
  _exit(0);
#endif
}
