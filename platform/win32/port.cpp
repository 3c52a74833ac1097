// What the other backends do at a program's start and at the points where
// Linux goes its own way: on Windows, nothing of the kind.
#include "platform/win32/win32.h"

// Windows hands a program nothing that must be taken before main, and
// keeps a dead parent's id in the snapshot for the whole run.
void StartPlatform(int, char **) {}
