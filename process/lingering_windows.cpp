// Windows: each process's program, by a snapshot of them all; then the
// Restart Manager for the files they hold.  A current folder is not told by
// either: Windows then refuses the rename, which the swap waits out for a
// while and then reports with its owner report.
#include <cstring>
#include <map>

#include "process/lingering.h"
#include "process/parent.h"

std::vector<FolderUser> ProcessesUsingFolder(const FileIdentity &folder,
                                             const std::vector<std::string> &files) {
  std::vector<FolderUser> users;
  std::map<std::string, bool> seen;
  auto inside = [&](const std::string &named) { return FolderLiesInside(named, folder, &seen); };
  const os::DWORD self = os::GetCurrentProcessId();
  std::map<os::DWORD, std::string> names;
  ForEachProcess(0, [&](const os::PROCESSENTRY32 &entry) {
    if (entry.th32ProcessID != self && entry.th32ProcessID != 0)
      names[entry.th32ProcessID] =
          std::string(entry.szExeFile, strnlen(entry.szExeFile, sizeof entry.szExeFile));
    return true;
  });
  for (const auto &process : names) {
    const std::string program = ProgramOfProcess(static_cast<std::int32_t>(process.first));
    std::string folder;
    if (!program.empty() && FinalPathOf(ParentFolder(program), &folder) && inside(folder))
      AddFolderUser(&users, process.first, program);
  }
  std::vector<os::DWORD> holders;
  if (!files.empty() && ProcessesHoldingFiles(files, &holders)) {
    for (os::DWORD pid : holders) {
      if (pid == self) continue;
      const std::string program = ProgramOfProcess(static_cast<std::int32_t>(pid));
      AddFolderUser(&users, pid, program.empty() ? names[pid] : program);
    }
  }
  return users;
}

