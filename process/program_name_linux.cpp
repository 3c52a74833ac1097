#include "process/program_name.h"

// Linux has nothing that names a program which GetModuleFileNameExA cannot:
// /proc names every one alike.
std::string WideProgramPath(os::HANDLE) { return std::string(); }
