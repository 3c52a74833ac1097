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
// Whether a rename could take file (or a folder) into folder.
bool OnSameVolume(const std::string &file, const std::string &folder);

enum class Durability { Flushed, FlushFailed, NeedsCopy };
// Flushes a file where it stands, or says that only a copy of our own can
// be made durable: no handle of ours flushes it, or it is another user's.
Durability FlushInPlace(const std::string &file);
// The same for a file that must go into folder: a copy too when no rename
// can take it there.
Durability MakeDurable(const std::string &newFile, const std::string &folder);

// Copies what in holds into out, no more than its size when the copy
// began, then flushes out; false when that size changed meanwhile.
bool CopyAndFlush(os::HANDLE in, os::HANDLE out);
// Copies source into a file made at copy (CREATE_NEW, source as template)
// and flushes it; no one may write source meanwhile.  NameTaken when
// anything stands at copy (it is neither followed nor touched); Failed when
// the source cannot be read or the copy cannot be made whole, and a copy
// this call made is then gone again.
enum class CopyResult { Copied, NameTaken, Failed };
CopyResult CopyFileDurably(const std::string &source, const std::string &copy);

// The bare names in directory that match pattern, as a search lists them.
std::vector<std::string> Listing(const std::string &directory, const std::string &pattern);
// What killed runs left beside target: empty "000" files in its folder and
// staging copies of it.  Nothing else is looked at, and nothing is logged.
void RemoveLeftovers(const std::string &target, const std::string &source);

// The lines of a failed move aside, with the owner report when one is
// found.
void ReportMoveAsideFailure(const std::string &target, const std::string &tempName);
// The lines of an old version that cannot be deleted: the error, the owner
// report of ownerName (a bare name), and the registration line.
void ReportUndeletable(const std::string &tempName, const std::string &ownerName);
