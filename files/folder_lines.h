// Why a folder run moved nothing, in one place: the reasons its refusal
// line gives.  A folder run writes the file swap's lines for each of its
// steps; its own lines are rows of log/lines.h.
#pragma once

namespace folder_lines {

// The <why> of "ERROR: Cant update folder: <app folder>, <why>" (a row of
// log/lines.h); the failed update's lines follow.
const char kNotAbsolute[] = "its path or the new folder's cannot be made absolute";
const char kCannotLeave[] = "the updater cannot leave its current folder";
const char kAppIsLink[] = "it is a link";
const char kNewIsLink[] = "the new folder is a link";
const char kCannotOpen[] = "it or the new folder cannot be opened";
const char kCannotRead[] = "it cannot be read";
const char kIsRoot[] = "it is the root of a drive or file system";
const char kIsHome[] = "it is the user's home folder";
const char kSameFolder[] = "it is the new folder";
const char kNewInside[] = "the new folder lies in it";
const char kInsideNew[] = "it lies in the new folder";
const char kUpdaterInside[] = "the updater lies in it";
const char kHostUnknown[] = "the host's program is not known";
// then the host's program, then kHostOutsideTail
const char kHostOutside[] = "the host's program ";
const char kHostOutsideTail[] = " is not in it";
// then the path below the folder
const char kNoCounterpart[] = "the new folder has no ";
const char kNoAccess[] = "the new folder cannot be given its access";
// then the owner report of the processes named
const char kStillUsed[] = "processes still use it";
// after an entry of the new tree (or of its copy), by its path: it was not
// what the listing saw there when the run came to flush or copy it
const char kChangedTail[] = " changed while the update was using it";
// after an entry of the new tree, by its path
const char kSpecialTail[] = " is a device, FIFO or socket";

// The <why> of "ERROR: Not signed by the publisher: <new file>, <why>" for a
// folder (a row of log/lines.h names them)
const char kManifestMissing[] = "its manifest is missing";
const char kManifestUnreadable[] = "its manifest cannot be read";
// then the fault and " at line <n>"
const char kManifestNotOne[] = "its manifest is not one: ";
// after an entry of the new tree by its path, or the new folder's own
const char kOthersMayWriteTail[] = " may be written by another user";
const char kChangedAfterHashTail[] = " changed after it was hashed";

}  // namespace folder_lines
