// Linux starts the tool straight, its argument whole: no interpreter
// stands between to expand what a file name may hold.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/owners.h"
#include "platform/handle_linux.h"
#include "platform/platform.h"
#include "platform/proc_linux.h"
#include "platform/spawn_linux.h"

namespace {

// Windows runs a console tool through the interpreter that ComSpec names,
// and runs nothing when ComSpec is unset, empty, too long for the room the
// logic gives it, or names no program.  Linux runs the tool straight and
// sets no ComSpec, but leaves it its say: unset, the tool runs; set, it
// must name a program, by a path or along PATH, in fewer than 260 bytes.
bool InterpreterAllows() {
  const char *value = proc::LookUp("ComSpec");
  if (value == nullptr) return true;
  const std::string named = value;
  if (named.empty() || named.size() >= 260) return false;
  const std::string program = spawn::OnPath(named);
  struct stat st;
  return !program.empty() && stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(program.c_str(), X_OK) == 0;
}

}  // namespace

bool StartTool(const std::string &program, const std::vector<std::string> &arguments,
               os::HANDLE *readEnd, os::PROCESS_INFORMATION *child) {
  *readEnd = nullptr;
  *child = os::PROCESS_INFORMATION();
  int pipe[2];
  if (!InterpreterAllows() || pipe2(pipe, O_CLOEXEC) != 0) return false;
  spawn::Launch launch;
  launch.program = program;
  launch.args.push_back(program);
  launch.args.insert(launch.args.end(), arguments.begin(), arguments.end());
  launch.setStdio = true;  // input stays /dev/null
  launch.stdio[1] = launch.stdio[2] = pipe[1];
  const pid_t pid = spawn::Start(launch);
  // Our copy of the write end goes, or the reader never sees the end.
  close(pipe[1]);
  if (pid <= 0) {
    close(pipe[0]);
    return false;
  }
  *readEnd = posix::PipeReadHandle(pipe[0]);
  child->hProcess = posix::ChildHandle(pid);
  // The thread handle is the same process seen again: Linux's main thread
  // ends with its process as far as a waiter can tell.
  child->hThread = posix::SameChildHandle(child->hProcess);
  child->dwProcessId = static_cast<os::DWORD>(pid);
  child->dwThreadId = static_cast<os::DWORD>(pid);
  return true;
}

std::string RunTool(const std::string &tool, const std::string &argument) {
  os::HANDLE readEnd = nullptr;
  os::PROCESS_INFORMATION child = {};
  if (!StartTool(tool, {argument}, &readEnd, &child)) return std::string();
  return CollectOutput(readEnd, child);
}
