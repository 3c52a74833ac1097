#pragma once

#include <string>

#include "process/parent_proof.h"

// The executable path of the parent, recorded once at the start of the run.
// Made at its first use, as nothing of the updater runs before main().
std::string &ParentFileName();

// What the run's arguments ask for, read once as the run starts: update
// mode (a file), restart mode, update mode for two folders, or nothing
// valid.  Reading it keeps what every later step of the run reads: the
// updater's own path and folder (KeepOwnPath) and the logs' code page
// (KeepLogCodePage).
enum class RunMode { Invalid, File, Restart, Folders };
struct RunRequest {
  RunMode mode = RunMode::Invalid;
  std::string first, second;  // arguments 1 and 2
};
RunRequest ReadRun();
// What the parent's proof needs of it: the file the run is about and, for
// two folders, both.
RunStart StartOf(const RunRequest &run);

// One whole run, from the parent lookup to the end of the chosen mode.
void RunUpdater(const RunRequest &run);
