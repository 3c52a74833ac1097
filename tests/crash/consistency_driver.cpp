// consistency_driver: the host's write of a new file and then one
// InstallNewFile, under the fsrecord shim, for the crash-consistency checker.
//
//   consistency_driver SOURCE NEWFILE TARGETFILE
//
// Reads SOURCE (the new file's bytes) first, then, recording: writes
// NEWFILE as hosts do (create or truncate, write in pieces, close; no
// fsync), marks "swap", swaps, marks "returned 0|1".  The update log is
// started afresh before recording, as a run does.
//
// Exit code: 0 when the swap gave true, 1 when it gave false, 2 on a fault.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "files/swap.h"
#include "log/date_time.h"
#include "log/log.h"

extern "C" void fsrecord_arm(void) __attribute__((weak));
extern "C" void fsrecord_disarm(void) __attribute__((weak));
extern "C" void fsrecord_mark(const char *) __attribute__((weak));

namespace {

void Mark(const char *text) {
  if (fsrecord_mark) fsrecord_mark(text);
}

bool HostWrite(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  // Pieces of 48 KiB: more than one write for all but the smallest files.
  const std::size_t piece = 48 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t n = std::min(piece, bytes.size() - at);
    if (write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
  }
  return close(fd) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: consistency_driver SOURCE NEWFILE TARGETFILE\n");
    return 2;
  }
  std::ifstream source(argv[1], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  if (!source) return 2;
  LoadLogFormats();
  WriteLog("RUNNING UPDATE", true);

  if (fsrecord_arm) fsrecord_arm();
  Mark("host");
  if (!HostWrite(argv[2], bytes)) return 2;
  Mark("swap");
  bool installed = InstallNewFile(argv[2], argv[3]);
  Mark(installed ? "returned 1" : "returned 0");
  if (fsrecord_disarm) fsrecord_disarm();
  return installed ? 0 : 1;
}
