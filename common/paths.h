// Paths the logic asks the system for through the seam, the same on every
// system: where the updater itself is.
#pragma once

#include <string>

// The full path of the updater's own executable, never cut short.
std::string ModuleFileName();
// DirectoryPart of ModuleFileName(): where the logs and "handle.exe" lie.
std::string ExeDirectory();
