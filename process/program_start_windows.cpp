// Windows hands a program its arguments as one command line, which the
// shell's "open" passes on.
#include "process/program_start.h"

namespace {

// Each argument in double quotes, as a program splits its command line on
// Windows: a backslash counts only before a quote, so those that end an
// argument are doubled.  No argument holds a double quote: none can reach
// the updater.
std::string CommandLineOf(const std::vector<std::string> &arguments) {
  std::string line;
  for (const std::string &argument : arguments) {
    std::size_t backslashes = 0;
    while (backslashes < argument.size() && argument[argument.size() - 1 - backslashes] == '\\')
      ++backslashes;
    line += (line.empty() ? "\"" : " \"") + argument + std::string(backslashes, '\\') + "\"";
  }
  return line;
}

}  // namespace

bool StartProgram(const std::string &program, const std::vector<std::string> &arguments,
                  const std::string &folder, std::int32_t *result, os::HANDLE *process) {
  if (process != nullptr)
    return OpenWithItsProcess(program, CommandLineOf(arguments), folder, result, process);
  os::HINSTANCE answer = os::ShellExecuteA(nullptr, "open", program.c_str(),
                                           CommandLineOf(arguments).c_str(), folder.c_str(),
                                           os::SW_SHOWNORMAL);
  *result = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(answer));
  return *result > 32;
}
