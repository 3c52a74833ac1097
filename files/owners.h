// Asks "handle.exe" beside the updater which processes hold a file open.
#pragma once

#include <string>

#include "common/string_list.h"

// Runs command through the interpreter named by ComSpec and gives the first
// block the command writes (at most 4096 bytes, cut at the first NUL).
std::string RunCaptured(const std::string &command);
// The same block from tool run with one argument: on Windows through
// RunCaptured, each quoted; on Linux started straight (port::StartTool).
// Empty when nothing ran or nothing came.
std::string RunTool(const std::string &tool, const std::string &argument);
// True when the tool reported owners; they then replace the lines of owners
// (when given).  Only a missing tool is logged here.
bool ListFileOwners(const std::string &fileName, StringList *owners);
