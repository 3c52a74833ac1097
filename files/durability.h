// The pieces of a durable swap that a file and a whole folder share: the
// temporary name's prefix, flushes, where a rename can go, copies made
// beside the target, leftovers of killed runs, and the lines of the two
// failures that end in an owner report.
#pragma once

#include <string>
#include <vector>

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

// Copies what in holds into out, no more than its size when the copy
// began, then flushes out; false when that size changed meanwhile.
bool CopyAndFlush(os::HANDLE in, os::HANDLE out);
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
// A new version that did not start set aside under a "000" name of its
// own, and the old version moved back from kept to target, each step on
// disk before the next and before the log says so.  Where the system
// allows, the target goes from the new version to the old in one step: a
// file is first kept aside by keepAside (a second name for it at the "000"
// name, made durable; false when none can be made, which leaves that name
// free) and the old one renamed over it; a folder is exchanged with the old
// one (ExchangeFolders, Linux).  Otherwise two renames, with the target's
// name free between them: move renames a file or a whole folder (replace:
// over the "000" name's placeholder file, which a folder run frees first,
// for Windows moves no folder onto a file).  A held old version leaves
// the new one at target.  False, with its lines, when the old version is
// not back.
bool PutOldVersionBack(const std::string &target, const std::string &kept, bool isFolder,
                       bool (*move)(const std::string &from, const std::string &to, bool replace),
                       bool (*keepAside)(const std::string &target, const std::string &failed));
// The lines of an old version that cannot be deleted: the error, the owner
// report of ownerName (a bare name), and the registration line.
void ReportUndeletable(const std::string &tempName, const std::string &ownerName);
