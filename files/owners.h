// Asks "handle.exe" beside the updater which processes hold a file open.
#pragma once

#include <string>
#include <vector>

#include "common/string_list.h"

#include "platform/platform.h"

// Windows: runs command through the interpreter named by ComSpec and gives
// the first block the command writes (at most 4096 bytes, cut at the first
// NUL).
std::string RunCaptured(const std::string &command);
// The same block from tool run with one argument: on Windows through
// RunCaptured, each quoted (owners_windows.cpp); on Linux started straight
// (owners_linux.cpp).  Empty when nothing ran or nothing came.
std::string RunTool(const std::string &tool, const std::string &argument);
// Linux (owners_linux.cpp): starts program, a path used as it stands, with
// these arguments, each reaching it whole.  Its output and error go into a
// new pipe, whose read end comes back; its input is nothing; child holds
// its handles as CreateProcessA gives them, for WaitForSingleObject and
// CloseHandle.  False, nothing started and nothing handed back, when the
// program cannot start, or when ComSpec, set, names no program (Windows
// runs the tool through it).
bool StartTool(const std::string &program, const std::vector<std::string> &arguments,
               os::HANDLE *readEnd, os::PROCESS_INFORMATION *child);
// The rest of a run, once the child has the write end of the pipe whose
// read end is given: its first block, then the waits, and every handle of
// the run closed.
std::string CollectOutput(os::HANDLE readEnd, const os::PROCESS_INFORMATION &child);
// True when the tool reported owners; they then replace the lines of owners
// (when given).  Only a missing tool is logged here.
bool ListFileOwners(const std::string &fileName, StringList *owners);
