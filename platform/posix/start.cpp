// The start of a run on Linux: what main() asks of the backend first.
#include "platform/posix/posix.h"

void StartPlatform(const RunStart &run) {
  // Before anything can be started: the proof holds only while the parent
  // still runs.
  posix::ProveParent(run);
}
