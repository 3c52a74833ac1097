// A pipe's read end and the shell's "open".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/handle_linux.h"
#include "platform/posix/posix.h"
#include "platform/spawn_linux.h"

namespace posix {

namespace {

// "open" on a file, as ShellExecuteA answers; with process, a program is
// started as our own child and *process is its handle (null for what the
// desktop's handler opens).
std::intptr_t Open(const char *operation, const char *file, const char *parameters,
                   const char *directory, os::HANDLE *process) {
  const std::intptr_t kFileNotFound = 2, kPathNotFound = 3, kNoAssociation = 31, kDone = 42;
  if (file == nullptr || *file == '\0') return kFileNotFound;
  // The verb "open", the file alone: no parameters are ever asked for.
  if ((operation != nullptr && *operation != '\0' && strcasecmp(operation, "open") != 0) ||
      (parameters != nullptr && *parameters != '\0'))
    return kNoAssociation;
  std::string path = file;
  struct stat st;
  if (path.find('/') == std::string::npos && stat(path.c_str(), &st) != 0) {
    std::string found = spawn::OnPath(path);
    if (!found.empty()) path = found;
  }
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return spawn::ShellErrorCode(errno);
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat parent;
    return stat(dir.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) ? kFileNotFound
                                                                      : kPathNotFound;
  }
  spawn::Launch launch;
  launch.detach = true;
  launch.setStdio = true;  // all three on /dev/null
  if (directory != nullptr) launch.directory = directory;
  if (S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
    launch.program = path;
    launch.args.push_back(path);
    if (process != nullptr) {
      launch.detach = false;
      launch.session = true;
    }
  } else {
    // Anything else is opened by the desktop's handler for its type.
    launch.program = spawn::OnPath("xdg-open");
    if (launch.program.empty()) return kNoAssociation;
    launch.args = {launch.program, path};
  }
  pid_t started = spawn::Start(launch);
  if (started <= 0) return spawn::ShellErrorCode(-started);
  if (process != nullptr && !launch.detach) *process = ChildHandle(started);
  return kDone;
}

}  // namespace
}  // namespace posix

namespace os {

BOOL PeekNamedPipe(HANDLE pipe, void *, DWORD, DWORD *bytesRead, DWORD *totalBytesAvail,
                   DWORD *bytesLeftThisMessage) {
  posix::Object *object = posix::FindObject(pipe);
  if (object == nullptr || object->kind != posix::Kind::PipeRead) return FALSE;
  pollfd p = {object->fd, POLLIN, 0};
  if (poll(&p, 1, 0) < 0) return FALSE;
  int available = 0;
  if (ioctl(object->fd, FIONREAD, &available) != 0) return FALSE;
  if (available == 0 && (p.revents & (POLLHUP | POLLERR))) return FALSE;  // ERROR_BROKEN_PIPE
  // Nothing is copied: a pipe cannot be read without taking the bytes.
  if (bytesRead) *bytesRead = 0;
  if (totalBytesAvail) *totalBytesAvail = static_cast<DWORD>(available);
  if (bytesLeftThisMessage) *bytesLeftThisMessage = 0;
  return TRUE;
}

HINSTANCE ShellExecuteA(HWND, const char *operation, const char *file, const char *parameters,
                        const char *directory, int) {
  return reinterpret_cast<HINSTANCE>(posix::Open(operation, file, parameters, directory, nullptr));
}

BOOL ShellExecuteExA(SHELLEXECUTEINFOA *info) {
  info->hProcess = nullptr;
  const std::intptr_t result =
      posix::Open(info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory,
                  (info->fMask & SEE_MASK_NOCLOSEPROCESS) ? &info->hProcess : nullptr);
  info->hInstApp = reinterpret_cast<HINSTANCE>(result);
  return result > 32 ? TRUE : FALSE;
}

}  // namespace os
