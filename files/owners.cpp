#include "common/paths.h"
#include "files/owners.h"

#include <cstring>
#include <vector>

#include "common/text.h"
#include "files/durability.h"
#include "files/presence.h"
#include "log/lines.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

// A tool that neither writes nor ends must not hold the update for ever: the
// user's application is started only after this returns.
const os::DWORD kCaptureBoundMs = 10000;

// True when a read would return at once: data waiting, or no writer left.
bool PipeReadable(os::HANDLE pipe, os::DWORD boundMs) {
  os::DWORD start = os::GetTickCount();
  for (;;) {
    os::DWORD available = 0;
    if (!os::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return true;
    if (available > 0) return true;
    if (os::GetTickCount() - start >= boundMs) return false;
    os::Sleep(10);
  }
}

// The tool runs as the user, so it is one only the user or the administrator
// could have put there or changed: a file of its own (not a link, whose
// target would go unchecked) owned by one of them, in a folder of theirs,
// neither writable by anyone else.  Otherwise whoever may write either
// would have their program run as the user whenever a file is held.
bool Trusted(const std::string &path, bool folder) {
  os::HANDLE handle =
      os::CreateFileA(path.c_str(), os::GENERIC_READ, kShareAll, nullptr, os::OPEN_EXISTING,
                      folder ? os::FILE_FLAG_BACKUP_SEMANTICS : os::FILE_FLAG_OPEN_REPARSE_POINT,
                      nullptr);
  if (handle == OS_INVALID_HANDLE_VALUE) return false;
  os::BY_HANDLE_FILE_INFORMATION information = {};
  const bool known = os::GetFileInformationByHandle(handle, &information) != 0;
  const os::DWORD attributes = information.dwFileAttributes;
  const bool rightKind =
      folder ? (attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0
             : (attributes & (os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_DEVICE |
                              os::FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  const FileOwner owner = OwnerOfFile(handle);
  const bool trusted = known && rightKind &&
                       (owner == FileOwner::Self || owner == FileOwner::Administrator) &&
                       !OthersMayChange(handle);
  os::CloseHandle(handle);
  return trusted;
}

}  // namespace

// The rest of a run, once the child has the write end: the first block
// it writes, then the two waits, and every handle of the run closed.
std::string CollectOutput(os::HANDLE readEnd, const os::PROCESS_INFORMATION &child) {
  std::string output;
  bool readable = PipeReadable(readEnd, kCaptureBoundMs);
  if (readable) {
    std::vector<char> buffer(4096, '\0');
    os::DWORD got = 0;
    os::ReadFile(readEnd, buffer.data(), 4096, &got, nullptr);
    output.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
  }
  os::CloseHandle(readEnd);
  // The child is never ended by us; a silent one is not waited for any more.
  if (readable) {
    if (child.hProcess) os::WaitForSingleObject(child.hProcess, 5000);
    if (child.hThread) os::WaitForSingleObject(child.hThread, 5000);
  }
  if (child.hThread) os::CloseHandle(child.hThread);
  if (child.hProcess) os::CloseHandle(child.hProcess);
  return output;
}

bool ListFileOwners(const std::string &fileName, StringList *owners) {
  std::string tool = ExeDirectory() + "handle.exe";
  if (!FileIsPresent(tool) || !Trusted(tool, false) ||
      !Trusted(FolderPath(DirectoryPart(tool)), true)) {
    WriteLog(Compose(LOG_LINE("Cannot dump processes owning file: <name> I need 'handle.exe' to do that"),
                     LogText(fileName)),
             false);
    return false;
  }
  std::string output = RunTool(tool, fileName);
  if (output.empty()) return false;
  StringList report;
  SetText(report, output);
  if (Count(report) < 6) return false;
  for (int i = 0; i < 5; ++i) RemoveFirst(report);
  if (LineAt(report, 0).find("No matching handles found") != std::string::npos) return false;
  if (owners) CopyInto(report, *owners);
  return true;
}
