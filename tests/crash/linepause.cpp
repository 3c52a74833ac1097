// linepause: an LD_PRELOAD shim that holds the process right after the
// write(2) that carries the line "SUCCESS: Renamed: <new> to: <target>",
// the moment the log tells the user that the new version is in place, so
// that a power-cut test can copy the disk at that very moment rather than
// seconds later, when any flush has long been done.
//
// Environment:
//   LINEPAUSE_DIR  a folder: the shim makes "<dir>/paused" once it holds,
//                  and goes on when "<dir>/go" appears (60 s at most)
//   LINEPAUSE_TEXT when set, the shim holds after the write that carries
//                  this text instead (say, the line that the old version
//                  is back after a probation)
//
// Built without sanitizers, for the reason killpoint.cpp gives.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "interpose.h"

namespace {

bool IsTheLine(const void *data, size_t size) {
  const std::string text(static_cast<const char *>(data), size);
  const char *wanted = getenv("LINEPAUSE_TEXT");
  if (wanted && *wanted) return text.find(wanted) != std::string::npos;
  const std::size_t at = text.find("SUCCESS: Renamed: ");
  return at != std::string::npos && text.find(" to: ", at) != std::string::npos;
}

void Hold(const char *dir) {
  typedef int (*OpenFn)(const char *, int, ...);
  const std::string paused = std::string(dir) + "/paused", go = std::string(dir) + "/go";
  int fd = Real<OpenFn>("open")(paused.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  struct stat st;
  for (int waited = 0; waited < 60000 && stat(go.c_str(), &st) != 0; waited += 5) {
    timespec tick = {0, 5000000L};
    nanosleep(&tick, nullptr);
  }
}

}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size) {
  typedef ssize_t (*WriteFn)(int, const void *, size_t);
  static WriteFn real = Real<WriteFn>("write");
  ssize_t result = real(fd, data, size);
  const char *dir = getenv("LINEPAUSE_DIR");
  if (result > 0 && dir && *dir && IsTheLine(data, static_cast<size_t>(result))) Hold(dir);
  return result;
}
