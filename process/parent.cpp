#include "process/parent.h"

#include <cstring>
#include <vector>

#include "log/lines.h"
#include "log/log.h"
#include "platform/platform.h"
#include "process/parent_proof.h"
#include "process/program_name.h"

std::int32_t ParentIdCache = -1;

namespace {

const os::DWORD kQueryRights = os::PROCESS_QUERY_INFORMATION | os::PROCESS_VM_READ;

// Whether the process behind an open handle was created after the updater.
// When the times cannot be read the process is kept.
bool YoungerThanUs(os::HANDLE process) {
  os::FILETIME theirs = {}, ours = {}, exit = {}, kernel = {}, user = {};
  return os::GetProcessTimes(process, &theirs, &exit, &kernel, &user) &&
         os::GetProcessTimes(os::GetCurrentProcess(), &ours, &exit, &kernel, &user) &&
         os::FileTimeTicks(theirs) > os::FileTimeTicks(ours);
}

// The 8-bit call's answer, up to its first NUL or the whole room.
std::string ModulePath(os::HANDLE process) {
  std::vector<char> path(kPathRoom, '\0');
  if (os::GetModuleFileNameExA(process, nullptr, path.data(), kPathRoom) == 0) return std::string();
  return std::string(path.data(), strnlen(path.data(), path.size()));
}

}  // namespace

// A process id names whoever holds it at the moment of the open: the parent
// that has just ended may have handed its id on to an unrelated program, and
// reading its path, waiting for it or ending it by force would hit that
// program.  A real parent existed before us, so a younger process counts as
// one that cannot be opened.  The age is read through the very handle that
// the caller goes on to use, so the id cannot change hands in between.
// *refused, when given, tells an open that failed from a younger process.
os::HANDLE OpenOlderProcess(os::DWORD rights, std::int32_t processId, bool *refused) {
  os::HANDLE process = os::OpenProcess(rights, os::FALSE, static_cast<os::DWORD>(processId));
  if (refused) *refused = process == nullptr;
  if (process != nullptr && YoungerThanUs(process)) {
    os::CloseHandle(process);
    return nullptr;
  }
  return process;
}

std::int32_t GetParentProcessId() {
  if (ParentIdCache > 0) return ParentIdCache;
  ParentIdCache = LookUpParent();
  return ParentIdCache;
}

namespace {

// Room for kPathRoom bytes, not the 260 of the 8-bit call's documentation:
// under the UTF-8 setting a path of 260 characters takes up to three times
// as many bytes.  olderOnly: only a process started before the updater.
std::string ProgramPath(std::int32_t processId, bool olderOnly) {
  auto open = [&](os::DWORD rights, bool *refused) {
    if (olderOnly) return OpenOlderProcess(rights, processId, refused);
    os::HANDLE process = os::OpenProcess(rights, os::FALSE, static_cast<os::DWORD>(processId));
    if (refused) *refused = process == nullptr;
    return process;
  };
  std::string result;
  bool refused = false;
  os::HANDLE process = open(kQueryRights, &refused);
  if (process != nullptr) {
    result = ModulePath(process);
    if (result.empty()) result = WideProgramPath(process);
    os::CloseHandle(process);
  } else if (refused) {
    // A process of a higher integrity level (or a protected one) grants the
    // limited right alone, which is enough for the UTF-16 call.
    process = open(os::PROCESS_QUERY_LIMITED_INFORMATION, nullptr);
    if (process != nullptr) {
      result = WideProgramPath(process);
      os::CloseHandle(process);
    }
  }
  return result;
}

}  // namespace

std::string GetProcessFileName(std::int32_t processId) {
  const std::string result = ProgramPath(processId, true);
  if (result.empty())
    WriteLog(Compose(LOG_LINE("ERROR: Unable to get parent process filename")), false);
  else
    WriteLog(Compose(LOG_LINE("SUCCESS: Got parent process filename: <parent exe>"), LogText(result)),
             false);
  return result;
}

void TerminateProcessById(std::int32_t processId) {
  os::HANDLE process = OpenOlderProcess(kControlRights, processId);
  if (process == nullptr) return;
  WriteLog(Compose(LOG_LINE("Terminating parent process: <id>"), std::to_string(processId)), false);
  os::TerminateProcess(process, 0);
  os::CloseHandle(process);
}

// Waits in slices of 200 ms so that the reported time counts slices.  The
// lines name the parent whatever id was passed: only the parent is waited for.
// With no parent (id 0), Linux still knows the host that it could not prove:
// whoever of the user's own runs the run's file (a host that quit before the
// updater looked but lingers in a child, a launcher, a plain script host).
// Those are waited for the same way, and the lines name the parent, 0.
bool WaitForProcessExit(std::int32_t processId, std::int32_t timeoutMs) {
  os::HANDLE process = OpenWaitedFor(processId);
  if (process == nullptr) {
    WriteLog(Compose(LOG_LINE("SUCCESS: Process <id> already dead."),
                     std::to_string(GetParentProcessId())),
             false);
    return true;
  }
  std::int32_t slices = timeoutMs / 200 + 1;
  for (std::int32_t slice = 1; slice <= slices; ++slice) {
    if (os::WaitForSingleObject(process, 200) == os::WAIT_OBJECT_0) {
      os::CloseHandle(process);
      WriteLog(Compose(LOG_LINE("SUCCESS: Process <id> closed normally in <ms> ms."),
                       std::to_string(GetParentProcessId()), std::to_string(200 * (slice - 1))),
               false);
      return true;
    }
  }
  os::CloseHandle(process);
  return false;
}

std::string ProgramOfProcess(std::int32_t processId) { return ProgramPath(processId, false); }
