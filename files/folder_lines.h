// The lines only a folder run writes, in one place.  A folder run writes
// the file swap's lines for each of its steps; these tell what has no line
// there: why a run moved nothing, and an old folder kept.
#pragma once

namespace folder_lines {

// "ERROR: Cant update folder: <app folder>, <why>"; the failed update's
// lines follow.
const char kRefused[] = "ERROR: Cant update folder: ";
const char kNotAbsolute[] = ", its path or the new folder's cannot be made absolute";
const char kCannotLeave[] = ", the updater cannot leave its current folder";
const char kAppIsLink[] = ", it is a link";
const char kNewIsLink[] = ", the new folder is a link";
const char kCannotOpen[] = ", it or the new folder cannot be opened";
const char kCannotRead[] = ", it cannot be read";
const char kIsRoot[] = ", it is the root of a drive or file system";
const char kIsHome[] = ", it is the user's home folder";
const char kSameFolder[] = ", it is the new folder";
const char kNewInside[] = ", the new folder lies in it";
const char kInsideNew[] = ", it lies in the new folder";
const char kUpdaterInside[] = ", the updater lies in it";
const char kHostUnknown[] = ", the host's program is not known";
// then the host's program, then kHostOutsideTail
const char kHostOutside[] = ", the host's program ";
const char kHostOutsideTail[] = " is not in it";
// then the path below the folder
const char kNoCounterpart[] = ", the new folder has no ";
const char kNoAccess[] = ", the new folder cannot be given its access";
// then the owner report of the processes named
const char kStillUsed[] = ", processes still use it";

// "WARNING: Kept old folder: <000 folder>, it holds what the new folder has
// not: <path below it>"
const char kKept[] = "WARNING: Kept old folder: ";
const char kKeptWhy[] = ", it holds what the new folder has not: ";

}  // namespace folder_lines
