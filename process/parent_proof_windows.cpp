// Windows keeps a dead parent's id in the snapshot for the whole run and
// finds its parent whatever it runs: nothing to prove as the run starts,
// no other host to find, and no pid namespace.
#include "process/parent.h"
#include "process/parent_proof.h"

void ProveParent(const RunStart &) {}

bool HostIsNamespaceInit() { return false; }

bool GetHostStart(std::string *, std::vector<std::string> *) { return false; }

os::HANDLE OpenWaitedFor(std::int32_t processId) {
  return OpenOlderProcess(kControlRights, processId);
}
