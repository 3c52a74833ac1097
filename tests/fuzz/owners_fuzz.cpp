// The owner report over any output of the tool.
//
// Input: byte 0: bit 0 asks without an owners list, bit 1 fills the list
// beforehand; the rest is what the tool writes, in one write, before it
// ends.  "handle.exe" lies beside the updater and ComSpec is set.
//
// With o the output cut at 4096 bytes and then at its first NUL, split into
// lines by the list's rule: the result is true exactly when o has 6 or more
// lines and line 6 lacks "No matching handles found"; on true the list holds
// lines 6.. in order; on false it holds what it held.  Either way nothing is
// logged and no handle is left open.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/owners.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::SetInput(data, size);
  if (size == 0) return 0;
  const bool noList = data[0] & 1;
  const bool filled = data[0] & 2;
  const std::string written(reinterpret_cast<const char *>(data) + 1, size - 1);

  fake::Reset();
  fake::AddFile("C:\\App\\handle.exe", "MZ");
  fake::QueueChild(fake::Child::WritesAndEnds(written));
  const std::vector<std::string> paths = fake::Paths();

  StringList owners;
  if (filled) owners.lines = {"prior 1", "", "prior 3"};
  const std::vector<std::string> before = owners.lines;

  const bool found = ListFileOwners("app.exe", noList ? nullptr : &owners);

  const fuzz::Lines model = fuzz::SplitLines(written.substr(0, 4096));
  const bool want =
      model.lines.size() >= 6 && model.lines[5].find("No matching handles found") == std::string::npos;
  fuzz::Check(found == want, std::string("ListFileOwners gave ") + (found ? "true" : "false") +
                                 " for " + std::to_string(model.lines.size()) + " lines");
  if (found && !noList)
    fuzz::Check(owners.lines == std::vector<std::string>(model.lines.begin() + 5, model.lines.end()),
                "the owners are not lines 6 on");
  else
    fuzz::Check(owners.lines == before, "the owners list changed");

  fuzz::Check(fake::StartedChildren().size() == 1, "the tool was not run once");
  fuzz::Check(fake::OpenHandleCount() == 0, "a handle was left open");
  fuzz::Check(fake::Paths() == paths, "a file was written (a log line?)");
  return 0;
}
