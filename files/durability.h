// The pieces of a durable swap that a file and a whole folder share: the
// temporary name's prefix, flushes, where a rename can go, copies made
// beside the target, leftovers of killed runs, and the lines of the two
// failures that end in an owner report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/signature.h"
#include "platform/platform.h"

const os::DWORD kShareAll = os::FILE_SHARE_READ | os::FILE_SHARE_WRITE | os::FILE_SHARE_DELETE;

// The prefix of the temporary name, from the process's one generator.
std::string TempPrefix();

// A folder as CreateFileA takes it ("." for an empty one).
std::string FolderPath(const std::string &directory);
// Makes the folder's entries durable; false only when a flush was made and
// failed.
bool FlushFolder(const std::string &folder);
// Changed: what stands at a name is no longer what was found there first
// (a walk of a tree, or the new file swapped for a link or another file).
enum class Durability { Flushed, FlushFailed, NeedsCopy, Changed };
struct FileIdentity;
// Flushes a file where it stands, or says that only a copy of our own can
// be made durable: no handle of ours flushes it, or it is another user's.
// The name is opened as it stands, never through a link there, and only
// the file with the identity expected is flushed.
Durability FlushInPlace(const std::string &file, const FileIdentity &expected);
// The same for a file that must go into folder: a copy too when no rename
// can take it there (RenameWorksInto).
Durability MakeDurable(const std::string &newFile, const FileIdentity &expected,
                       const std::string &folder);

// The two ends of a copy as one system reads, writes and flushes them:
// handles (below), or a tree's descriptors on Linux (files/tree_linux.cpp).
class CopyEnds {
 public:
  // The source's size as it stands now.
  virtual bool SourceSize(std::uint64_t *size) = 0;
  // Up to ask bytes of the source; *got 0 at its end.
  virtual bool Read(char *buffer, std::size_t ask, std::size_t *got) = 0;
  // All of the bytes to the copy.
  virtual bool Write(const char *data, std::size_t size) = 0;
  // The copy's bytes on disk.
  virtual bool Flush() = 0;

 protected:
  ~CopyEnds() = default;
};
// Copies what the source holds into the copy, no more than its size when
// the copy began, then flushes the copy; false when that size changed
// meanwhile.  The one durable copy of a file, a tree's or a swap's.
bool CopyAndFlush(CopyEnds *ends);
// The same between two handles; a signed update's copy also feeds each
// piece it reads to hash and, when given, keeps the bytes in whole: the one
// read of the new file serves the copy and the signature's check.
bool CopyAndFlush(os::HANDLE in, os::HANDLE out, FileHash *hash = nullptr,
                  std::string *whole = nullptr);
// Opens source for a copy: for reading, shared with readers only (no one
// may write it meanwhile, or the copy could be torn), never through a link
// at its name, and only the file with the identity expected.
// INVALID_HANDLE_VALUE otherwise, *changed telling whether it was because
// something else stands there now.
os::HANDLE OpenCopySource(const std::string &source, const FileIdentity &expected, bool *changed);
// Deletes the file at path while it is the one with that identity; a link
// or another file put in its place stays.
void DeleteIfSame(const std::string &path, const FileIdentity &identity);
// Removes a copy of ours that will not be used, a read-only one too (it
// has its original's attributes).
void DropCopy(const std::string &copy);

// The bare names in directory that match pattern, as a search lists them.
std::vector<std::string> Listing(const std::string &directory, const std::string &pattern);
// What killed runs left beside target: empty "000" files in its folder,
// "000" folders whose deletion had begun, and staging copies (files or
// folders) of it.  Nothing else is looked at, and nothing is logged.
void RemoveLeftovers(const std::string &target, const std::string &source);

// The lines of a failed move aside, with the owner report when one is
// found.
void ReportMoveAsideFailure(const std::string &target, const std::string &tempName);
// The owner report of ownerName (a bare name) under its heading, written
// also when none is found.
void ReportHolders(const std::string &ownerName);
// The lines of an old version that cannot be deleted: the error, the owner
// report of ownerName (a bare name), and the registration line.
void ReportUndeletable(const std::string &tempName, const std::string &ownerName);
