// swap_driver: one InstallNewFile on real files, for the crash tests, or
// one InstallNewFolder when both arguments are folders (absolute, without
// a slash at the end, as a folder run hands them on).
//
//   swap_driver NEWFILE TARGETFILE
//   swap_driver NEWFOLDER APPFOLDER
//
// With CRASH_PROBATION set, a swap (of a file or a folder) keeps the old
// version as a probation does, and then either deletes it ("kept") or puts
// the new one aside and the old one back ("putback"), all under the
// shim's count.
//
// Starts the update log afresh as a run does, then swaps.  With
// CRASH_READY_FD set, writes "R" to that descriptor when ready, waits for a
// byte on CRASH_GO_FD (when set), swaps, and writes the swap's duration in
// microseconds and a LF, should it live that long.  So a test can aim a
// SIGKILL into the swap itself rather than into the process's start.  Under
// the killpoint shim the swap, and nothing else, is what the shim counts.
//
// With CRASH_PUBLIC_KEY set, a signed update: the key as UPDATER_PUBLIC_KEY
// gives it to a run, the new version checked against it, and the version
// that went in recorded as a run records it, all under the shim's count.
//
// With CRASH_HEAL set, does only what a run does first: heals what a
// killed run's record tells, and ends (exit code 0).
//
// Exit code: 0 when the swap gave true, 1 when it gave false, 2 on usage.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/publisher.h"
#include "install_folder.h"
#include "files/journal.h"
#include "files/swap.h"
#include "log/date_time.h"
#include "log/log.h"
#include "probation_course.h"

extern "C" void killpoint_arm(void) __attribute__((weak));
extern "C" void killpoint_disarm(void) __attribute__((weak));

namespace {

long long MonotonicUs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool IsFolder(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void Tell(int fd, const std::string &text) {
  if (fd >= 0) (void)!write(fd, text.data(), text.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: swap_driver NEWFILE TARGETFILE\n");
    return 2;
  }
  const char *readyVar = std::getenv("CRASH_READY_FD");
  int ready = readyVar && *readyVar ? std::atoi(readyVar) : -1;
  const char *goVar = std::getenv("CRASH_GO_FD");
  int go = goVar && *goVar ? std::atoi(goVar) : -1;
  LoadLogFormats();
  WriteLog("RUNNING UPDATE", true);
  // The next run after a kill: what a run does first, and nothing else.
  const char *heal = std::getenv("CRASH_HEAL");
  if (heal && *heal) {
    HealInterruptedRun();
    return 0;
  }

  Tell(ready, "R");
  char byte;
  if (go >= 0 && read(go, &byte, 1) != 1) return 2;
  const bool folders = IsFolder(argv[1]) && IsFolder(argv[2]);
  long long start = MonotonicUs();
  if (killpoint_arm) killpoint_arm();
  const char *probation = std::getenv("CRASH_PROBATION");
  const bool onProbation = probation && *probation;
  const char *key = std::getenv("CRASH_PUBLIC_KEY");
  const PublisherKey publisher = key ? ReadPublisherKey(key) : PublisherKey();
  const PublisherKey *signer = publisher.asked ? &publisher : nullptr;
  bool installed = false;
  if (onProbation) {
    installed = folders ? FolderProbationCourse(probation, argv[1], argv[2])
                        : ProbationCourse(probation, argv[1], argv[2]);
  } else if (folders) {
    installed = InstallNewFolder(argv[1], argv[2], signer);
  } else {
    Version version;
    installed = InstallNewFile(argv[1], argv[2], nullptr, signer, &version);
    if (installed && signer != nullptr) RecordInstalledVersion(publisher, argv[2], version);
  }
  // As a run ends: its record cleared.
  CloseJournal();
  if (killpoint_disarm) killpoint_disarm();
  Tell(ready, std::to_string(MonotonicUs() - start) + "\n");
  return installed ? 0 : 1;
}
