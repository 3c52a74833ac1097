// Processes, the ToolHelp walk and child processes with their pipes.
#include "platform/win32/win32.h"

#include "platform/win32/restart_manager.h"

using win32::As;

namespace {

// ToolHelp is looked up by name at first use, not bound at load: a
// kernel32 without it must still let the updater start and run.
typedef ::HANDLE(WINAPI *SnapshotProc)(::DWORD, ::DWORD);
// Process32First and Process32Next share one signature, so the walk's two steps both use WalkProc.
typedef ::BOOL(WINAPI *WalkProc)(::HANDLE, ::LPPROCESSENTRY32);
typedef ::BOOL(WINAPI *ImageNameProc)(::HANDLE, ::DWORD, ::LPWSTR, ::PDWORD);

// Zero-initialized as a namespace-scope object, so every pointer starts null and lookedUp false; a
// pointer stays null when its function was not found.
struct ToolHelp {
  bool lookedUp;
  SnapshotProc snapshot;
  WalkProc first;
  WalkProc next;
};
ToolHelp toolHelp;  // one thread: no guard needed

using win32::Lookup;

// Binds at most once: lookedUp is set before the lookup, so a kernel32 without ToolHelp is not
// searched again on every call. When the snapshot function is missing, first and next are never
// looked up and stay null, so both walk calls fail as well.
const ToolHelp &BoundToolHelp() {
  if (toolHelp.lookedUp) return toolHelp;
  toolHelp.lookedUp = true;
  ::HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  if (kernel == nullptr) return toolHelp;
  toolHelp.snapshot = Lookup<SnapshotProc>(kernel, "CreateToolhelp32Snapshot");
  // The walks are of no use without a snapshot to walk.
  if (toolHelp.snapshot == nullptr) return toolHelp;
  toolHelp.first = Lookup<WalkProc>(kernel, "Process32First");
  toolHelp.next = Lookup<WalkProc>(kernel, "Process32Next");
  return toolHelp;
}

// Vista's; bound at first use, so that an older kernel32 still loads us.
ImageNameProc BoundImageName() {
  // The same once-only pattern as BoundToolHelp, with function-local statics in place of a shared
  // struct; a failed lookup leaves proc null for good.
  static bool lookedUp = false;
  static ImageNameProc proc = nullptr;
  if (lookedUp) return proc;
  lookedUp = true;
  ::HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  if (kernel != nullptr) proc = Lookup<ImageNameProc>(kernel, "QueryFullProcessImageNameW");
  return proc;
}

}  // namespace

namespace os {

DWORD GetCurrentProcessId() { return ::GetCurrentProcessId(); }

HANDLE GetCurrentProcess() { return ::GetCurrentProcess(); }

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
  return ::OpenProcess(desiredAccess, inheritHandle, processId);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return ::WaitForSingleObject(handle, milliseconds);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  return ::TerminateProcess(process, exitCode);
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

HANDLE CreateJobObjectA(SECURITY_ATTRIBUTES *jobAttributes, const char *name) {
  return ::CreateJobObjectA(As<::SECURITY_ATTRIBUTES>(jobAttributes), name);
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
  return ::AssignProcessToJobObject(job, process);
}

BOOL TerminateJobObject(HANDLE job, UINT exitCode) { return ::TerminateJobObject(job, exitCode); }

BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, void *info,
                               DWORD length, DWORD *returnLength) {
  return ::QueryInformationJobObject(job, static_cast<::JOBOBJECTINFOCLASS>(infoClass), info,
                                     length, As<::DWORD>(returnLength));
}

BOOL GetProcessTimes(HANDLE process, FILETIME *creation, FILETIME *exit, FILETIME *kernel,
                     FILETIME *user) {
  return ::GetProcessTimes(process, As<::FILETIME>(creation), As<::FILETIME>(exit),
                           As<::FILETIME>(kernel), As<::FILETIME>(user));
}

// Gives null when CreateToolhelp32Snapshot could not be bound; otherwise whatever the system call
// answers.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  const ToolHelp &t = BoundToolHelp();
  if (t.snapshot == nullptr) return nullptr;
  return t.snapshot(flags, processId);
}

// Answers 0, as a walk with no entries would, when the function is not bound.
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32 *entry) {
  const ToolHelp &t = BoundToolHelp();
  if (t.first == nullptr) return 0;
  return t.first(snapshot, As<::PROCESSENTRY32>(entry));
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32 *entry) {
  const ToolHelp &t = BoundToolHelp();
  if (t.next == nullptr) return 0;
  return t.next(snapshot, As<::PROCESSENTRY32>(entry));
}

DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, char *fileName, DWORD size) {
  return ::GetModuleFileNameExA(process, static_cast<::HMODULE>(module), fileName, size);
}

// ERROR_CALL_NOT_IMPLEMENTED is set so that a caller reading GetLastError after a FALSE can tell a
// missing function from a failed query.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, WCHAR *exeName, DWORD *size) {
  ImageNameProc proc = BoundImageName();
  if (proc == nullptr) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  return proc(process, flags, As<::WCHAR>(exeName), As<::DWORD>(size));
}

BOOL CreatePipe(HANDLE *readPipe, HANDLE *writePipe, SECURITY_ATTRIBUTES *pipeAttributes,
                DWORD size) {
  return ::CreatePipe(readPipe, writePipe, As<::SECURITY_ATTRIBUTES>(pipeAttributes), size);
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags) {
  return ::SetHandleInformation(object, mask, flags);
}

BOOL CreateProcessA(const char *applicationName, char *commandLine,
                    SECURITY_ATTRIBUTES *processAttributes, SECURITY_ATTRIBUTES *threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, void *environment,
                    const char *currentDirectory, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInformation) {
  return ::CreateProcessA(applicationName, commandLine,
                          As<::SECURITY_ATTRIBUTES>(processAttributes),
                          As<::SECURITY_ATTRIBUTES>(threadAttributes), inheritHandles,
                          creationFlags, environment, currentDirectory,
                          As<::STARTUPINFOA>(startupInfo),
                          As<::PROCESS_INFORMATION>(processInformation));
}

BOOL PeekNamedPipe(HANDLE pipe, void *buffer, DWORD bufferSize, DWORD *bytesRead,
                   DWORD *totalBytesAvail, DWORD *bytesLeftThisMessage) {
  return ::PeekNamedPipe(pipe, buffer, bufferSize, As<::DWORD>(bytesRead),
                         As<::DWORD>(totalBytesAvail), As<::DWORD>(bytesLeftThisMessage));
}

}  // namespace os

// Converts every name to UTF-16 before asking anything, so one name that does not convert ends the
// whole query with false. On any false, pids is left as it was; it is assigned only once the
// Restart Manager has answered, each unsigned long id converted to DWORD.
bool ProcessesHoldingFiles(const std::vector<std::string> &files, std::vector<os::DWORD> *pids) {
  std::vector<std::vector<wchar_t>> wide;
  for (const std::string &file : files) {
    wide.push_back(win32::WideFromAnsi(file.c_str()));
    if (wide.back().empty()) return false;
  }
  // These pointers point into the buffers held by wide, so wide must outlive the Holders call
  // below, which it does as a local of this function.
  std::vector<const wchar_t *> names;
  for (const std::vector<wchar_t> &name : wide) names.push_back(name.data());
  std::vector<unsigned long> found;
  if (!restart_manager::Holders(names, &found)) return false;
  pids->assign(found.begin(), found.end());
  return true;
}
