#include "app/run.h"
#include "log/date_time.h"
#include "platform/platform.h"

int main(int argc, char **argv) {
  // Before anything can be started or written: on Linux the proof that the
  // process which started the updater is its parent holds only while that
  // process still runs.
  StartPlatform(argc, argv);
  // An escaped exception would end in the runtime's abort, which shows a
  // message box on Windows; the updater shows nothing and always exits 0.
  try {
    LoadLogFormats();
    RunUpdater();
  } catch (...) {
  }
  os::ExitProcess(0);
}
