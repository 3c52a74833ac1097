// Linux starts the tool straight, its argument whole: no interpreter
// stands between to expand what a file name may hold.
#include "files/owners.h"
#include "platform/platform.h"

std::string RunTool(const std::string &tool, const std::string &argument) {
  os::HANDLE readEnd = nullptr;
  os::PROCESS_INFORMATION child = {};
  if (!port::StartTool(tool, {argument}, &readEnd, &child) || readEnd == nullptr)
    return std::string();
  return CollectOutput(readEnd, child);
}
