// Update mode for an application of many files: `updater <app folder> <new
// folder>` puts the new folder in the application folder's place as one.
#pragma once

#include <string>

#include "platform/platform.h"

// Whether both arguments name existing folders: then update mode updates a
// folder; every other form is the update of one file.
bool NamesFolders(const std::string &first, const std::string &second);
// The host's file: the program its process runs or, on Linux, the file of
// its command line (a script) that the parent proof found in the folder.
std::string HostFile();
// The folder run, after the wait for the host that began at the tick count
// waitStarted.
void RunFolderUpdateMode(const std::string &appFolder, const std::string &newFolder,
                         os::DWORD waitStarted);
