// The start of a run on Linux: what main() asks of the backend first.
#include "platform/posix/posix.h"

void StartPlatform(int argc, char **argv) {
  posix::KeepArguments(argc, argv);
  // The proof reads the run's file from the arguments, and must come before
  // anything can be started: it holds only while the parent still runs.
  posix::ProveParent();
}
