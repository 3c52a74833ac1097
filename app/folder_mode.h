// Update mode for an application of many files: `updater <app folder> <new
// folder>` puts the new folder in the application folder's place as one.
#pragma once

#include <string>
#include <vector>

#include "app/probation.h"
#include "app/publisher.h"
#include "platform/platform.h"

// Whether both arguments name existing folders: then update mode updates a
// folder; every other form is the update of one file.
bool NamesFolders(const std::string &first, const std::string &second);
// How the host was started, as far as a folder run starts it again: the
// program, then its arguments (for an interpreter, its script first).
struct HostStart {
  std::string program;
  std::vector<std::string> arguments;
};
// The variable in which a host's helper names how the host was started:
// each word in double quotes, joined by blanks, split by the rule of the
// updater's own command line.
const char kHostStartVariable[] = "UPDATER_HOST_START";
// What the host's helper named there, taken out of the environment, so
// that nothing the run starts finds it; an empty program when none.
HostStart TakeHelperHostStart();
// How the host was started: as its helper named it (helperStart), else, on
// Linux, as the parent proof found it, else its process's program.
HostStart HostStartOf(const HostStart &helperStart);
// The folder run, after the wait for the host that began at the tick count
// waitStarted.
// Without a probation asked for and without the publisher's key, the run
// of old.
void RunFolderUpdateMode(const std::string &appFolder, const std::string &newFolder,
                         os::DWORD waitStarted, const HostStart &helperStart,
                         const ProbationRequest &probation = ProbationRequest(),
                         const PublisherKey &publisher = PublisherKey());
