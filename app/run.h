#pragma once

#include <string>

// The executable path of the parent, recorded once at the start of the run.
extern std::string ParentFileName;

// One whole run, from the parent lookup to the end of the chosen mode.
void RunUpdater();
