/* bench_app: the application that a hand-over starts.  The wall clock is
 * read first thing in main, before anything else is done, and appended as
 * Unix nanoseconds and a line feed to "<own executable path>.stamp".  The
 * clock is CLOCK_REALTIME on Linux and GetSystemTimePreciseAsFileTime,
 * which Wine serves from CLOCK_REALTIME, on Windows.  Exit code 0. */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>
#endif

int main(void) {
  long long now;
  char path[4096 + 8], text[32];
  int n;
#ifdef _WIN32
  FILETIME ft;
  unsigned long long ticks;
  DWORD len, written;
  HANDLE f;
  GetSystemTimePreciseAsFileTime(&ft);
  ticks = ((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  now = (long long)(ticks - 116444736000000000ULL) * 100;
  len = GetModuleFileNameA(NULL, path, 4096);
  if (len == 0 || len >= 4096) return 0;
  memcpy(path + len, ".stamp", 7);
  n = snprintf(text, sizeof text, "%lld\n", now);
  f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, NULL);
  if (f != INVALID_HANDLE_VALUE) {
    WriteFile(f, text, (DWORD)n, &written, NULL);
    CloseHandle(f);
  }
#else
  struct timespec t;
  ssize_t len;
  int f;
  clock_gettime(CLOCK_REALTIME, &t);
  now = (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
  len = readlink("/proc/self/exe", path, 4096);
  if (len <= 0 || len >= 4096) return 0;
  memcpy(path + len, ".stamp", 7);
  n = snprintf(text, sizeof text, "%lld\n", now);
  f = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (f >= 0) {
    (void)!write(f, text, (size_t)n);
    close(f);
  }
#endif
  return 0;
}
