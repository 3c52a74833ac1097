#include "process/lingering.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "common/text.h"
#include "process/parent.h"

void AddFolderUser(std::vector<FolderUser> *users, os::DWORD pid, const std::string &program) {
  for (const FolderUser &user : *users)
    if (user.pid == pid) return;
  users->push_back({pid, program});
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
