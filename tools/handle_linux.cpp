// "handle.exe" for Linux: which processes hold a file open.
//
//   handle.exe <name>
//
// Five banner lines, then one line per process and open file whose path is
// <name> or ends in "/<name>": "<process name> pid: <pid> <path>", or the
// line "No matching handles found." when there is none.  Lines end in CR LF,
// as the Windows tools' do.  The whole answer goes out in one write, since
// the updater reads its first block only, and is cut to fit it
// (owner_answer.h, shared with the Windows tool).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "owner_answer.h"

namespace {

const char kBanner[] =
    "handle.exe for Linux 1.0 - lists the processes that hold a file open\r\n"
    "Copyright (C) the updater project authors. Part of the updater.\r\n"
    "\r\n"
    "Reads /proc/<pid>/fd of every process it may look at.\r\n"
    "\r\n";

bool AllDigits(const char *text) {
  return *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
}

std::string LinkTarget(const std::string &link) {
  std::vector<char> buffer(512);
  for (;;) {
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::string ProcessName(const std::string &pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "?" : name;
}

bool Matches(const std::string &target, const std::string &name) {
  if (target.empty() || target[0] != '/') return false;  // pipes, sockets, anon inodes
  if (target == name) return true;
  return target.size() > name.size() && target[target.size() - name.size() - 1] == '/' &&
         target.compare(target.size() - name.size(), name.size(), name) == 0;
}

void WriteOut(const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argv[1][0] == '\0') {
    WriteOut(std::string(kBanner) + "Usage: handle.exe <file name or path>\r\n");
    return 1;
  }
  const std::string name = argv[1];
  std::vector<std::pair<long, std::string>> pids;
  if (DIR *proc = opendir("/proc")) {
    while (dirent *entry = readdir(proc))
      if (AllDigits(entry->d_name)) pids.emplace_back(std::atol(entry->d_name), entry->d_name);
    closedir(proc);
  }
  std::sort(pids.begin(), pids.end());
  const long self = static_cast<long>(getpid());  // what we inherited is no holder
  std::vector<std::string> found;
  for (const auto &pid : pids) {
    if (pid.first == self) continue;
    std::string fdDir = "/proc/" + pid.second + "/fd";
    DIR *fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to look at
    std::set<std::string> paths;
    while (dirent *entry = readdir(fds)) {
      if (!AllDigits(entry->d_name)) continue;
      std::string target = LinkTarget(fdDir + "/" + entry->d_name);
      if (Matches(target, name)) paths.insert(target);
    }
    closedir(fds);
    if (paths.empty()) continue;
    std::string process = ProcessName(pid.second);
    for (const std::string &path : paths) found.push_back(process + " pid: " + pid.second + " " + path);
  }
  WriteOut(owner_answer::Answer(kBanner, found));
  return 0;
}
