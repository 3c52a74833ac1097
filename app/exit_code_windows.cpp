// How a program ended, as Windows tells it: an exit code, which for a
// program the system ended is an NTSTATUS, named where the cause is one a
// new version that will not start shows.
#include "app/probation.h"
#include "common/text.h"

namespace {

struct Status {
  os::DWORD code;
  const char *name;
};

const Status kStatuses[] = {
    {0xC0000005u, "STATUS_ACCESS_VIOLATION"},
    {0xC000001Du, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000094u, "STATUS_INTEGER_DIVIDE_BY_ZERO"},
    {0xC00000FDu, "STATUS_STACK_OVERFLOW"},
    {0xC000007Bu, "STATUS_INVALID_IMAGE_FORMAT"},
    {0xC0000135u, "STATUS_DLL_NOT_FOUND"},
    {0xC0000139u, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC0000142u, "STATUS_DLL_INIT_FAILED"},
    {0xC0000409u, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000374u, "STATUS_HEAP_CORRUPTION"},
    {0x80000003u, "STATUS_BREAKPOINT"},
};

}  // namespace

std::string ExitCodeText(os::DWORD code) {
  std::string text = "exit code 0x" + HexText(code, 8);
  for (const Status &status : kStatuses)
    if (status.code == code) return text + " (" + status.name + ")";
  return text;
}
