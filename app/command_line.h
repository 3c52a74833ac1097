#pragma once

#include <string>

// Argument 0 is the updater's own path; later ones come from the command line
// as the host wrote it (on Linux, from the list that main() was given).  An
// absent argument is empty text.
std::string CommandArgument(int index);
// The splitting rule itself, over any command-line text: word n (0 is the
// program name).
std::string CommandWord(const char *commandLine, int index);
