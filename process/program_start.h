// A program started by the updater: the host again, as it was started, and
// a new version on probation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// Starts program (a path, used as it stands) with these arguments, each
// reaching it whole, with folder as its current folder, and neither waits
// for it nor hands it anything of the updater's.  *result as the shell's
// "open" answers: above 32 once started.  With process, *process is the
// started program's process for the probation's watch (null when none can
// be named), and the answer is whether it started.  Windows
// (program_start_windows.cpp): the shell's "open", the arguments the rest
// of a command line.  Linux (program_start_linux.cpp): only a program (a
// regular file that may be run; a script through its "#!" line), started
// with its list, and nothing else opened with another program; with
// process, as the updater's own child in a session of its own.
bool StartProgram(const std::string &program, const std::vector<std::string> &arguments,
                  const std::string &folder, std::int32_t *result, os::HANDLE *process = nullptr);

// The shell's "open" on file with these parameters (a command line's rest,
// or empty) in folder, its process asked for, under no window: whether it
// started, *result the shell's code, and *process as for StartProgram.
bool OpenWithItsProcess(const std::string &file, const std::string &parameters,
                        const std::string &folder, std::int32_t *result, os::HANDLE *process);
