// The highest version installed, per application path and publisher's key:
// what makes a signed update "never older".  A publisher's old release,
// signed then, still verifies; only this record tells that a newer one has
// gone in since, so that an old version with a known fault cannot be put
// back by whoever can write the download folder.
//
// One record per user, beside the pending deletions list in the user's own
// state folder (%LOCALAPPDATA%\updater, $XDG_STATE_HOME/updater), reached
// as the list is (PendingListAccess: the folder checked and held, its lock
// taken for each read and each change), replaced whole (written beside it,
// flushed, renamed over it, the folder flushed), and read only while it is
// a plain file of the user's own with one name that no one else may write.
// Its text:
//
//   "updater highest versions 1" LF
//   then per application path and key:
//   "<key> <version> <length> <path>" LF
//     key      the publisher's Ed25519 public key, 64 lower-case
//              hexadecimal digits (never only its id, which the key's
//              maker picks)
//     version  X.Y.Z as the trusted comment carries it
//     length   the path's bytes, in decimal
//     path     the application's full path, as GetFullPathNameA gives it,
//              without a separator at its end
//   "end" LF
//
// Only a whole record that parses exactly counts: one cut or changed
// anywhere is Unusable, never read as a lower version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/signature.h"

extern const char kVersionRecord[];
extern const char kVersionRecordFresh[];
// About a thousand applications' worth; a record that would grow past it
// is not written.
const std::size_t kVersionRecordMostBytes = 256 * 1024;

struct VersionRecordEntry {
  std::uint8_t key[kPublicKeyBytes] = {};
  Version version;
  std::string target;
};

std::string VersionRecordText(const std::vector<VersionRecordEntry> &entries);
// False for anything but a whole record exactly as above (no path twice
// for one key).
bool ParseVersionRecord(const std::string &text, std::vector<VersionRecordEntry> *entries);

enum class VersionRecordState {
  Missing,   // nothing recorded: no state folder, or no record in it
  Read,
  Unusable,  // a record that cannot be trusted or read: another user's, one
             // others may write, a link, a second name, too large, not whole,
             // a folder not the user's alone, the lock held too long
};

// The highest version recorded for the application at target and the key;
// *found false when the record holds none for them.
VersionRecordState ReadHighestVersion(const std::string &target, const PublicKey &key,
                                      bool *found, Version *highest);

enum class VersionVerdict {
  First,    // nothing recorded for the application and key
  Newer,    // above the highest installed
  Same,     // the highest installed, again
  Older,    // below it: a downgrade
  Unknown,  // the record is Unusable: no one can say
};
// The version offered against the record; *highest, when there is one,
// the version recorded.
VersionVerdict CheckVersion(const std::string &target, const PublicKey &key,
                            const Version &offered, Version *highest);
// What a verdict says, for a refusal's line: "downgrade" ...
const char *VersionVerdictText(VersionVerdict verdict);

// After a version went in: recorded for target and key, unless the record
// already holds a higher one, which stays (a record is never lowered).
// False, and the record unchanged, when it is Unusable, cannot be written,
// or would grow past its bound.
bool RecordVersion(const std::string &target, const PublicKey &key, const Version &installed);
