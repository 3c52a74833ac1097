// Linux starts a program with a list of arguments, each whole: no
// interpreter stands between to expand what a file name may hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/handle_linux.h"
#include "platform/spawn_linux.h"
#include "process/program_start.h"

bool StartProgram(const std::string &program, const std::vector<std::string> &arguments,
                  const std::string &folder, std::int32_t *result, os::HANDLE *process) {
  if (process != nullptr) *process = nullptr;
  const std::int32_t kFileNotFound = 2, kPathNotFound = 3, kAccessDenied = 5, kDone = 42;
  struct stat st;
  if (program.empty() || stat(program.c_str(), &st) != 0) {
    *result = program.empty() || errno == ENOENT ? kFileNotFound
              : errno == ENOTDIR                 ? kPathNotFound
                                                 : static_cast<std::int32_t>(spawn::ShellErrorCode(errno));
    return false;
  }
  // A program only: a file that may not be run is not handed to whatever
  // the desktop opens its kind with.
  if (!S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
    *result = kAccessDenied;
    return false;
  }
  spawn::Launch launch;
  launch.detach = process == nullptr;
  launch.session = process != nullptr;
  launch.setStdio = true;  // all three on /dev/null
  launch.directory = folder;
  launch.program = program;
  launch.args.push_back(program);
  launch.args.insert(launch.args.end(), arguments.begin(), arguments.end());
  const pid_t started = spawn::Start(launch);
  *result = started > 0 ? kDone : static_cast<std::int32_t>(spawn::ShellErrorCode(-started));
  if (started > 0 && process != nullptr) *process = posix::ChildHandle(started);
  return started > 0;
}
