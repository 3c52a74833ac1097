// Linux: /proc names each process's program and the folders it uses, its
// current folder among them, which Windows tells of no other process.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/proc_linux.h"
#include "process/lingering.h"

namespace {

// The folder part of an absolute path, without its '/' ("/" for the root).
std::string FolderOf(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void AddFolder(std::vector<std::string> *folders, const std::string &folder) {
  if (std::find(folders->begin(), folders->end(), folder) == folders->end())
    folders->push_back(folder);
}

// The text of a link under /proc; empty when it cannot be read or names
// no path (a pipe, a socket, an anonymous mapping).
std::string ProcLink(const std::string &link) {
  char text[PATH_MAX + 1];
  ssize_t n = readlink(link.c_str(), text, PATH_MAX);
  if (n <= 0 || text[0] != '/') return std::string();
  return std::string(text, static_cast<std::size_t>(n));
}

// The folders a process has in use, as /proc names them: its program's,
// its current folder, and those of every file it holds open or mapped (a
// library loaded from a folder is held by its mapping once its descriptor
// is closed); folders only, for nothing here needs opening a device or a
// FIFO.  False for a process without a program: kernel threads and zombies
// hold nothing.
bool FoldersInUse(const std::string &dir, std::string *program,
                  std::vector<std::string> *folders) {
  proc::ProcStat stat;
  if (!proc::ReadProcStat(dir, &stat) || stat.state == 'Z') return false;
  if (!proc::ExecutablePath(dir, program)) return false;
  AddFolder(folders, FolderOf(*program));
  std::string cwd = ProcLink(dir + "/cwd");
  if (!cwd.empty()) AddFolder(folders, cwd);
  if (DIR *fds = opendir((dir + "/fd").c_str())) {
    while (dirent *fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      std::string path = ProcLink(dir + "/fd/" + fd->d_name);
      if (!path.empty()) AddFolder(folders, FolderOf(path));
    }
    closedir(fds);
  }
  std::string maps;
  if (proc::ReadWholeFile(dir + "/maps", &maps)) {
    for (std::size_t at = 0; at < maps.size();) {
      std::size_t eol = maps.find('\n', at);
      if (eol == std::string::npos) eol = maps.size();
      std::size_t slash = maps.find('/', at);
      if (slash < eol) AddFolder(folders, FolderOf(maps.substr(slash, eol - slash)));
      at = eol + 1;
    }
  }
  return true;
}

}  // namespace

// /proc as far as this user may read it; files: Windows's question only.
std::vector<FolderUser> ProcessesUsingFolder(const FileIdentity &folder,
                                             const std::vector<std::string> &) {
  std::vector<FolderUser> users;
  std::map<std::string, bool> seen;
  for (const pid_t pid : proc::OtherProcesses()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string program;
    std::vector<std::string> folders;
    if (!FoldersInUse(dir, &program, &folders)) continue;
    for (const std::string &named : folders)
      if (FolderLiesInside(named, folder, &seen)) {
        AddFolderUser(&users, static_cast<os::DWORD>(pid), program);
        break;
      }
  }
  return users;
}
