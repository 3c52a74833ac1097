#include "app/run.h"
#include "log/date_time.h"
#include "platform/platform.h"

int main() {
  LoadLogFormats();
  RunUpdater();
  os::ExitProcess(0);
}
