// The folder swap and the old folder's deletion one after the other, as a
// folder run makes them around the new version's start: what the crash
// drivers and the folder bench kill and time.
#pragma once

#include <string>

#include "files/folder_swap.h"
#include "files/journal.h"
#include "files/signed_version.h"
#include "log/lines.h"
#include "log/log.h"
#include "probation_course.h"

// With a publisher's key, the version that went in is recorded as a run
// records it: once the new folder stands, before the old one goes.
inline bool InstallNewFolder(const std::string &newFolder, const std::string &appFolder,
                             const PublisherKey *publisher = nullptr) {
  FolderSwap swap;
  if (!SwapFolder(newFolder, appFolder, &swap, publisher)) return false;
  if (publisher != nullptr) RecordInstalledVersion(*publisher, appFolder, swap.version);
  RemoveOldFolder(swap);
  return true;
}

// A folder run on probation, then its verdict: the old folder deleted
// ("kept"), or the new tree aside and the old one back (anything else),
// as after a new version that ended with exit status 3.
inline bool FolderProbationCourse(const std::string &verdict, const std::string &newFolder,
                                  const std::string &appFolder) {
  FolderSwap swap;
  if (!SwapFolder(newFolder, appFolder, &swap)) return false;
  WaitLikeAProbation();
  if (verdict == "kept") {
    RemoveOldFolder(swap);
    return true;
  }
  WriteLog(Compose(LOG_LINE("ERROR: The new version did not start: <target>, <how>"), appFolder,
                   "exit status 3"),
           false);
  NoteJournalPutBack("", true);  // as the verdict does
  return PutOldFolderBack(swap, appFolder);
}
