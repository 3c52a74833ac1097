// Within the parent's lookup: a process's program through the UTF-16 call.
#pragma once

#include <string>

#include "platform/platform.h"

// The program process runs, as the 8-bit calls would spell it; empty when it
// cannot be had (program_name_windows.cpp, program_name_linux.cpp).
std::string WideProgramPath(os::HANDLE process);
