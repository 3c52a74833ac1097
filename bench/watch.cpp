// bench_watch: tells when a line first appears in a file that another
// process writes.
//
//   bench_watch DIR FILE PATTERN OUTFILE PROGRAM [ARGS...]
//
// Watches DIR with inotify, then starts PROGRAM with ARGS (without waiting
// for it).  At every change of DIR/FILE it reads the wall clock
// (CLOCK_REALTIME) as soon as it wakes, then reads the file; the first time
// the file holds PATTERN, that clock reading goes to OUTFILE as Unix
// nanoseconds and a line feed, and the watcher ends.  The reading is an
// upper bound of the moment the writing call returned: the kernel queues
// the event inside the write, and the watcher, blocked in read, wakes after
// it.
//
// Exit code: 0 once PATTERN was seen; 3 when it was not seen within 60 s;
// 2 on a usage error.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

long long NowNs() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool Holds(const std::string &path, const char *pattern) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[8192];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(fd);
  return text.find(pattern) != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench_watch DIR FILE PATTERN OUTFILE PROGRAM [ARGS...]\n");
    return 2;
  }
  std::string dir = argv[1], name = argv[2];
  const char *pattern = argv[3];
  int in = inotify_init1(IN_CLOEXEC);
  if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE) < 0) {
    std::perror("inotify");
    return 2;
  }
  pid_t child = fork();
  if (child == 0) {
    execv(argv[5], argv + 5);
    _exit(127);
  }
  alarm(60);  // SIGALRM's default action ends the watcher
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    long long woke = NowNs();
    if (n < 0) {
      if (errno == EINTR) continue;
      return 3;
    }
    bool ours = false;
    for (char *p = buffer; p < buffer + n;) {
      inotify_event *event = reinterpret_cast<inotify_event *>(p);
      if (event->len > 0 && name == event->name) ours = true;
      p += sizeof(inotify_event) + event->len;
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (ours && Holds(dir + "/" + name, pattern)) {
      FILE *out = std::fopen(argv[4], "w");
      if (!out) return 2;
      std::fprintf(out, "%lld\n", woke);
      std::fclose(out);
      return 0;
    }
  }
}
