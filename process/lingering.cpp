#include "process/lingering.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/text.h"
#include "process/parent.h"

namespace {

// "Inside" by identity, walking up from a folder as the system names it.
// The folders met on the way are remembered for one look, for the same few
// folders hold most of what a desktop's processes have open.
class Inside {
 public:
  explicit Inside(const FileIdentity &folder) : folder_(folder) {}
  bool operator()(const std::string &folder) {
    for (std::string candidate = WithoutTrailingSeparators(folder);;) {
      auto known = seen_.find(candidate);
      bool match;
      if (known != seen_.end()) {
        match = known->second;
      } else {
        FileIdentity identity;
        match = IdentityOf(candidate, &identity) && SameFile(identity, folder_);
        seen_[candidate] = match;
      }
      if (match) return true;
      const std::string parent = ParentFolder(candidate);
      if (parent == candidate) return false;
      candidate = parent;
    }
  }

 private:
  FileIdentity folder_;
  std::map<std::string, bool> seen_;
};

void Add(std::vector<FolderUser> *users, os::DWORD pid, const std::string &program) {
  for (const FolderUser &user : *users)
    if (user.pid == pid) return;
  users->push_back({pid, program});
}

}  // namespace

std::vector<FolderUser> ProcessesUsingFolder(const FileIdentity &folder,
                                             const std::vector<std::string> &files) {
  std::vector<FolderUser> users;
  Inside inside(folder);
  std::vector<port::ProcessPaths> processes;
  if (port::ListProcessPaths(&processes)) {
    for (const port::ProcessPaths &process : processes)
      for (const std::string &folder : process.folders)
        if (inside(folder)) {
          Add(&users, process.pid, process.program);
          break;
        }
    return users;
  }
  // Windows: each process's program, by a snapshot of them all; then the
  // Restart Manager for the files they hold.  A current folder is not
  // told by either: Windows then refuses the rename, which the swap waits
  // out for a while and then reports with its owner report.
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
      Add(&users, process.first, program);
  }
  std::vector<os::DWORD> holders;
  if (!files.empty() && ProcessesHoldingFiles(files, &holders)) {
    for (os::DWORD pid : holders) {
      if (pid == self) continue;
      const std::string program = ProgramOfProcess(static_cast<std::int32_t>(pid));
      Add(&users, pid, program.empty() ? names[pid] : program);
    }
  }
  return users;
}

std::vector<FolderUser> WaitForFolderUsers(const FileIdentity &folder,
                                           const std::vector<std::string> &files,
                                           os::DWORD deadline) {
  for (;;) {
    std::vector<FolderUser> users = ProcessesUsingFolder(folder, files);
    const os::DWORD now = os::GetTickCount();
    // The deadline as a difference, so that a tick count that wraps does
    // not end the wait early or make it endless.
    if (users.empty() || static_cast<std::int32_t>(deadline - now) <= 0) return users;
    os::Sleep(std::min<os::DWORD>(200, deadline - now));
  }
}
