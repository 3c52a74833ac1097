// Windows keeps a dead parent's id in the snapshot for the whole run and
// finds its parent whatever it runs: nothing to prove as the run starts,
// no other host to find, and no pid namespace.
#include <cstring>

#include "process/parent.h"
#include "process/parent_proof.h"

void ForEachProcess(os::DWORD processId,
                    const std::function<bool(const os::PROCESSENTRY32 &)> &visit) {
  os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPPROCESS, processId);
  if (snapshot == nullptr || snapshot == OS_INVALID_HANDLE_VALUE) return;
  os::PROCESSENTRY32 entry;
  std::memset(&entry, 0, sizeof entry);
  entry.dwSize = sizeof entry;
  for (os::BOOL more = os::Process32First(snapshot, &entry); more && visit(entry);
       more = os::Process32Next(snapshot, &entry)) {
  }
  os::CloseHandle(snapshot);
}

// The snapshot names who created the updater, by an id that may have passed
// on to a younger program since, as any id may (OpenOlderProcess); such an
// id is dropped at once.  Every later step checks again on its own handle.
std::int32_t LookUpParent() {
  std::int32_t result = 0;
  os::DWORD self = os::GetCurrentProcessId();
  ForEachProcess(self, [&](const os::PROCESSENTRY32 &entry) {
    if (entry.th32ProcessID != self) return true;
    result = static_cast<std::int32_t>(entry.th32ParentProcessID);
    return false;
  });
  if (result > 0) {
    bool refused = false;
    os::HANDLE process =
        OpenOlderProcess(os::PROCESS_QUERY_INFORMATION, result, &refused);
    if (process != nullptr)
      os::CloseHandle(process);
    else if (!refused)
      result = 0;  // opened, and younger than the updater
  }
  return result;
}

void ProveParent(const RunStart &) {}

bool HostIsNamespaceInit() { return false; }

bool GetHostStart(std::string *, std::vector<std::string> *) { return false; }

os::HANDLE OpenWaitedFor(std::int32_t processId) {
  return OpenOlderProcess(kControlRights, processId);
}
