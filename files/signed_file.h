// What a signed file update reads beside the swap: the new file's
// ".minisig", read as it stands, and the new file itself, held from its
// hash to move 2 so that what was hashed is what goes in.
#pragma once

#include <cstdint>
#include <string>

#include "files/identity.h"
#include "files/signature.h"
#include "platform/platform.h"

// The signature file at path, read whole into *text: nullptr, or the
// reason for RefuseUnsigned (kSignatureMissing when nothing stands there,
// kSignatureUnreadable for a link, a folder or device, another user's file
// or one that others may change, one over kSignatureMostBytes, or a failed
// read).
const char *ReadSignatureFile(const std::string &path, std::string *text);

// What the file behind a handle shows of its bytes' last change: its size,
// last write and (Linux) status change.  Equal before and after a read, the
// read saw one version of the file.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  std::uint64_t created = 0;  // posix: the inode's change time
};
bool StampOf(os::HANDLE file, FileStamp *stamp);
bool SameStamp(const FileStamp &a, const FileStamp &b);

// The new file opened to be hashed and then held until move 2: for reading
// (and for writing where it may, so that Windows can flush it through this
// handle), sharing reading and deletion (a rename) but never writing, so
// that no one may change its bytes meanwhile; never through a link at its
// name.  INVALID_HANDLE_VALUE, *heldByWriter telling whether a writer's
// open kept it out, when it cannot be opened so; *writer whether the handle
// may write.
os::HANDLE HoldNewFile(const std::string &newFile, bool *writer, bool *heldByWriter);

// The bytes behind a handle from its start to its end, each piece into
// hash and, when given, into *whole.  False on a read error.
bool HashThrough(os::HANDLE file, FileHash *hash, std::string *whole);
