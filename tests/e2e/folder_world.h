// What the folder suites (a plain run, a signed one, another user's race)
// read back of a folder through the real file system, and the shell they
// run the publisher's tools (minisign, the manifest tool) through.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "harness.h"

namespace e2e {

// Every entry below root by its relative path, '/'-joined.
using Tree = std::map<std::string, std::string>;

// The host's linger once the updater has found it (testhost --after): the
// wait then sees it end.
const char kLinger[] = "linger:1000";

// The host's program as it is named in its folder: Wine runs ".exe"s.
inline std::string Exe(const std::string &name) { return UnderWine() ? name + ".exe" : name; }

// A file's bytes as a message shows them: a large one by its size and a
// hash of its bytes, so that a failure names it without pages of bytes.
inline std::string Shown(const std::string &bytes) {
  if (bytes.size() <= 4096) return bytes;
  // The library's hash, built optimised: a loop here, built for the
  // sanitizers, took a second of CPU per tree of a few megabytes.
  const std::uint64_t hash = std::hash<std::string>{}(bytes);
  char text[64];
  std::snprintf(text, sizeof text, "<%zu bytes, %016llx>", bytes.size(),
                static_cast<unsigned long long>(hash));
  return text;
}

// The tree below root, no link followed: a file's bytes (Shown), "<folder>"
// for a folder, "-> target" for a link, "<special>" for a FIFO, socket or
// device (never opened: a FIFO would hold the read); with modes, a file's
// and a folder's mode after it.  Empty when root is no folder.
inline Tree TreeAt(const std::string &root, bool modes = false) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string relative = Below(it->path(), root);
    struct stat st;
    lstat(it->path().c_str(), &st);
    char mode[16];
    std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode))
      tree[relative] = "-> " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      tree[relative] = std::string("<folder>") + (modes ? mode : "");
    else if (S_ISREG(st.st_mode))
      tree[relative] = Shown(BytesOf(it->path().string())) + (modes ? mode : "");
    else
      tree[relative] = "<special>";
  }
  return tree;
}

// The application's folder as installed: its tree, less the record of the
// host's starts that the test host keeps beside its program.
inline Tree InstalledAt(const std::string &app) {
  Tree tree = TreeAt(app);
  tree.erase(Exe("app") + ".runs");
  return tree;
}

// A command run by the shell, its output dropped: whether it exited 0.
inline bool Shell(const std::string &command) {
  const int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace e2e
