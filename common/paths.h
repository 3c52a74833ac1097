// Paths the logic asks the system for: where the updater itself is.
#pragma once

#include <string>

// The full path of the updater's own executable, never cut short, and its
// DirectoryPart, where the logs and "handle.exe" lie.  A run asks the system
// once, as it reads its arguments (KeepOwnPath), and every later use reads
// what it kept; where nothing was kept (a tool, a test of one step), each
// use asks again.
std::string ModuleFileName();
std::string ExeDirectory();
void KeepOwnPath();
// Back to asking at each use: a process that runs the logic again and
// again, as the unit tests do, forgets before each run.
void ForgetOwnPath();
// What the system says the updater's own executable is, asked afresh
// (own_path_windows.cpp, own_path_linux.cpp); empty when it cannot tell.
std::string LookUpOwnPath();
