#include "common/paths.h"
#include "files/owners.h"

#include <cstring>
#include <vector>

#include "common/text.h"
#include "files/durability.h"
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

// One argument for the interpreter's command line.  Quotes keep blanks,
// '&', '^' and parentheses literal, but cmd.exe expands %NAME% even inside
// quotes; a '%' standing between quote pairs of its own makes the name
// between two of them hold quotes, which no variable has, and the tool still
// reads the argument whole.  The tool splits its command line by the C
// runtime's rule, where backslashes right before a double quote escape it,
// so each run of them before a quote put in here is doubled; a backslash
// byte that trails a double-byte character is no backslash there and is left
// alone.  A text that holds a double quote has no safe spelling and must not
// reach this.
// Left open on Windows: with delayed expansion turned on for the whole
// system, cmd.exe would still expand !NAME! inside quotes, and the
// interpreter's command line is fixed, so there is no room for /V:OFF.
std::string Quoted(const std::string &text) {
  std::string quoted = "\"";
  std::string::size_type backslashes = 0;
  const char *start = text.c_str();
  for (const char *p = start; *p;) {
    const char *next = NextCharacter(p);
    bool single = next == p + 1;
    if (single && *p == '%') {
      quoted.append(backslashes, '\\');
      quoted += "\"%\"";
    } else {
      quoted.append(p, next);
    }
    backslashes = single && *p == '\\' ? backslashes + 1 : 0;
    p = next;
  }
  quoted.append(backslashes, '\\');
  return quoted + "\"";
}

// The rest of a run, once the child has the write end: the first block
// it writes, then the two waits, and every handle of the run closed.
std::string Collect(os::HANDLE readEnd, const os::PROCESS_INFORMATION &child) {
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

std::string RunCaptured(const std::string &command) {
  // Room for every value the 260 characters of a code page take in UTF-8.
  char interpreter[kPathRoom] = {};
  os::DWORD length = os::GetEnvironmentVariableA("ComSpec", interpreter, sizeof interpreter);
  // Unset, or too long for the room: run nothing.
  if (length == 0 || length >= sizeof interpreter) return std::string();

  std::string line = std::string(interpreter) + " /C \"" + command + "\"";
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back('\0');

  os::SECURITY_ATTRIBUTES inheritable = {sizeof(os::SECURITY_ATTRIBUTES), nullptr, os::TRUE};
  os::HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!os::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return std::string();
  // Only the write end goes to the child.  A child holding the read end too
  // keeps the pipe open after we stop reading, so a tool whose report does
  // not fit the pipe blocks in its write for ever, and so does its
  // interpreter.
  os::SetHandleInformation(readEnd, os::HANDLE_FLAG_INHERIT, 0);

  os::STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = os::STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  os::PROCESS_INFORMATION child;
  std::memset(&child, 0, sizeof child);
  os::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, os::TRUE,
                     os::CREATE_NO_WINDOW | os::NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup,
                     &child);
  // Our copy of the write end must go, or the read never sees the end.
  os::CloseHandle(writeEnd);
  return Collect(readEnd, child);
}

std::string RunTool(const std::string &tool, const std::string &argument) {
  os::HANDLE readEnd = nullptr;
  os::PROCESS_INFORMATION child = {};
  if (port::StartTool(tool, {argument}, &readEnd, &child))
    return readEnd == nullptr ? std::string() : Collect(readEnd, child);
  // A double quote cannot be part of a name on Windows; no quoting carries
  // one past both the interpreter and the tool unchanged.
  if (tool.find('"') != std::string::npos || argument.find('"') != std::string::npos)
    return std::string();
  // Each part in quotes of its own: the tool's folder may hold blanks, and a
  // file name may hold '&', '^' or parentheses, which the interpreter would
  // otherwise take as commands.  The outer pair comes from RunCaptured.
  return RunCaptured(Quoted(tool) + " " + Quoted(argument));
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
