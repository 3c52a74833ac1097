// The swap of a run on probation, then what its verdict does, for the
// crash drivers: the old file deleted ("kept"), or the new one put aside
// and the old one back (anything else), as the updater does after the new
// version ended with exit status 3.  True when the file that should stand
// at the target does.
#pragma once

#include <string>

#include "files/journal.h"
#include "files/swap.h"
#include "log/lines.h"
#include "log/log.h"

inline bool ProbationCourse(const std::string &verdict, const std::string &newFile,
                            const std::string &target) {
  std::string kept;
  if (!InstallNewFile(newFile, target, &kept) || kept.empty()) return false;
  if (verdict == "kept") {
    RemoveOldFile(kept);
    return true;
  }
  WriteLog(Compose(LOG_LINE("ERROR: The new version did not start: <target>, <how>"), target,
                   "exit status 3"),
           false);
  NoteJournalPutBack("", false);
  return PutOldFileBack(target, kept);
}
