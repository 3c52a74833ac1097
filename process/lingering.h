// Processes that outlive the host inside its folder: a crash reporter, a
// helper of the GPU, a second instance, a scanner holding a file.  Found
// by where their files lie, never by whose child they are; ended never.
#pragma once

#include <string>
#include <vector>

#include "files/identity.h"
#include "platform/platform.h"

struct FolderUser {
  os::DWORD pid = 0;
  std::string program;
};

// The processes other than the updater whose program, current folder or
// open files lie inside the folder with that identity.  files: the files
// the folder holds, for the systems that are asked about files (Windows).
// Each system asks its own way: lingering_windows.cpp, lingering_linux.cpp.
std::vector<FolderUser> ProcessesUsingFolder(const FileIdentity &folder,
                                             const std::vector<std::string> &files);
// Adds the process to users unless it is there already.
void AddFolderUser(std::vector<FolderUser> *users, os::DWORD pid, const std::string &program);

// Waits, in steps of 200 ms and until the tick count reaches deadline, for
// ProcessesUsingFolder to come back empty; those still there at the end.
std::vector<FolderUser> WaitForFolderUsers(const FileIdentity &folder,
                                           const std::vector<std::string> &files,
                                           os::DWORD deadline);
