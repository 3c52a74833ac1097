/*
 * Runs the shell's "open" verb on file through ShellExecuteExA, asking for the started process,
 * and reports whether it started, the shell's numeric answer and that process.
 */
#include "process/program_start.h"

bool OpenWithItsProcess(const std::string &file, const std::string &parameters,
                        const std::string &folder, std::int32_t *result, os::HANDLE *process) {
  os::SHELLEXECUTEINFOA info = {};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS leaves hProcess open for the caller to close, and NOASYNC makes the launch
  // finish before the call returns.
  info.fMask = os::SEE_MASK_NOCLOSEPROCESS | os::SEE_MASK_NOASYNC | os::SEE_MASK_FLAG_NO_UI;
  info.lpVerb = "open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = os::SW_SHOWNORMAL;
  const bool started = os::ShellExecuteExA(&info) != 0;
  *process = info.hProcess;
  *result = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(info.hInstApp));
  return started;
}
