// bench_steps: the updater's work after the wait, one layer at a time, to
// show where a hand-over spends what the floor does not.  Started by
// bench_host like the floor:
//
//   bench_steps LAYER TARGET NEW
//
//   calls   the floor's four steps through the posix backend's os:: calls
//           (MoveFileExA twice, DeleteFileA, ShellExecuteA) instead of bare
//           system calls; the second move copies across volumes and
//           replaces nothing, as the floor's MoveFileA
//   swap    the logic's InstallNewFile, then OpenWithShell: the swap with its
//           checks, temporary file and its own log lines
//   mode    the "closed normally" log line, then RunUpdateMode: all that the
//           updater does after its wait
//
// Everything before the wait (log formats, opening the host) is done first.
// The wait is the floor's: one blocking poll on a pidfd of BENCH_HOST_PID.
// "floorlog.txt" beside it gets "waited ok" or what went wrong, as the
// floor's does.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/modes.h"
#include "common/paths.h"
#include "common/text.h"
#include "files/swap.h"
#include "log/date_time.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

void Note(const std::string &text) {
  std::string path = ExeDirectory() + "floorlog.txt";
  FILE *f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::fprintf(f, "%s\n", text.c_str());
  std::fclose(f);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_steps calls|swap|mode TARGET NEW\n");
    return 2;
  }
  std::string layer = argv[1], target = argv[2], newFile = argv[3];
  LoadLogFormats();
  std::string temp = DirectoryPart(target) + "000bench.tmp";
  const char *host = std::getenv("BENCH_HOST_PID");
  long hostPid = host ? std::atol(host) : 0;
  bool waited = false, ok = true;
  int pidfd = hostPid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, hostPid, 0)) : -1;
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    waited = poll(&p, 1, 0) == 0;
    p.revents = 0;
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  if (layer == "calls") {
    ok = os::MoveFileExA(target.c_str(), temp.c_str(), os::MOVEFILE_REPLACE_EXISTING) &&
         os::MoveFileExA(newFile.c_str(), target.c_str(), 0) &&
         os::DeleteFileA(temp.c_str());
    ok = reinterpret_cast<std::intptr_t>(
             os::ShellExecuteA(nullptr, "open", target.c_str(), "", "", os::SW_SHOWNORMAL)) > 32 &&
         ok;
  } else if (layer == "swap") {
    ok = InstallNewFile(newFile, target);
    ok = OpenWithShell(target) > 32 && ok;
  } else if (layer == "mode") {
    WriteLog("SUCCESS: Process " + std::to_string(hostPid) + " closed normally in 200 ms.", false);
    RunUpdateMode(target, newFile);
  } else {
    return 2;
  }
  Note(std::string(waited ? "waited" : "not-waited") + " " + (ok ? "ok" : "failed"));
  return 0;
}
