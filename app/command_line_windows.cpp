// The run's arguments the Windows way: split out of the process's own
// command line, the same text on every call; a run splits it once.
#include "app/command_line.h"

#include "platform/platform.h"

void KeepArguments(int, char **) {}

std::string RunArgument(int index) { return CommandWord(os::GetCommandLineA(), index); }

void RunArguments(std::string *words, int count) {
  CommandWords(os::GetCommandLineA(), words, count);
}
