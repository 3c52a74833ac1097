// The run's arguments the Linux way: main's list, already the words a
// Windows command line would have been split into; splitting a command
// line rebuilt from it would only undo the joining.
#include "app/command_line.h"

#include <vector>

namespace {

// Made at its first use, as nothing of the updater runs before main().
std::vector<std::string> &Kept() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

// argv[0] is never read: argument 0 is the executable's own path.
void KeepArguments(int argc, char **argv) {
  std::vector<std::string> &kept = Kept();
  kept.clear();
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    std::string argument = argv[i];
    if (argument.find('"') != std::string::npos) {
      kept.clear();
      return;
    }
    if (!argument.empty()) kept.push_back(argument);
  }
}

std::string RunArgument(int index) {
  const std::vector<std::string> &kept = Kept();
  return index > 0 && static_cast<std::size_t>(index) <= kept.size() ? kept[index - 1]
                                                                      : std::string();
}

void RunArguments(std::string *words, int count) {
  for (int n = 0; n < count; ++n) words[n] = RunArgument(n + 1);
}
