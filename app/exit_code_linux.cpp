// How a program ended, as Linux tells it: an exit status, or the signal
// that ended it (GetExitCodeProcess gives 0x10000 and its number).
#include <csignal>

#include "app/probation.h"

namespace {

struct Signal {
  int number;
  const char *name;
};

// Named by hand: sigabbrev_np is newer than the glibc the shipped binaries
// are built against.
const Signal kSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},   {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGTRAP, "SIGTRAP"},
    {SIGSYS, "SIGSYS"},   {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},   {SIGPIPE, "SIGPIPE"},
};

}  // namespace

std::string ExitCodeText(os::DWORD code) {
  const os::DWORD kSignalled = 0x10000;
  if (code < kSignalled) return "exit status " + std::to_string(code);
  const int number = static_cast<int>(code - kSignalled);
  for (const Signal &signal : kSignals)
    if (signal.number == number) return "signal " + std::to_string(number) + " (" + signal.name + ")";
  return "signal " + std::to_string(number);
}
