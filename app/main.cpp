#include "app/command_line.h"
#include "app/run.h"
#include "app/signals.h"
#include "log/date_time.h"
#include "platform/platform.h"
#include "process/parent_proof.h"

namespace {

void Run(int argc, char **argv) {
  // Before anything is started or waited for: what the host left of its
  // signals must not decide whether a child's exit can be read.
  SettleSignals();
  // The run is read first, once, and the parent's proof is handed what
  // it needs of it before anything can be started or written: on Linux
  // the proof that the process which started the updater is its parent
  // holds only while that process still runs.
  KeepArguments(argc, argv);
  const RunRequest run = ReadRun();
  ProveParent(StartOf(run));
  LoadLogFormats();
  RunUpdater(run);
}

}  // namespace

int main(int argc, char **argv) {
  // An escaped exception would end in the runtime's abort, which shows a
  // message box on Windows; the updater shows nothing and always exits 0.
  // The Windows exe is built without exceptions: there memory running out
  // ends the process at once, as a kill would (platform/win32/runtime.cpp).
#if __cpp_exceptions
  try {
    Run(argc, argv);
  } catch (...) {
  }
#else
  Run(argc, argv);
#endif
  os::ExitProcess(0);
}
