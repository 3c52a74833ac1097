// The swap of a run on probation, then what its verdict does, for the
// crash drivers: the old file deleted ("kept"), or the new one put aside
// and the old one back (anything else), as the updater does after the new
// version ended with exit status 3.  True when the file that should stand
// at the target does.
#pragma once

#include <time.h>

#include <string>

#include "files/journal.h"
#include "files/swap.h"
#include "log/lines.h"
#include "log/log.h"

// A real probation lasts at least the new version's start; the courses
// here go on at once.  The "000" names come from a millisecond clock, and
// a put-back that asked in the swap's millisecond would find the swap's
// name taken and make one exclusive create more: the kill-point tests hold
// every run to one listing of its calls, and without the fsyncs they skip,
// a run often ends within that millisecond.  So a course waits past it, as
// a run always does; nothing on disk changes meanwhile.
inline void WaitLikeAProbation() {
  timespec pause = {0, 2 * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

inline bool ProbationCourse(const std::string &verdict, const std::string &newFile,
                            const std::string &target) {
  std::string kept;
  if (!InstallNewFile(newFile, target, &kept) || kept.empty()) return false;
  WaitLikeAProbation();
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
