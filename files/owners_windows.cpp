// Windows hears a tool through the interpreter that ComSpec names: one
// command line, quoted for both the interpreter and the tool.
#include <cstring>
#include <vector>

#include "common/text.h"
#include "files/owners.h"
#include "platform/platform.h"

namespace {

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
  return CollectOutput(readEnd, child);
}

std::string RunTool(const std::string &tool, const std::string &argument) {
  // A double quote cannot be part of a name on Windows; no quoting carries
  // one past both the interpreter and the tool unchanged.
  if (tool.find('"') != std::string::npos || argument.find('"') != std::string::npos)
    return std::string();
  // Each part in quotes of its own: the tool's folder may hold blanks, and a
  // file name may hold '&', '^' or parentheses, which the interpreter would
  // otherwise take as commands.  The outer pair comes from RunCaptured.
  return RunCaptured(Quoted(tool) + " " + Quoted(argument));
}

