// Deletions put off to the updater's next start, on a list of the user's
// own.  Windows deletes what MoveFileExA(old, NULL,
// MOVEFILE_DELAY_UNTIL_REBOOT) names as it boots, but grants that to
// administrators only: a standard user's run, like every run on Linux,
// where no such thing exists, is refused.  Then the old version goes on
// this list, and the next run of the updater works the list off before
// anything else, deleting only what still is the very file or folder that
// was put there.
//
// One list per user, in a folder of the user's alone (%LOCALAPPDATA% on
// Windows, $XDG_STATE_HOME on Linux: pending_windows.cpp and
// pending_linux.cpp say where and what a local path is; the rest is here,
// over the seam, for both):
//
//   "updater pending deletions 1" LF
//   then one line per entry: "<kind> <volume> <index high> <index low>
//   <length> <path>" LF, kind F for a file and D for a folder whose
//   deletion had begun, the numbers in decimal, length the path's bytes.
//
// The list is only ever replaced whole (written beside it, flushed,
// renamed over it), under a lock file beside it.  Only whole lines that
// parse exactly count: a list cut anywhere loses at most its last entry
// and is never read as another path.
#pragma once

#include <string>
#include <vector>

#include "files/identity.h"
#include "platform/platform.h"

enum class PendingKind { File, Folder };

struct PendingEntry {
  PendingKind kind = PendingKind::File;
  FileIdentity identity;
  std::string path;  // absolute
};

// The list's file names, in its folder.
extern const char kPendingList[];
extern const char kPendingLock[];
extern const char kPendingFresh[];
// Bounds of a list that is read: a larger one is dropped whole, unread.
const std::size_t kPendingMostBytes = 64 * 1024;
const std::size_t kPendingMostEntries = 256;

// The list's text, and its entries back from a text: only whole lines under
// the heading that parse exactly; the rest is passed over.
std::string PendingListText(const std::vector<PendingEntry> &entries);
std::vector<PendingEntry> ParsePendingList(const std::string &text);

// Puts path (a file, or an old version's folder marked as being deleted)
// on the list, with its identity as it stands now.  False, and the list
// unchanged, when the path is not one the work-off would delete, or the
// list cannot be written safely.
bool PutOffDeletion(const std::string &path, PendingKind kind);

// Deletes what the list names that still is what was put there, keeps the
// entries that still fail, drops the rest.  Called once the run's lock is
// held, before the run writes anything.  Nothing is logged.
void WorkOffPendingDeletions();

// ---- shared by the two halves (pending.cpp)
// A folder, opened as it stands (a link is not followed), that only its
// owner may change, the owner the user or, with administratorToo, the
// administrator.  With held set, it stays open there with the sharing
// given.
bool FolderIsKept(const std::string &folder, bool administratorToo, os::DWORD share,
                  os::HANDLE *held);
// A plain file, no link nor device, or a folder, as kind asks.
bool IsKind(const os::BY_HANDLE_FILE_INFORMATION &information, PendingKind kind);

// ---- where Windows and Linux differ (pending_windows.cpp, pending_linux.cpp)
enum class PendingListState { Missing, Read, TooLarge, Unusable };

// The list's folder, checked (a folder of the user's own that no one else
// may change, itself and not a link) and held, and the list's lock taken,
// for as long as one work-off or one registration lasts.  The lock, the
// list and its replacement are reached through the folder held, never again
// by its path, so that a folder swapped for a link after the check leads
// nowhere: Linux opens them relative to the folder's descriptor; Windows,
// which refuses to rename a folder while it (or anything in it) is open,
// holds it without delete sharing and checks that each file opened lies in
// the folder held.
class PendingListAccess {
 public:
  PendingListAccess();
  ~PendingListAccess();
  PendingListAccess(const PendingListAccess &) = delete;
  PendingListAccess &operator=(const PendingListAccess &) = delete;
  // The folder of PendingListFolder(make), checked and held, then the lock
  // (waited for a while at most: another run of the user's may hold it).
  // With listedOnly, nothing is made, not even the lock, unless a list
  // stands in the folder.
  bool Open(bool make, bool listedOnly);
  // The list's text, or why there is none: only a plain file of the user's
  // own with one name is read.  The same for another file of the folder
  // (`name`, at most `most` bytes), under the same lock and the same rules,
  // and with othersMayNotWrite, read only while no one but the user may
  // write it either: a record whose worth is that no one else can have
  // changed it (the highest versions installed, files/version_record.h).
  PendingListState Read(std::string *text, const char *name = kPendingList,
                        std::size_t most = kPendingMostBytes,
                        bool othersMayNotWrite = false) const;
  // Written beside the list, made durable, and renamed over it: a kill or a
  // power cut leaves the old list or the new one.  The same for another
  // file of the folder, written as `fresh`.
  bool Replace(const std::string &text, const char *name = kPendingList,
               const char *fresh = kPendingFresh) const;

 private:
  struct Held;
  Held *held_;
};

// The rest of a file opened for reading, appended to text in chunks: Read
// at its end, Unusable when a read fails, TooLarge as soon as text passes
// `most` bytes, so that a file that grew after its size was asked is never
// held whole.  What was appended is left for the caller to clear.  The one
// read of every small file the run takes whole (the list, the version
// record, the record of a run's moves, a new version's signature and
// manifest): through a handle on either system, or a descriptor where the
// logic's Linux files hold one.
PendingListState ReadUpTo(os::HANDLE file, std::size_t most, std::string *text);
PendingListState ReadUpTo(int file, std::size_t most, std::string *text);

// The folder that holds the list, with no separator at its end; with make
// set, made where missing (only the user may reach what is made).  Empty
// when it cannot be had.
std::string PendingListFolder(bool make);
// Whether an absolute path lies on a local volume of this machine: never a
// network share, whose identities another machine hands out.
bool OnLocalVolume(const std::string &path);
