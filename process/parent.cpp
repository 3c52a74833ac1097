#include "process/parent.h"

#include <cstring>

#include "log/log.h"
#include "platform/platform.h"

namespace {

// -1 until the first lookup; afterwards the last lookup's result (0: none).
std::int32_t ParentIdCache = -1;

const os::DWORD kQueryRights = os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ;
const os::DWORD kControlRights =
    os::SYNCHRONIZE | os::PROCESS_QUERY_INFORMATION | os::PROCESS_TERMINATE;

std::uint64_t Ticks(const os::FILETIME &time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether the process behind an open handle was created after the updater.
// When the times cannot be read the process is kept.
bool YoungerThanUs(os::HANDLE process) {
  os::FILETIME theirs = {}, ours = {}, exit = {}, kernel = {}, user = {};
  return os::GetProcessTimes(process, &theirs, &exit, &kernel, &user) &&
         os::GetProcessTimes(os::GetCurrentProcess(), &ours, &exit, &kernel, &user) &&
         Ticks(theirs) > Ticks(ours);
}

// A process id names whoever holds it at the moment of the open: the parent
// that has just ended may have handed its id on to an unrelated program, and
// reading its path, waiting for it or ending it by force would hit that
// program.  A real parent existed before us, so a younger process counts as
// one that cannot be opened.  The age is read through the very handle that
// the caller goes on to use, so the id cannot change hands in between.
os::HANDLE OpenOlderProcess(os::DWORD rights, std::int32_t processId) {
  os::HANDLE process = os::OpenProcess(rights, os::FALSE, static_cast<os::DWORD>(processId));
  if (process != nullptr && YoungerThanUs(process)) {
    os::CloseHandle(process);
    return nullptr;
  }
  return process;
}

// The snapshot's parent id may be stale in the same way; such an id is
// dropped at once.  Every later step checks again on its own handle.
bool StartedAfterUs(std::int32_t candidate) {
  os::HANDLE process =
      os::OpenProcess(os::PROCESS_QUERY_INFORMATION, os::FALSE, static_cast<os::DWORD>(candidate));
  if (process == nullptr) return false;
  bool later = YoungerThanUs(process);
  os::CloseHandle(process);
  return later;
}

}  // namespace

std::int32_t GetParentProcessId() {
  if (ParentIdCache > 0) return ParentIdCache;
  std::int32_t result = 0;
  os::DWORD self = os::GetCurrentProcessId();
  os::HANDLE snapshot = os::CreateToolhelp32Snapshot(os::TH32CS_SNAPPROCESS, self);
  if (snapshot != nullptr && snapshot != OS_INVALID_HANDLE_VALUE) {
    os::PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    for (os::BOOL more = os::Process32First(snapshot, &entry); more;
         more = os::Process32Next(snapshot, &entry)) {
      if (entry.th32ProcessID == self) {
        result = static_cast<std::int32_t>(entry.th32ParentProcessID);
        break;
      }
    }
    os::CloseHandle(snapshot);
  }
  if (result > 0 && StartedAfterUs(result)) result = 0;
  ParentIdCache = result;
  return result;
}

std::string GetProcessFileName(std::int32_t processId) {
  std::string result;
  os::HANDLE process = OpenOlderProcess(kQueryRights, processId);
  if (process != nullptr) {
    char path[260] = {};
    if (os::GetModuleFileNameExA(process, nullptr, path, sizeof path) != 0)
      result.assign(path, strnlen(path, sizeof path));
    os::CloseHandle(process);
  }
  if (result.empty())
    WriteLog("ERROR: Unable to get parent process filename", false);
  else
    WriteLog("SUCCESS: Got parent process filename: " + LogText(result), false);
  return result;
}

void TerminateProcessById(std::int32_t processId) {
  os::HANDLE process = OpenOlderProcess(kControlRights, processId);
  if (process == nullptr) return;
  WriteLog("Terminating parent process: " + std::to_string(processId), false);
  os::TerminateProcess(process, 0);
  os::CloseHandle(process);
}

// Waits in slices of 200 ms so that the reported time counts slices.  The
// lines name the parent whatever id was passed: only the parent is waited for.
bool WaitForProcessExit(std::int32_t processId, std::int32_t timeoutMs) {
  os::HANDLE process = OpenOlderProcess(kControlRights, processId);
  if (process == nullptr) {
    WriteLog("SUCCESS: Process " + std::to_string(GetParentProcessId()) + " already dead.", false);
    return true;
  }
  std::int32_t slices = timeoutMs / 200 + 1;
  for (std::int32_t slice = 1; slice <= slices; ++slice) {
    if (os::WaitForSingleObject(process, 200) == os::WAIT_OBJECT_0) {
      os::CloseHandle(process);
      WriteLog("SUCCESS: Process " + std::to_string(GetParentProcessId()) + " closed normally in " +
                   std::to_string(200 * (slice - 1)) + " ms.",
               false);
      return true;
    }
  }
  os::CloseHandle(process);
  return false;
}

void ForgetParentProcessId() { ParentIdCache = -1; }
