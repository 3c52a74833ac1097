// A folder's tree, walked as the folder swap needs it: every entry once,
// each folder before what it holds, and no link ever followed.  A listing
// records what stood at each name (its identity: Windows' volume serial and
// file index, Linux's device and inode); every later use of the tree (a
// flush, a copy, a deletion) reaches each entry through the folder above it
// and acts only on what the listing saw there, so that a link or another
// folder swapped in at any moment is met as itself, never followed.
//
// The walk is Windows' or Linux's in kind: tree_windows.cpp goes over the
// seam's handle calls (the Win32 exe and the fake), tree_linux.cpp over
// descriptors (openat, fstatat, unlinkat: the Linux exe).  This file holds
// what both share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/durability.h"
#include "files/identity.h"
#include "files/manifest.h"
#include "platform/platform.h"

struct TreeEntry {
  std::string relative;  // below the root, joined with the platform's separator
  os::DWORD attributes;  // DIRECTORY, READONLY, REPARSE_POINT (a link), DEVICE
  FileIdentity identity;  // what stood at the name when it was listed
};

// A tree as one listing saw it: its root and every entry below it.
struct TreeListing {
  std::string root;
  FileIdentity identity;
  std::vector<TreeEntry> entries;
};

// A link or junction, or a folder that is not where its name says (see
// ListTree): moved, copied and deleted as itself, never entered.
inline bool IsLinkEntry(const TreeEntry &entry) {
  return (entry.attributes & os::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
inline bool IsFolderEntry(const TreeEntry &entry) {
  return (entry.attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLinkEntry(entry);
}
// A FIFO, a socket or a device: no version of a program is made of one.
inline bool IsSpecialEntry(const TreeEntry &entry) {
  return (entry.attributes & os::FILE_ATTRIBUTE_DEVICE) != 0 && !IsLinkEntry(entry);
}
inline bool IsFileEntry(const TreeEntry &entry) {
  return !IsFolderEntry(entry) && !IsLinkEntry(entry) && !IsSpecialEntry(entry);
}

// folder and relative joined by the platform's separator.
std::string Below(const std::string &folder, const std::string &relative);

// Every entry below root, root itself a folder that is no link.  Windows:
// a folder is entered only when its final path's parent is the folder that
// listed it, by identity, and a file counts only where its final path says:
// what a system shows as a plain entry yet lies elsewhere (Wine shows a
// Linux symbolic link so) counts as a link.  False when the root or a
// folder of the tree cannot be opened, listed or checked.
bool ListTree(const std::string &root, TreeListing *tree);
bool ListTree(const std::string &root, std::vector<TreeEntry> *entries);

// What a walk met: the first entry that was not what the listing saw, by
// its path below the root ("" for the root itself), or empty.
struct Changed {
  bool found = false;
  std::string relative;
};

// What a pass over a tree for a signed folder read of each entry: the
// entry in the manifest's terms (a file's size and hash those of the bytes
// the pass read through the handle or descriptor that it flushed or copied
// from), whether anyone but the user may change it, and what it looked
// like once read, to tell later that it has not changed since.
struct EntryStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::uint64_t written = 0;  // last write (FILETIME ticks; Linux: ns)
  std::uint64_t changed = 0;  // Linux: the inode's change time; 0 elsewhere
};
struct EntryRead {
  std::string relative;  // as the listing names it
  SeenEntry seen;        // path joined by "/"
  bool othersMayWrite = false;
  EntryStamp stamp;
};
// The permission bits a folder's manifest is held to here (files/manifest.h).
extern const std::uint32_t kTreeModeBits;
// One pass's reads, in the listing's order; the root's own answer apart.
// stamped: the stamps are of the entries that will be moved (a tree made
// durable in place), not of a copy's sources.
struct TreeReads {
  std::vector<EntryRead> entries;
  bool rootOthersMayWrite = false;
  bool stamped = false;
};

// Every file of the tree made durable where it stands, or the answer that
// only a copy of our own can be (a file no handle of ours flushes, or
// another user's).  Windows: a file with the read-only attribute, which no
// handle flushes, loses it for its flush and gets it back at once.
// Durability::Changed, and *changed, for an entry that is no longer what
// the listing saw.
// With reads: each file's bytes hashed first, through a handle that lets no
// one write meanwhile (Windows) or the descriptor then flushed (Linux), and
// every folder and link noted, into *reads (cleared first).
Durability FlushTreeFiles(const TreeListing &tree, Changed *changed, TreeReads *reads = nullptr);
// Every folder of the tree, the root's own and the folder it lies in: the
// names of all it holds durable.  NeedsCopy for a folder of another user's
// (who could change the program in it).
Durability FlushTreeFolders(const TreeListing &tree, Changed *changed);

// The tree copied beside the application's folder, under a staging name
// made here, exclusively (a name anything stands at is passed over, never
// entered or taken over), each file flushed as it is written with the
// attributes and permission bits of its original, each folder made as its
// original is.  Links are copied as links where the platform can (Linux),
// and the copy fails where it cannot (Windows).  Flushed, with *copy the
// copy's own listing; otherwise nothing of the copy remains, and Changed
// tells the entry that was not what the listing saw.
// With reads: each file hashed as its bytes are copied (one pass), every
// entry noted as the original stands, into *reads (cleared first).
Durability CopyTree(const TreeListing &tree, const std::string &appFolder, TreeListing *copy,
                    Changed *changed, TreeReads *reads = nullptr);

// A plain file at the top of the tree, name as listed there, read whole
// through the root the listing saw: never through a link, only the file
// listed, at most most bytes.  Missing: nothing of that name was listed.
enum class TopFile { Read, Missing, Unreadable, OthersMayWrite, Changed };
TopFile ReadTopFile(const TreeListing &tree, const std::string &name, std::size_t most,
                    std::string *bytes);

// Whether every entry read (stamped) still stands as it was read: the same
// file or folder, its size and times unchanged.  False, *changed naming the
// first that is not.
bool StandsAsRead(const TreeListing &tree, const TreeReads &reads, Changed *changed);

// The end of a copy: result as it stands when Flushed; otherwise what was
// made of the copy (the tree given, and nothing else) deleted first.
Durability KeptOrDropped(const TreeListing &copy, Durability result);

// Removes what the tree holds, deepest first, then the root, each entry
// only while it is what the listing saw (a link as itself, never what it
// names; a read-only file after its attribute is cleared).  What could not
// go, deepest first, the root last, each as a path; an entry that changed
// stays, and so do the folders above it.
std::vector<std::string> DeleteTree(const TreeListing &tree, Changed *changed);

// A folder that a killed run may have left beside a target (a staging copy,
// or an old version whose deletion had begun), removed whole when it is
// provably ours and abandoned: no link, the user's own, held by no one (a
// live run holds the one it works in), and last written before
// notAfter (FILETIME ticks).  A folder of the old version must also say
// that its deletion had begun (side::kDeletingMark).  Nothing is logged.
enum class LeftoverFolder { Staging, Deleting };
void RemoveLeftoverFolder(const std::string &path, LeftoverFolder kind, std::uint64_t notAfter);

// Marks an old version's folder as one whose deletion has begun, so that a
// later run may finish what a killed one began (RemoveLeftoverFolder): an
// empty file made at side::kDeletingMark, exclusively, which joins the
// listing so that DeleteTree takes it too, last before the folder.
bool MarkForDeletion(TreeListing *tree);
