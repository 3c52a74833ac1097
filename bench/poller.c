// The looking thread of bench_moveback: Win32 threads and GetFileAttributesA
// in the Windows build (MinGW's win32 thread model has no std::thread),
// pthreads and lstat natively.  Kept apart from platform.h, which it does
// not need: it only looks.
#include "poller.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#endif

// Shared by PollStart, the looking thread and PollStop; each PollStart overwrites them, so only
// one poll runs at a time.
static const char *polled;
// Set by PollStop to end the loop in Look; volatile so each pass reads it again.
static volatile long stopping;
static struct PollResult found;

#ifdef _WIN32
static double NowUs(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  // The counter's frequency is asked for once, on the first call.
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return (double)now.QuadPart * 1e6 / (double)frequency.QuadPart;
}
static int Present(const char *path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }
#else
static double NowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}
static int Present(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}
#endif

// An empty stretch runs from the first look that finds nothing to the next look that finds
// something: empty at 10 and 14 us and present at 20 us gives 10 us.
static void Look(void) {
  double emptySince = -1;
  while (!stopping) {
    const double at = NowUs();
    const int present = Present(polled);
    ++found.polls;
    if (!present) {
      ++found.emptyPolls;
      if (emptySince < 0) emptySince = at;
    } else if (emptySince >= 0) {
      if (at - emptySince > found.longestEmptyUs) found.longestEmptyUs = at - emptySince;
      emptySince = -1;
    }
  }
  // A stretch still empty when stopping comes is measured up to now, so a path left empty at the
  // end still counts.
  if (emptySince >= 0 && NowUs() - emptySince > found.longestEmptyUs)
    found.longestEmptyUs = NowUs() - emptySince;
}

#ifdef _WIN32
static HANDLE thread;
static DWORD WINAPI Run(LPVOID unused) {
  (void)unused;
  Look();
  return 0;
}
int PollStart(const char *path) {
  polled = path;
  stopping = 0;
  // Zeroed before the thread starts, so each result covers one start-to-stop span.
  found.polls = found.emptyPolls = 0;
  found.longestEmptyUs = 0;
  thread = CreateThread(NULL, 0, Run, NULL, 0, NULL);
  return thread == NULL ? -1 : 0;
}
void PollStop(struct PollResult *result) {
  stopping = 1;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  *result = found;
}
#else
static pthread_t thread;
static void *Run(void *unused) {
  (void)unused;
  Look();
  return NULL;
}
int PollStart(const char *path) {
  polled = path;
  stopping = 0;
  found.polls = found.emptyPolls = 0;
  found.longestEmptyUs = 0;
  return pthread_create(&thread, NULL, Run, NULL);
}
// The result is copied only after the join, once Look has made its last write.
void PollStop(struct PollResult *result) {
  stopping = 1;
  pthread_join(thread, NULL);
  *result = found;
}
#endif
