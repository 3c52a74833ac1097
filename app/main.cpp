#include "app/run.h"
#include "log/date_time.h"
#include "platform/platform.h"

int main() {
  // An escaped exception would end in the runtime's abort, which shows a
  // message box on Windows; the updater shows nothing and always exits 0.
  try {
    LoadLogFormats();
    RunUpdater();
  } catch (...) {
  }
  os::ExitProcess(0);
}
