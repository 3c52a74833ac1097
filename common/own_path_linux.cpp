// The updater's own path the Linux way: the link /proc/self/exe, read whole
// at any length (proc::ExecutablePath).
#include "common/paths.h"
#include "platform/proc_linux.h"

std::string LookUpOwnPath() {
  std::string path;
  return proc::ExecutablePath("/proc/self", &path) ? path : std::string();
}
