// The folder runs' world over the fake, as the folder suites (a plain run
// and one given the publisher's key) lay it out: an application's folder,
// its host ended, and a new version of it in C:\Temp; and what they read
// back of a run (the temporary name, the trees, the lines of a swap).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "world.h"

namespace unit {
namespace folder_world {

const char kParent[] = "C:\\Programs";
const char kApp[] = "C:\\Programs\\Tool";
const char kHostExe[] = "C:\\Programs\\Tool\\tool.exe";
const char kNew[] = "C:\\Temp\\Tool-2";
const char kStaging[] = "C:\\Programs\\~Tool.updater-staging";

using Tree = std::map<std::string, std::string>;

const Tree kOldTree = {{"tool.exe", "old tool"}, {"lib", "<folder>"}, {"lib\\core.dll", "old core"}};
const Tree kNewTree = {{"tool.exe", "new tool"},
                       {"lib", "<folder>"},
                       {"lib\\core.dll", "new core"},
                       {"lib\\extra.dll", "new extra"}};

// What a run that moved nothing writes after its reason.
const Lines kFailedTail = {" Update failed - attempting restart of original app.",
                           " Starting: C:\\Programs\\Tool\\tool.exe", "SUCCESS: Update complete."};

inline std::string Unquoted(const std::string &text) {
  return text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
}

// The temporary name the run was given: the folder and prefix it asked for
// (the process's generator moves on with each swap), then the fake's first
// number.  Before the run: the name the next run will be given.
inline std::string Temp() {
  const std::vector<fake::Call> calls = fake::CallsTo("GetTempFileNameA");
  if (calls.empty()) return "<no temporary name>";
  return Unquoted(calls[0].args[0]) + Unquoted(calls[0].args[1]) + "0001.tmp";
}

// Every path below root with what it holds ("<folder>" for a folder), the
// root's own part of the path taken off.
inline Tree TreeAt(const std::string &root) {
  Tree tree;
  for (const std::string &path : fake::Paths()) {
    if (path.compare(0, root.size() + 1, root + "\\") != 0) continue;
    const fake::File *file = fake::FindFile(path);
    tree[path.substr(root.size() + 1)] = file->isDirectory ? "<folder>" : file->content;
  }
  return tree;
}

inline void Plant(const std::string &root, const Tree &tree) {
  fake::AddDirectory(root);
  for (const auto &entry : tree) {
    const std::string path = root + "\\" + entry.first;
    if (entry.second == "<folder>")
      fake::AddDirectory(path);
    else
      fake::AddFile(path, entry.second);
  }
}

// The lines of a swap that went through, old folder deleted, with `checked`
// (what the run said of the new folder before moving it) after the first.
inline Lines SwappedLines(const Lines &checked = {}) {
  return Join(Join({" Updating: C:\\Temp\\Tool-2, C:\\Programs\\Tool"}, checked),
              {"SUCCESS: Renamed: C:\\Programs\\Tool to " + Temp(),
               "SUCCESS: Renamed: C:\\Temp\\Tool-2 to: C:\\Programs\\Tool",
               " Starting: C:\\Programs\\Tool\\tool.exe",
               std::string("SUCCESS: Deleted old file: ") + Temp(), "SUCCESS: Update complete."});
}

// Both trees laid out, the old folder's access the one the new tree is
// given, the host ended with its program as the run found it at the start.
class FolderWorld : public LoggedWorld {
 protected:
  void SetUp() override {
    LoggedWorld::SetUp();
    fake::AddDirectory("C:\\");
    fake::AddDirectory(kParent);
    fake::AddDirectory("C:\\Temp");
    fake::AddDirectory("C:\\App");
    Plant(kApp, kOldTree);
    Plant(kNew, kNewTree);
    fake::FindFile(kApp)->access = "Users:read;Admins:full";
    fake::FindFile(kNew)->access = "me:full";
    ParentFileName() = kHostExe;
    start_ = os::GetTickCount();
  }
  os::DWORD start_ = 0;
};

}  // namespace folder_world
}  // namespace unit
